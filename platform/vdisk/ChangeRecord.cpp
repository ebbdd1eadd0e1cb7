/*
 * Keeps one state and one 128-bit digest per disk extent in a checksummed file. A reader's Open
 * walks the whole file once and checks its sizes, entry order and checksum before Get and
 * NextRecorded answer from a few cached chunks read on demand. A writer goes through Begin, any
 * number of Put calls and then Commit: Begin lays out a temporary file in which every allocated
 * extent is unknown, Put fills in digests, and Commit adds what an earlier record knows, appends
 * the checksum and renames the file into place. Until that rename the target path is untouched,
 * and a writer destroyed early removes its temporary file.
 */
#include "platform/vdisk/ChangeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vdisk {
namespace {

const char kMagic[8] = {'V', 'D', 'S', 'K', 'C', 'B', 'T', '\n'};
// Version 1: one 17-byte entry (state, digest) per extent of the disk.
// Version 2: an entry count, then one 25-byte entry (extent number, state,
// digest) per extent that is not unallocated, in ascending extent order.
constexpr uint32_t kDenseVersion = 1;
// The version the writer produces; the reader accepts both.
constexpr uint32_t kVersion = 2;
// 8 magic + 4 version + 4 zero + 8 extent size + 8 disk size + 8 extent count + 4 key length = 44.
// The key itself follows at offset 44.
constexpr size_t kFixedHeader = 44;  // magic .. key length
constexpr size_t kCountBytes = 8;    // version 2: entry count after the key
constexpr size_t kDenseEntryBytes = 17;
constexpr size_t kEntryBytes = 25;
constexpr size_t kChecksumBytes = 16;
// Sized for version 2 entries, the kind the writer handles; the reader works out its chunk size
// from the entry size of the file it opened.
constexpr size_t kChunkBytes = kEntriesPerChunk * kEntryBytes;

// Low byte first whatever the host's byte order, so 0x01020304 is stored as 04 03 02 01. Get32 and
// Get64 reverse this.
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

// A version 2 entry.
void PutEntry(unsigned char* p, uint64_t n, uint8_t state, const ExtentDigest& digest) {
  Put64(p, n);
  p[8] = state;
  // Without a digest these bytes are zero, so a caller's leftover digest never reaches the file or
  // its checksum.
  Put64(p + 9, state == kDigest ? digest.low : 0);
  Put64(p + 17, state == kDigest ? digest.high : 0);
}

// Reads errno, so call it straight after the failed system call, before anything else can change
// it.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " [" + path + "]: " + std::strerror(errno);
}

// Exactly `length` bytes at `offset`; a short file is a failure.
bool ReadAt(int fd, void* data, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, static_cast<char*>(data) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length` bytes were there.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Loops because pwrite may accept only part of the data; after a failure some of the bytes may
// already be in the file.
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

// Returns an empty pointer when the state cannot be allocated or reset, so callers test it before
// the first update.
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

// Allows 1 to 200 characters from a fixed set. With no slash and no leading dot, an id is a single
// path component and can be neither "." nor "..", while "a..b" still passes.
bool IsUsableChangeId(const std::string& id) {
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- Reader

ChangeRecordReader::~ChangeRecordReader() { Close(); }

// Returns the reader to its unopened state and may be called repeatedly. Assigning fresh vectors
// and windows, rather than clearing them, gives their memory back.
void ChangeRecordReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  header_ = ChangeRecordHeader();
  version_ = 0;
  entries_ = 0;
  chunkFirst_ = std::vector<uint64_t>();
  for (Window& w : windows_) w = Window();
  nextVictim_ = 0;
}

// Collects everything in locals and fills the members only after the checksum matches, so a failed
// Open leaves the reader closed. A record that was open before is closed in either case.
ReadResult ChangeRecordReader::Open(const std::string& path, std::string* error) {
  Close();
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open of a
  // FIFO from waiting for a writer, so the file type check below gets to reject it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return errno == ENOENT ? ReadResult::kMissing : ReadResult::kUnusable;
  }
  // Closes the descriptor on every early return. It looks at `fd` through a pointer, so setting
  // `fd` to -1 at the end hands ownership to the reader.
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
  unsigned char head[kFixedHeader + kCountBytes];
  if (!ReadAt(fd, head, kFixedHeader, 0)) {
    *error = "cannot read the header of [" + path + "]";
    return ReadResult::kUnusable;
  }
  const uint32_t version = Get32(head + 8);
  if (std::memcmp(head, kMagic, sizeof(kMagic)) != 0 || (version != kDenseVersion && version != kVersion)) {
    *error = "[" + path + "] is not a version " + std::to_string(kDenseVersion) + " or " + std::to_string(kVersion) +
             " change record";
    return ReadResult::kUnusable;
  }
  const bool dense = version == kDenseVersion;
  const size_t entryBytes = dense ? kDenseEntryBytes : kEntryBytes;
  const uint64_t count = Get64(head + 32);
  const uint32_t keyBytes = Get32(head + 40);
  const size_t headBytes = kFixedHeader + (dense ? 0 : kCountBytes);
  // The key length is bounded first, so the sum stays small and the subtraction for `rest` below
  // cannot wrap around.
  if (keyBytes > kMaxDiskKeyBytes || size < headBytes + kChecksumBytes + keyBytes) {
    *error = "[" + path + "] has a size that does not match its extent count";
    return ReadResult::kUnusable;
  }
  // On disk the count comes after the key, but it is kept right behind the fixed header in `head`.
  if (!dense && !ReadAt(fd, head + kFixedHeader, kCountBytes, kFixedHeader + keyBytes)) {
    *error = "cannot read the entry count of [" + path + "]";
    return ReadResult::kUnusable;
  }
  const uint64_t entries = dense ? count : Get64(head + kFixedHeader);
  const uint64_t rest = size - headBytes - kChecksumBytes - keyBytes;
  // Dividing avoids the overflow that multiplying an entry count from the file could cause. A
  // version 2 file with a 10-byte key and 3 entries has 44 + 10 + 8 + 75 + 16 = 153 bytes; `rest`
  // is 75, and 75 / 25 gives 3.
  if (rest / entryBytes != entries || rest % entryBytes != 0 || entries > count) {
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
  // The hash is fed in file order (fixed header, key, count, entries), the same byte sequence that
  // Commit hashes. The reserved bytes at offset 12 are covered too, though their value is not
  // checked.
  XXH3_128bits_update(hash.get(), head, kFixedHeader);
  XXH3_128bits_update(hash.get(), key.data(), key.size());
  if (!dense) XXH3_128bits_update(hash.get(), head + kFixedHeader, kCountBytes);

  // One pass in chunks of whole entries: checksum, state bytes and, in
  // version 2, extent numbers in ascending order within the disk.
  const uint64_t entriesOffset = kFixedHeader + keyBytes + (dense ? 0 : kCountBytes);
  const size_t stateAt = dense ? 0 : 8;
  std::vector<unsigned char> chunk(kEntriesPerChunk * entryBytes);
  // First extent number of each version 2 chunk, which lets a lookup go to the right chunk without
  // reading others. It stays empty for version 1, where the position gives the number.
  std::vector<uint64_t> chunkFirst;
  // Starting at 0 makes the order check below refuse extent 0 as well as duplicates and descending
  // numbers.
  uint64_t previous = 0;
  for (uint64_t first = 0; first < entries; first += kEntriesPerChunk) {
    const uint64_t inChunk = entries - first < kEntriesPerChunk ? entries - first : kEntriesPerChunk;
    const size_t bytes = static_cast<size_t>(inChunk * entryBytes);
    if (!ReadAt(fd, chunk.data(), bytes, entriesOffset + first * entryBytes)) {
      *error = "cannot read the entries of [" + path + "] from entry " + std::to_string(first + 1);
      return ReadResult::kUnusable;
    }
    for (uint64_t j = 0; j < inChunk; ++j) {
      const unsigned char* p = &chunk[static_cast<size_t>(j * entryBytes)];
      const uint64_t n = dense ? first + j + 1 : Get64(p);
      if (p[stateAt] > kDigest) {
        *error = "[" + path + "] holds an unknown state for extent " + std::to_string(n);
        return ReadResult::kUnusable;
      }
      if (!dense && (n <= previous || n > count)) {
        *error = "[" + path + "] holds extent " + std::to_string(n) + " out of order or beyond its " +
                 std::to_string(count) + " extents";
        return ReadResult::kUnusable;
      }
      previous = n;
      if (!dense && j == 0) chunkFirst.push_back(n);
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
  version_ = version;
  entryBytes_ = entryBytes;
  entries_ = entries;
  entriesOffset_ = entriesOffset;
  chunkFirst_ = std::move(chunkFirst);
  path_ = path;
  fd_ = fd;
  // The reader owns the descriptor now, so the closer must find nothing to close.
  fd = -1;
  return ReadResult::kOk;
}

// Returns the cached window for a chunk, or reads the chunk into the next slot in round-robin
// order. The chunk must start below entries_, or the subtraction for its length would wrap. The
// pointer holds only until a later Load reuses the slot.
const ChangeRecordReader::Window* ChangeRecordReader::Load(uint64_t chunk, std::string* error) {
  for (Window& w : windows_) {
    if (w.chunk == chunk) return &w;
  }
  Window* window = &windows_[nextVictim_];
  nextVictim_ = (nextVictim_ + 1) % kWindows;
  const uint64_t first = chunk * kEntriesPerChunk;
  const uint64_t entries = entries_ - first < kEntriesPerChunk ? entries_ - first : kEntriesPerChunk;
  // Marks the slot as holding no chunk during the read, so a failed read cannot leave half-filled
  // bytes that a later call would take for a cached chunk.
  window->chunk = UINT64_MAX;
  window->bytes.resize(static_cast<size_t>(entries * entryBytes_));
  if (!ReadAt(fd_, window->bytes.data(), window->bytes.size(), entriesOffset_ + first * entryBytes_)) {
    *error = "cannot read the entries of [" + path_ + "] from entry " + std::to_string(first + 1);
    return nullptr;
  }
  window->chunk = chunk;
  return window;
}

// Version 1 stores no numbers, so they follow from the position: entry 0 of chunk 0 is extent 1.
uint64_t ChangeRecordReader::NumberAt(const Window& w, size_t j) const {
  return version_ == kDenseVersion ? w.chunk * kEntriesPerChunk + j + 1 : Get64(&w.bytes[j * entryBytes_]);
}

// Looks up one extent, counted from 1. An extent that version 2 leaves out is a successful answer
// of kUnallocated; false means no open record, extent 0, a failed read or a bad state, and then
// `entry` is left as it was.
bool ChangeRecordReader::Get(uint64_t n, ChangeEntry* entry, std::string* error) {
  if (fd_ < 0 || n == 0) {
    *error = fd_ < 0 ? "no change record is open" : "there is no extent 0";
    return false;
  }
  // Past the end of the record the answer is a default entry, not the explicit kUnallocated given
  // for a gap inside it.
  if (n > header_.extentCount) {
    *entry = ChangeEntry();
    return true;
  }
  uint64_t chunk = (n - 1) / kEntriesPerChunk;
  if (version_ != kDenseVersion) {
    // Finds the last chunk whose first number is not above n. With chunks starting at extents 3,
    // 500000 and 900000, n = 600000 gives index 2 for `after`, so chunk 1 is searched; n = 2 lies
    // before the first entry and is unallocated.
    auto after = std::upper_bound(chunkFirst_.begin(), chunkFirst_.end(), n);
    if (after == chunkFirst_.begin()) {
      *entry = ChangeEntry{kUnallocated, ExtentDigest()};
      return true;
    }
    chunk = static_cast<uint64_t>(after - chunkFirst_.begin() - 1);
  }
  const Window* window = Load(chunk, error);
  if (!window) return false;
  const size_t count = window->bytes.size() / entryBytes_;
  size_t j = 0;
  if (version_ == kDenseVersion) {
    j = static_cast<size_t>((n - 1) % kEntriesPerChunk);
  } else {
    size_t low = 0, high = count;  // the first entry with a number >= n
    while (low < high) {
      const size_t mid = (low + high) / 2;
      if (NumberAt(*window, mid) < n)
        low = mid + 1;
      else
        high = mid;
    }
    // Either every number in the window is below n, or the search stopped at a larger one. Both
    // mean n falls in a gap.
    if (low == count || NumberAt(*window, low) != n) {
      *entry = ChangeEntry{kUnallocated, ExtentDigest()};
      return true;
    }
    j = low;
  }
  const unsigned char* p = &window->bytes[j * entryBytes_] + (version_ == kDenseVersion ? 0 : 8);
  // These bytes may come from a read made after Open did its checks, so the state is tested again.
  if (p[0] > kDigest) {
    *error = "[" + path_ + "] holds an unknown state for extent " + std::to_string(n);
    return false;
  }
  entry->state = p[0];
  entry->digest = p[0] == kDigest ? ExtentDigest{Get64(p + 1), Get64(p + 9)} : ExtentDigest();
  return true;
}

// Finds the first extent at or after n whose state is not kUnallocated; unknown extents count as
// recorded. There is no end marker: when nothing is left, the result is the first extent past the
// record, so a caller must compare it with its own extent count. On failure `next` is 0.
bool ChangeRecordReader::NextRecorded(uint64_t n, uint64_t* next, std::string* error) {
  *next = 0;
  if (fd_ < 0) {
    *error = "no change record is open";
    return false;
  }
  if (n == 0) n = 1;
  // Extents beyond the record (the disk grew) are unknown: recorded.
  const uint64_t beyond = header_.extentCount + 1;
  // With 100 extents, n = 150 yields 150 and n = 101 yields 101. In a record without entries, n =
  // 40 yields 101.
  if (n >= beyond || entries_ == 0) {
    *next = n > beyond ? n : beyond;
    return true;
  }
  uint64_t chunk = (n - 1) / kEntriesPerChunk;
  if (version_ != kDenseVersion) {
    auto after = std::upper_bound(chunkFirst_.begin(), chunkFirst_.end(), n);
    // If n precedes every entry, the scan starts at chunk 0, since the first entry there may
    // already be the answer.
    chunk = after == chunkFirst_.begin() ? 0 : static_cast<uint64_t>(after - chunkFirst_.begin() - 1);
  }
  const size_t stateAt = version_ == kDenseVersion ? 0 : 8;
  // The starting chunk may hold only numbers below n, or only unallocated extents after it, so the
  // scan carries on into later chunks.
  for (; chunk * kEntriesPerChunk < entries_; ++chunk) {
    const Window* window = Load(chunk, error);
    if (!window) return false;
    const size_t count = window->bytes.size() / entryBytes_;
    for (size_t j = 0; j < count; ++j) {
      const uint64_t number = NumberAt(*window, j);
      if (number < n) continue;
      const uint8_t state = window->bytes[j * entryBytes_ + stateAt];
      if (state > kDigest) {
        *error = "[" + path_ + "] holds an unknown state for extent " + std::to_string(number);
        return false;
      }
      if (state != kUnallocated) {
        *next = number;
        return true;
      }
    }
  }
  *next = beyond;
  return true;
}

// ---- Writer

ChangeRecordWriter::~ChangeRecordWriter() { Abandon(); }

// Drops an unfinished record together with its temporary file. Calling it again does nothing more,
// and after a successful Commit temp_ is empty, so the finished record is not touched.
void ChangeRecordWriter::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  pending_ = std::vector<unsigned char>();
  allocated_ = nullptr;
}

// Lays out the complete file with every allocated extent unknown. The writer keeps the `allocated`
// pointer, so the map must stay alive and unchanged until Commit or Abandon: Put uses its ranks to
// find the places assigned here.
bool ChangeRecordWriter::Begin(const std::string& path, const ChangeRecordHeader& header,
                               const AllocationMap* allocated, std::string* error) {
  Abandon();
  if (header.diskKey.size() > kMaxDiskKeyBytes) {
    *error =
        "change record for [" + path + "] has a disk key of more than " + std::to_string(kMaxDiskKeyBytes) + " bytes";
    return false;
  }
  path_ = path;
  // Placed beside the target so that the final rename stays within one directory. Process id and
  // serial number keep writers running at the same time apart.
  temp_ = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(tempSerial++);
  // Opened for reading as well because Commit reads the file back.
  fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = Errno("cannot create", temp_);
    // With no file opened, Abandon must have no name to unlink.
    temp_.clear();
    return false;
  }
  allocated_ = allocated;
  extents_ = header.extentCount;
  count_ = allocated->count();
  entriesOffset_ = kFixedHeader + header.diskKey.size() + kCountBytes;

  std::vector<unsigned char> head(static_cast<size_t>(entriesOffset_));
  std::memcpy(head.data(), kMagic, sizeof(kMagic));
  Put32(&head[8], kVersion);
  Put32(&head[12], 0);
  Put64(&head[16], header.extentSize);
  Put64(&head[24], header.diskSize);
  Put64(&head[32], extents_);
  Put32(&head[40], static_cast<uint32_t>(header.diskKey.size()));
  std::memcpy(head.data() + kFixedHeader, header.diskKey.data(), header.diskKey.size());
  Put64(&head[kFixedHeader + header.diskKey.size()], count_);
  if (!WriteAt(fd_, head.data(), head.size(), 0, temp_, error)) {
    Abandon();
    return false;
  }
  // Every entry gets its place now, so later ones are written where they go.
  std::vector<unsigned char> chunk(kChunkBytes);
  uint64_t n = allocated->NextFrom(1);
  for (uint64_t first = 0; first < count_; first += kEntriesPerChunk) {
    const uint64_t entries = count_ - first < kEntriesPerChunk ? count_ - first : kEntriesPerChunk;
    for (uint64_t j = 0; j < entries; ++j) {
      PutEntry(&chunk[static_cast<size_t>(j * kEntryBytes)], n, kUnknown, ExtentDigest());
      n = allocated->NextFrom(n + 1);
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

// Writes the gathered run at its place in the file. The run is dropped even when the write fails,
// so it is not tried again.
bool ChangeRecordWriter::Flush(std::string* error) {
  if (pending_.empty()) return true;
  const bool ok =
      WriteAt(fd_, pending_.data(), pending_.size(), entriesOffset_ + pendingFirst_ * kEntryBytes, temp_, error);
  pending_.clear();
  return ok;
}

// Records the digest of one allocated extent. Calls may come in any order and may repeat an
// extent, the last digest winning, but out-of-order calls cost extra writes. The entry may stay in
// memory until a later Put or Commit flushes it.
bool ChangeRecordWriter::Put(uint64_t n, const ExtentDigest& digest, std::string* error) {
  if (fd_ < 0) {
    *error = "no change record is being written";
    return false;
  }
  // Only allocated extents were given a place by Begin; the range test comes first so that the map
  // is asked only about extents of this disk.
  if (n == 0 || n > extents_ || !allocated_->Has(n)) {
    *error = "extent " + std::to_string(n) + " holds no data in the change record for [" + path_ + "] (extents 1 to " +
             std::to_string(extents_) + ")";
    return false;
  }
  // Extents mostly come in order: gather a run of entries and write it in one go.
  const uint64_t entry = allocated_->Rank(n);
  const uint64_t held = pending_.size() / kEntryBytes;
  uint64_t index = 0;
  // An entry may replace one in the run or extend it by one, up to a full chunk. With
  // pendingFirst_ = 10 and 3 entries held, entries 10 to 12 are replaced and 13 is appended, while
  // 14 would leave a hole and so starts a new run after a flush.
  if (held != 0 && entry >= pendingFirst_ && entry - pendingFirst_ <= held &&
      entry - pendingFirst_ < kEntriesPerChunk) {
    index = entry - pendingFirst_;
  } else {
    if (!Flush(error)) return false;
    pendingFirst_ = entry;
  }
  if (index == pending_.size() / kEntryBytes) pending_.resize(pending_.size() + kEntryBytes);
  PutEntry(&pending_[static_cast<size_t>(index * kEntryBytes)], n, kDigest, digest);
  return true;
}

// Completes the record and puts it in place. `earlier` may be null. `digests` is set only on
// success and counts the extents with a digest, including those taken from `earlier`. On a failure
// past the first check the temporary file is removed, and a new Begin is needed.
bool ChangeRecordWriter::Commit(ChangeRecordReader* earlier, uint64_t* digests, std::string* error) {
  if (fd_ < 0) {
    *error = "no change record is being written";
    return false;
  }
  // Gathered entries must reach the file before it is read back, or they would be missing from the
  // checksum.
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
      // Only entries still unknown are looked up, so a digest given to Put takes precedence over
      // the earlier one.
      if (earlier && p[8] == kUnknown) {
        ChangeEntry e;
        std::string ignored;  // an unreadable earlier entry just stays unknown
        if (earlier->Get(Get64(p), &e, &ignored) && e.state == kDigest) {
          PutEntry(p, Get64(p), kDigest, e.digest);
          changed = true;
        }
      }
      if (p[8] == kDigest) ++known;
    }
    // The hash takes the chunk as amended, so the amended bytes have to be in the file as well or
    // the record would fail its checksum when opened.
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
  // Synced before the rename, so that the final name does not come to refer to data that was never
  // written out.
  if (ok && fsync(fd_) != 0) {
    *error = Errno("cannot sync", temp_);
    ok = false;
  }
  // Forget the descriptor before closing it, or Abandon would close the same number a second time.
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && ok) {
    *error = Errno("cannot close", temp_);
    ok = false;
  }
  // The rename replaces an existing record in one step, so anyone opening the path gets the old
  // record or the new one. A reader that already has the old file open, such as `earlier`, keeps
  // reading the old contents.
  if (ok && rename(temp_.c_str(), path_.c_str()) != 0) {
    *error = Errno("cannot rename [" + temp_ + "] to", path_);
    ok = false;
  }
  if (ok) {
    // The temporary name no longer exists; clearing it leaves the destructor nothing to unlink.
    temp_.clear();
    pending_ = std::vector<unsigned char>();
    allocated_ = nullptr;
    *digests = known;
  } else {
    Abandon();
  }
  return ok;
}

}  // namespace vdisk
