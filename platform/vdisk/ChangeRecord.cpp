#include "platform/vdisk/ChangeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <xxh_x86dispatch.h>
#include <xxhash.h>

namespace vdisk {
namespace {

const char kMagic[8] = {'V', 'D', 'S', 'K', 'C', 'B', 'T', '\n'};
constexpr uint32_t kVersion = 1;
constexpr size_t kFixedHeader = 44;  // magic .. key length
constexpr size_t kEntryBytes = 17;
constexpr size_t kChecksumBytes = 16;
constexpr size_t kChunkBytes = kEntriesPerChunk * kEntryBytes;

void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const unsigned char* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

void PutEntry(unsigned char* p, uint8_t state, const ExtentDigest& digest) {
  p[0] = state;
  Put64(p + 1, state == kDigest ? digest.low : 0);
  Put64(p + 9, state == kDigest ? digest.high : 0);
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " [" + path + "]: " + std::strerror(errno);
}

// Exactly `length` bytes at `offset`; a short file is a failure.
bool ReadAt(int fd, void* data, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, static_cast<char*>(data) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAt(int fd, const void* data, size_t length, uint64_t offset, const std::string& path, std::string* error) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, static_cast<const char*>(data) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Errno("cannot write", path);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

using HashState = std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)>;

HashState NewHash() {
  HashState state(XXH3_createState(), XXH3_freeState);
  if (state && XXH3_128bits_reset(state.get()) != XXH_OK) state.reset();
  return state;
}

// Temporary files of records written at the same time by one process.
std::atomic<unsigned> tempSerial{0};

}  // namespace

ExtentDigest DigestOf(const char* data, size_t length) {
  // Every extent read is digested: use the widest vector unit at hand.
  XXH128_hash_t h = XXH3_128bits_dispatch(data, length);
  return ExtentDigest{h.low64, h.high64};
}

bool IsUsableChangeId(const std::string& id) {
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- Reader

ChangeRecordReader::~ChangeRecordReader() { Close(); }

void ChangeRecordReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  header_ = ChangeRecordHeader();
  for (Window& w : windows_) w = Window();
  nextVictim_ = 0;
}

ReadResult ChangeRecordReader::Open(const std::string& path, std::string* error) {
  Close();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return errno == ENOENT ? ReadResult::kMissing : ReadResult::kUnusable;
  }
  struct Closer {
    int* fd;
    ~Closer() {
      if (*fd >= 0) close(*fd);
    }
  } closer{&fd};

  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "[" + path + "] is not a readable file";
    return ReadResult::kUnusable;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kFixedHeader + kChecksumBytes) {
    *error = "[" + path + "] is too short for a change record";
    return ReadResult::kUnusable;
  }
  unsigned char head[kFixedHeader];
  if (!ReadAt(fd, head, sizeof(head), 0)) {
    *error = "cannot read the header of [" + path + "]";
    return ReadResult::kUnusable;
  }
  if (std::memcmp(head, kMagic, sizeof(kMagic)) != 0 || Get32(head + 8) != kVersion) {
    *error = "[" + path + "] is not a version " + std::to_string(kVersion) + " change record";
    return ReadResult::kUnusable;
  }
  const uint64_t count = Get64(head + 32);
  const uint32_t keyBytes = Get32(head + 40);
  const uint64_t rest = size - kFixedHeader - kChecksumBytes;
  if (keyBytes > kMaxDiskKeyBytes || keyBytes > rest || (rest - keyBytes) / kEntryBytes != count ||
      (rest - keyBytes) % kEntryBytes != 0) {
    *error = "[" + path + "] has a size that does not match its extent count";
    return ReadResult::kUnusable;
  }
  HashState hash = NewHash();
  if (!hash) {
    *error = "cannot start the checksum of [" + path + "]";
    return ReadResult::kUnusable;
  }
  std::string key(keyBytes, '\0');
  if (keyBytes != 0 && !ReadAt(fd, &key[0], keyBytes, kFixedHeader)) {
    *error = "cannot read the disk key of [" + path + "]";
    return ReadResult::kUnusable;
  }
  XXH3_128bits_update(hash.get(), head, sizeof(head));
  XXH3_128bits_update(hash.get(), key.data(), key.size());

  // One pass in chunks of whole entries: checksum and state bytes.
  const uint64_t entriesOffset = kFixedHeader + keyBytes;
  std::vector<unsigned char> chunk(kChunkBytes);
  for (uint64_t first = 0; first < count; first += kEntriesPerChunk) {
    const uint64_t entries = count - first < kEntriesPerChunk ? count - first : kEntriesPerChunk;
    const size_t bytes = static_cast<size_t>(entries * kEntryBytes);
    if (!ReadAt(fd, chunk.data(), bytes, entriesOffset + first * kEntryBytes)) {
      *error = "cannot read the entries of [" + path + "] from extent " + std::to_string(first + 1);
      return ReadResult::kUnusable;
    }
    for (uint64_t j = 0; j < entries; ++j) {
      if (chunk[static_cast<size_t>(j * kEntryBytes)] > kDigest) {
        *error = "[" + path + "] holds an unknown state for extent " + std::to_string(first + j + 1);
        return ReadResult::kUnusable;
      }
    }
    XXH3_128bits_update(hash.get(), chunk.data(), bytes);
  }
  unsigned char stored[kChecksumBytes];
  if (!ReadAt(fd, stored, sizeof(stored), size - kChecksumBytes)) {
    *error = "cannot read the checksum of [" + path + "]";
    return ReadResult::kUnusable;
  }
  XXH128_hash_t sum = XXH3_128bits_digest(hash.get());
  if (Get64(stored) != sum.low64 || Get64(stored + 8) != sum.high64) {
    *error = "[" + path + "] fails its checksum";
    return ReadResult::kUnusable;
  }
  header_.extentSize = Get64(head + 16);
  header_.diskSize = Get64(head + 24);
  header_.extentCount = count;
  header_.diskKey = key;
  entriesOffset_ = entriesOffset;
  path_ = path;
  fd_ = fd;
  fd = -1;
  return ReadResult::kOk;
}

bool ChangeRecordReader::Get(uint64_t n, ChangeEntry* entry, std::string* error) {
  if (fd_ < 0 || n == 0) {
    *error = fd_ < 0 ? "no change record is open" : "there is no extent 0";
    return false;
  }
  if (n > header_.extentCount) {
    *entry = ChangeEntry();
    return true;
  }
  const uint64_t chunk = (n - 1) / kEntriesPerChunk;
  Window* window = nullptr;
  for (Window& w : windows_) {
    if (w.chunk == chunk) window = &w;
  }
  if (!window) {
    window = &windows_[nextVictim_];
    nextVictim_ = (nextVictim_ + 1) % kWindows;
    const uint64_t first = chunk * kEntriesPerChunk;
    const uint64_t entries =
        header_.extentCount - first < kEntriesPerChunk ? header_.extentCount - first : kEntriesPerChunk;
    window->chunk = UINT64_MAX;
    window->bytes.resize(static_cast<size_t>(entries * kEntryBytes));
    if (!ReadAt(fd_, window->bytes.data(), window->bytes.size(), entriesOffset_ + first * kEntryBytes)) {
      *error = "cannot read the entries of [" + path_ + "] from extent " + std::to_string(first + 1);
      return false;
    }
    window->chunk = chunk;
  }
  const unsigned char* p = window->bytes.data() + ((n - 1) % kEntriesPerChunk) * kEntryBytes;
  if (p[0] > kDigest) {
    *error = "[" + path_ + "] holds an unknown state for extent " + std::to_string(n);
    return false;
  }
  entry->state = p[0];
  entry->digest = p[0] == kDigest ? ExtentDigest{Get64(p + 1), Get64(p + 9)} : ExtentDigest();
  return true;
}

// ---- Writer

ChangeRecordWriter::~ChangeRecordWriter() { Abandon(); }

void ChangeRecordWriter::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  pending_ = std::vector<unsigned char>();
}

bool ChangeRecordWriter::Begin(const std::string& path, const ChangeRecordHeader& header,
                               const std::vector<bool>& allocated, std::string* error) {
  Abandon();
  if (header.diskKey.size() > kMaxDiskKeyBytes) {
    *error = "change record for [" + path + "] has a disk key of more than " + std::to_string(kMaxDiskKeyBytes) +
             " bytes";
    return false;
  }
  path_ = path;
  temp_ = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(tempSerial++);
  fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = Errno("cannot create", temp_);
    temp_.clear();
    return false;
  }
  count_ = allocated.size();
  entriesOffset_ = kFixedHeader + header.diskKey.size();

  std::vector<unsigned char> head(static_cast<size_t>(entriesOffset_));
  std::memcpy(head.data(), kMagic, sizeof(kMagic));
  Put32(&head[8], kVersion);
  Put32(&head[12], 0);
  Put64(&head[16], header.extentSize);
  Put64(&head[24], header.diskSize);
  Put64(&head[32], count_);
  Put32(&head[40], static_cast<uint32_t>(header.diskKey.size()));
  std::memcpy(head.data() + kFixedHeader, header.diskKey.data(), header.diskKey.size());
  if (!WriteAt(fd_, head.data(), head.size(), 0, temp_, error)) {
    Abandon();
    return false;
  }
  // Every entry gets its place now, so later ones are written where they go.
  std::vector<unsigned char> chunk(kChunkBytes);
  for (uint64_t first = 0; first < count_; first += kEntriesPerChunk) {
    const uint64_t entries = count_ - first < kEntriesPerChunk ? count_ - first : kEntriesPerChunk;
    for (uint64_t j = 0; j < entries; ++j) {
      PutEntry(&chunk[static_cast<size_t>(j * kEntryBytes)],
               allocated[static_cast<size_t>(first + j)] ? kUnknown : kUnallocated, ExtentDigest());
    }
    if (!WriteAt(fd_, chunk.data(), static_cast<size_t>(entries * kEntryBytes), entriesOffset_ + first * kEntryBytes,
                 temp_, error)) {
      Abandon();
      return false;
    }
  }
  pending_.clear();
  pending_.reserve(kChunkBytes);
  return true;
}

bool ChangeRecordWriter::Flush(std::string* error) {
  if (pending_.empty()) return true;
  const bool ok =
      WriteAt(fd_, pending_.data(), pending_.size(), entriesOffset_ + (pendingFirst_ - 1) * kEntryBytes, temp_, error);
  pending_.clear();
  return ok;
}

bool ChangeRecordWriter::Put(uint64_t n, const ExtentDigest& digest, std::string* error) {
  if (fd_ < 0) {
    *error = "no change record is being written";
    return false;
  }
  if (n == 0 || n > count_) {
    *error = "extent " + std::to_string(n) + " is outside the change record for [" + path_ + "] (extents 1 to " +
             std::to_string(count_) + ")";
    return false;
  }
  // Extents mostly come in order: gather a run and write it in one go.
  const uint64_t held = pending_.size() / kEntryBytes;
  uint64_t index = 0;
  if (held != 0 && n >= pendingFirst_ && n - pendingFirst_ <= held && n - pendingFirst_ < kEntriesPerChunk) {
    index = n - pendingFirst_;
  } else {
    if (!Flush(error)) return false;
    pendingFirst_ = n;
  }
  if (index == pending_.size() / kEntryBytes) pending_.resize(pending_.size() + kEntryBytes);
  PutEntry(&pending_[static_cast<size_t>(index * kEntryBytes)], kDigest, digest);
  return true;
}

bool ChangeRecordWriter::Commit(ChangeRecordReader* earlier, uint64_t* digests, std::string* error) {
  if (fd_ < 0) {
    *error = "no change record is being written";
    return false;
  }
  bool ok = Flush(error);
  HashState hash = NewHash();
  if (ok && !hash) {
    *error = "cannot start the checksum of [" + path_ + "]";
    ok = false;
  }
  // Read back what was written: the checksum covers every byte, and extents
  // this writer never read may be known from the earlier record.
  std::vector<unsigned char> chunk(static_cast<size_t>(entriesOffset_ > kChunkBytes ? entriesOffset_ : kChunkBytes));
  if (ok && !ReadAt(fd_, chunk.data(), static_cast<size_t>(entriesOffset_), 0)) {
    *error = Errno("cannot read back", temp_);
    ok = false;
  }
  if (ok) XXH3_128bits_update(hash.get(), chunk.data(), static_cast<size_t>(entriesOffset_));
  uint64_t known = 0;
  for (uint64_t first = 0; ok && first < count_; first += kEntriesPerChunk) {
    const uint64_t entries = count_ - first < kEntriesPerChunk ? count_ - first : kEntriesPerChunk;
    const size_t bytes = static_cast<size_t>(entries * kEntryBytes);
    const uint64_t offset = entriesOffset_ + first * kEntryBytes;
    if (!ReadAt(fd_, chunk.data(), bytes, offset)) {
      *error = Errno("cannot read back", temp_);
      ok = false;
      break;
    }
    bool changed = false;
    for (uint64_t j = 0; j < entries; ++j) {
      unsigned char* p = &chunk[static_cast<size_t>(j * kEntryBytes)];
      if (earlier && p[0] == kUnknown) {
        ChangeEntry e;
        std::string ignored;  // an unreadable earlier entry just stays unknown
        if (earlier->Get(first + j + 1, &e, &ignored) && e.state == kDigest) {
          PutEntry(p, kDigest, e.digest);
          changed = true;
        }
      }
      if (p[0] == kDigest) ++known;
    }
    if (changed) ok = WriteAt(fd_, chunk.data(), bytes, offset, temp_, error);
    if (ok) XXH3_128bits_update(hash.get(), chunk.data(), bytes);
  }
  if (ok) {
    XXH128_hash_t sum = XXH3_128bits_digest(hash.get());
    unsigned char tail[kChecksumBytes];
    Put64(tail, sum.low64);
    Put64(tail + 8, sum.high64);
    ok = WriteAt(fd_, tail, sizeof(tail), entriesOffset_ + count_ * kEntryBytes, temp_, error);
  }
  if (ok && fsync(fd_) != 0) {
    *error = Errno("cannot sync", temp_);
    ok = false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && ok) {
    *error = Errno("cannot close", temp_);
    ok = false;
  }
  if (ok && rename(temp_.c_str(), path_.c_str()) != 0) {
    *error = Errno("cannot rename [" + temp_ + "] to", path_);
    ok = false;
  }
  if (ok) {
    temp_.clear();
    pending_ = std::vector<unsigned char>();
    *digests = known;
  } else {
    Abandon();
  }
  return ok;
}

}  // namespace vdisk
