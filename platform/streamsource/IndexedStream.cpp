#include "platform/streamsource/IndexedStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/stream/DataCompression.h"
#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"
#include "platform/streamsource/StreamIndexBuilder.h"

namespace streamsource {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool PreadAll(int fd, void* buffer, size_t length, uint64_t offset) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t got = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// A record larger than this share of the cache is read for the call and
// not kept, so one huge record cannot push out every other.
constexpr size_t kLargestCachedRecord = kPieceCacheBytes / 4;

}  // namespace

std::string IndexPathFor(const std::string& streamPath) { return streamPath + ".idx"; }

IndexedStream::~IndexedStream() {
  index_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<IndexedStream> IndexedStream::Open(const std::string& path, std::string* note, std::string* error,
                                                   const std::atomic<bool>* stop) {
  std::shared_ptr<IndexedStream> s(new IndexedStream());
  s->path_ = path;
  s->fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (s->fd_ < 0) {
    *error = "cannot open " + path + ": " + vsstream::ErrnoText(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(s->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file: a stream is read at random only from a file";
    return nullptr;
  }
  const std::string indexPath = IndexPathFor(path);
  std::string why;
  s->index_ = StreamIndex::Open(indexPath, s->fd_, &why);
  if (s->index_) return s;

  // Rebuilt beside the stream when its folder takes it, else into a
  // temporary file that is unlinked once mapped.
  const bool missing = ::access(indexPath.c_str(), F_OK) != 0 && errno == ENOENT;
  std::string target = indexPath;
  bool temporary = false;
  if (::access(FolderOf(path).c_str(), W_OK) != 0) {
    static std::atomic<unsigned> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    target = std::string(tmp && *tmp ? tmp : "/tmp") + "/.dmhost-index-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter++);
    temporary = true;
  }
  BuildResult built;
  if (!BuildStreamIndex(s->fd_, path, target, stop, &built, error)) return nullptr;
  s->index_ = StreamIndex::Open(target, s->fd_, &why);
  if (temporary) ::unlink(target.c_str());
  if (!s->index_) {
    // The stream changed between the pass and the check.
    *error = path + ": the index just built does not match the stream (" + why + "); is it being written?";
    return nullptr;
  }
  s->rebuilt_ = true;
  if (note) {
    *note = missing ? "" : indexPath + " was not used and is rebuilt: " + why;
    if (temporary) {
      if (!note->empty()) *note += "; ";
      *note += "the folder of " + path + " cannot be written: its index is kept only while this command runs";
    }
  }
  return s;
}

IndexedStream::Bytes IndexedStream::Cached(uint64_t recordOffset) const {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == recordOffset) {
      cache_.splice(cache_.begin(), cache_, it);
      return cache_.front().second;
    }
  }
  return nullptr;
}

void IndexedStream::Keep(uint64_t recordOffset, Bytes bytes) const {
  if (bytes->size > kLargestCachedRecord) return;
  std::lock_guard<std::mutex> lock(cacheMutex_);
  for (const auto& e : cache_) {
    if (e.first == recordOffset) return;  // another thread was first
  }
  cacheBytes_ += bytes->size;
  cache_.emplace_front(recordOffset, std::move(bytes));
  while (cacheBytes_ > kPieceCacheBytes && !cache_.empty()) {
    cacheBytes_ -= cache_.back().second->size;
    cache_.pop_back();
  }
}

bool IndexedStream::LoadRecord(const PieceEntry& piece, Bytes* bytes, std::string* error) const {
  const std::string where = path_ + ": offset " + std::to_string(piece.recordOffset) + ": ";
  const bool compressed = piece.kind == kPieceCompressed;
  const char* typeName = compressed ? "compressed data" : "data";
  // The index was checked against the stream's size; the format's limit
  // bounds what one read allocates.
  if (piece.payloadSize > vsstream::kMaxPayload) {
    *error = where + "the index names a record larger than the format allows";
    return false;
  }
  const size_t total = vsstream::kFrameHeaderSize + static_cast<size_t>(piece.payloadSize);
  auto plain = std::make_shared<Plain>();
  plain->bytes.reset(new (std::nothrow) char[total]);
  plain->size = total;
  if (!plain->bytes) {
    *error = where + "cannot allocate " + std::to_string(total) + " bytes to read a record";
    return false;
  }
  if (!PreadAll(fd_, plain->bytes.get(), total, piece.recordOffset)) {
    *error = where + "cannot read the record: " + vsstream::ErrnoText(errno ? errno : EIO);
    return false;
  }
  const unsigned char* h = reinterpret_cast<const unsigned char*>(plain->bytes.get());
  const uint16_t wantType =
      vsstream::TypeCode(compressed ? vsstream::RecordType::kCompressedData : vsstream::RecordType::kData);
  if (std::memcmp(h, vsstream::kFrameMagic, 4) != 0 || vsstream::HeaderCheck(h) != vsstream::GetLE32(h + 16)) {
    *error = where + "record header checksum mismatch";
    return false;
  }
  if (vsstream::GetLE16(h + 4) != wantType || vsstream::GetLE64(h + 8) != piece.payloadSize ||
      vsstream::GetLE64(h + 24) != piece.checksum) {
    *error = where + "the record is not the " + typeName + " record the index names";
    return false;
  }
  const unsigned char* payload = h + vsstream::kFrameHeaderSize;
  const size_t n = static_cast<size_t>(piece.payloadSize);
  if (vsstream::RecordChecksum(h, payload, n, nullptr, 0) != piece.checksum) {
    *error = where + "checksum mismatch in " + typeName + " record";
    return false;
  }
  if (!compressed) {
    if (piece.length != n) {
      *error = where + "the data record holds " + std::to_string(n) + " bytes, not " + std::to_string(piece.length);
      return false;
    }
    plain->from = vsstream::kFrameHeaderSize;
  } else {
    vsstream::CompressedData c;
    std::string why;
    if (!vsstream::DecodeCompressedData(payload, n, &c, &why)) {
      *error = where + "malformed compressed data record: " + why;
      return false;
    }
    if (c.originalSize != piece.length) {
      *error = where + "the compressed data record gives " + std::to_string(c.originalSize) + " bytes, not " +
               std::to_string(piece.length);
      return false;
    }
    vsstream::DataInflater inflater;
    const char* out = nullptr;
    if (!inflater.Inflate(c, &out, &why)) {
      *error = where + "compressed data record: " + why;
      return false;
    }
    auto inflated = std::make_shared<Plain>();
    inflated->bytes.reset(new (std::nothrow) char[c.originalSize]);
    if (!inflated->bytes) {
      *error = where + "cannot allocate " + std::to_string(c.originalSize) + " bytes for a decompressed record";
      return false;
    }
    inflated->size = c.originalSize;
    std::memcpy(inflated->bytes.get(), out, c.originalSize);
    plain = std::move(inflated);
  }
  *bytes = std::move(plain);
  return true;
}

bool IndexedStream::ReadPiece(const PieceEntry& piece, uint64_t from, void* buffer, size_t length,
                              std::string* error) const {
  if (from > piece.length || length > piece.length - from) {
    *error = path_ + ": a read outside the record at offset " + std::to_string(piece.recordOffset);
    return false;
  }
  switch (piece.kind) {
    case kPieceHole:
      std::memset(buffer, 0, length);
      return true;
    case kPieceIncomplete:
      *error = path_ + ": offset " + std::to_string(piece.recordOffset) +
               ": the item of these bytes did not end complete in the stream";
      return false;
    case kPieceData:
    case kPieceCompressed:
      break;
    default:
      *error = path_ + ": the index names a piece of unknown kind";
      return false;
  }
  Bytes bytes = Cached(piece.recordOffset);
  if (!bytes) {
    if (!LoadRecord(piece, &bytes, error)) return false;
    Keep(piece.recordOffset, bytes);
  }
  std::memcpy(buffer, bytes->Data() + from, length);
  return true;
}

}  // namespace streamsource
