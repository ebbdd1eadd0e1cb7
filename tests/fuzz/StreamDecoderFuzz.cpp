// The stream decoder over arbitrary bytes: every record type, every item
// order, cut anywhere. A visitor touches every piece so a payload pointer
// that leaves the reader's buffer is caught by AddressSanitizer.
//
// Every record is checksummed, so a mutated input would stop at the first
// checksum and the payload decoders would never be reached. The target
// therefore first rewrites both checksums of each whole record in place (the
// frame layout of docs/stream-format.md), and then decodes; a checksum that
// does not match is the stream tests' business.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/StreamDecoder.h"
#include "platform/stream/StreamFormat.h"

namespace {

void FixChecksums(std::vector<unsigned char>* bytes) {
  size_t at = 0;
  const size_t size = bytes->size();
  while (size - at >= vsstream::kFrameHeaderSize) {
    unsigned char* h = bytes->data() + at;
    const uint64_t length = vsstream::GetLE64(h + 8);
    if (length > size - at - vsstream::kFrameHeaderSize) return;
    vsstream::PutLE32(h + 16, vsstream::HeaderCheck(h));
    vsstream::PutLE64(h + 24, vsstream::RecordChecksum(h, h + vsstream::kFrameHeaderSize, length, nullptr, 0));
    at += vsstream::kFrameHeaderSize + length;
  }
}

class TouchingVisitor : public vsstream::ItemVisitor {
 public:
  bool OnItemBegin(const vsstream::Item& item) override {
    sum_ += item.Name().size();
    return true;
  }
  bool OnItemData(const vsstream::Item&, uint64_t offset, const char* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) sum_ += static_cast<unsigned char>(data[i]);
    sum_ += offset;
    return true;
  }
  bool OnVolHeader(const vsstream::VolHeader& header) override {
    for (uint64_t i = 0; i < header.size; ++i) sum_ += static_cast<unsigned char>(header.data[i]);
    return true;
  }
  uint64_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  FixChecksums(&bytes);
  int fd = vsfuzz::InputFd(bytes.data(), bytes.size());
  if (fd < 0) std::abort();
  {
    vsstream::RecordReader reader(fd);
    vsstream::ItemDecoder decoder(&reader);
    TouchingVisitor visitor;
    bool ok = decoder.Run(&visitor);
    // A failed decode always says why.
    if (!ok && decoder.Error().empty()) std::abort();
  }
  ::close(fd);
  return 0;
}
