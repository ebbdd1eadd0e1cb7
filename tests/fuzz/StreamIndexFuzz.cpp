// A stream's index file is read from beside a stream anyone may have put
// there. The input is a stream and an index (a 4-byte little-endian length
// of the stream, the stream, then the index): the index is opened against
// the stream, and each entry of one it accepts is read, its pieces through
// the stream; the stream's own index is built and must then open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "platform/streamsource/IndexedStream.h"
#include "platform/streamsource/StreamIndex.h"
#include "platform/streamsource/StreamIndexBuilder.h"

namespace {

// Bounds the work one input can ask for.
constexpr uint64_t kMaxEntriesRead = 4096;

void Walk(const streamsource::StreamIndex& index) {
  for (uint64_t i = 0; i < index.DiskCount() && i < kMaxEntriesRead; ++i) {
    const streamsource::DiskEntry d = index.Disk(i);
    const uint64_t found = index.FindSpan(d, d.size / 2);
    if (found > d.firstSpan + d.spanCount) std::abort();
  }
  for (uint64_t i = 0; i < index.ItemCount() && i < kMaxEntriesRead; ++i) (void)index.Item(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t streamSize =
      uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  if (streamSize > size - 4) return 0;
  const std::string streamPath = vsfuzz::WriteInputFile("s.stream", data + 4, streamSize);
  const std::string indexPath = vsfuzz::WriteInputFile("s.stream.idx", data + 4 + streamSize, size - 4 - streamSize);
  if (streamPath.empty() || indexPath.empty()) return 0;
  int fd = ::open(streamPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string why;
  std::unique_ptr<streamsource::StreamIndex> index = streamsource::StreamIndex::Open(indexPath, fd, &why);
  if (index) {
    Walk(*index);
  } else if (why.empty()) {
    std::abort();
  }
  const std::string builtPath = streamPath + ".built";
  if (streamsource::BuildStreamIndex(fd, streamPath, builtPath, nullptr, nullptr, &why)) {
    std::unique_ptr<streamsource::StreamIndex> built = streamsource::StreamIndex::Open(builtPath, fd, &why);
    if (!built) std::abort();  // what the builder writes, the reader takes
    Walk(*built);
  }
  ::close(fd);
  // Every piece of an accepted index is read through the stream and checked.
  std::string note, error;
  std::shared_ptr<streamsource::IndexedStream> stream = streamsource::IndexedStream::Open(streamPath, &note, &error);
  if (stream) {
    const streamsource::StreamIndex& ix = stream->Index();
    std::vector<char> buffer;
    for (uint64_t i = 0; i < ix.SpanCount() + ix.PieceCount() && i < kMaxEntriesRead; ++i) {
      const streamsource::PieceEntry p = i < ix.SpanCount() ? ix.Span(i) : ix.Piece(i - ix.SpanCount());
      const size_t n = static_cast<size_t>(p.length < 65536 ? p.length : 65536);
      buffer.resize(n);
      (void)stream->ReadPiece(p, 0, buffer.data(), n, &error);
    }
  }
  return 0;
}
