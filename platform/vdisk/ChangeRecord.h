// What a disk held at one change id, per extent: no data, a digest of its
// content (XXH3-128), or unknown (data that was not read). Stored as
// "<change id>.cbt" in the change tracking folder; the format is in
// docs/disk-formats.md. Records are written in version 2, which holds one
// entry per extent with data (its size follows the data, not the disk's
// claimed size); version 1 records (one entry per extent) are still read.
//
// Neither side holds a whole record in memory: the reader checks a record in
// one sequential pass when it opens it and then serves entries through a few
// small windows of the file; the writer lays the record out in a temporary
// file when it starts, writes each entry in place as it becomes known, and
// checksums the file by reading it back when it commits.
//
// Opening checks the magic, version, sizes, state bytes and checksum; any
// mismatch makes the record unusable (the caller then treats every extent as
// changed). An entry that can no longer be read later (the file was changed
// under the reader) is an error the caller can treat as "unknown".
// Writing goes to a temporary file in the same folder, synced and renamed
// over the record at Commit, so a crash leaves the old record or the new one
// whole; a writer that is not committed removes its temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vdisk/AllocationMap.h"

namespace vdisk {

struct ExtentDigest {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const ExtentDigest& o) const { return low == o.low && high == o.high; }
};

ExtentDigest DigestOf(const char* data, size_t length);

enum ExtentState : uint8_t { kUnallocated = 0, kUnknown = 1, kDigest = 2 };

struct ChangeEntry {
  uint8_t state = kUnknown;
  ExtentDigest digest;  // zero unless kDigest
};

// The fixed part of a record.
struct ChangeRecordHeader {
  uint64_t extentSize = 0;
  uint64_t diskSize = 0;
  uint64_t extentCount = 0;
  std::string diskKey;  // which disk of the VM the record is about
};

// At most this many bytes of disk key are stored.
constexpr size_t kMaxDiskKeyBytes = 4096;

// Entries move between memory and the file in runs of this many.
constexpr uint64_t kEntriesPerChunk = 4096;

enum class ReadResult { kOk, kMissing, kUnusable };

class ChangeRecordReader {
 public:
  ChangeRecordReader() = default;
  ~ChangeRecordReader();
  ChangeRecordReader(const ChangeRecordReader&) = delete;
  ChangeRecordReader& operator=(const ChangeRecordReader&) = delete;

  // Checks the whole record at `path` and keeps it open. Any earlier record
  // of this object is closed first.
  ReadResult Open(const std::string& path, std::string* error);
  void Close();
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  const ChangeRecordHeader& header() const { return header_; }

  // The entry of extent `n` (from 1); extents beyond the record are
  // kUnknown. False with *error when the entry cannot be read back.
  [[nodiscard]] bool Get(uint64_t n, ChangeEntry* entry, std::string* error);
  // The first extent >= n (from 1) the record gives a state other than
  // kUnallocated; extents beyond the record count as kUnknown, so the
  // answer is at most one past its last extent (or n, when beyond).
  [[nodiscard]] bool NextRecorded(uint64_t n, uint64_t* next, std::string* error);

 private:
  struct Window {
    uint64_t chunk = UINT64_MAX;
    std::vector<unsigned char> bytes;
  };
  static constexpr int kWindows = 4;

  // The window holding chunk `chunk` of the entries, read when missing.
  const Window* Load(uint64_t chunk, std::string* error);
  // Extent number and state of entry `j` of a loaded window.
  uint64_t NumberAt(const Window& w, size_t j) const;

  int fd_ = -1;
  std::string path_;
  ChangeRecordHeader header_;
  uint32_t version_ = 0;
  size_t entryBytes_ = 0;
  uint64_t entries_ = 0;  // entries in the file
  uint64_t entriesOffset_ = 0;
  // Version 2: the extent number of the first entry of every chunk.
  std::vector<uint64_t> chunkFirst_;
  Window windows_[kWindows];
  int nextVictim_ = 0;
};

class ChangeRecordWriter {
 public:
  ChangeRecordWriter() = default;
  ~ChangeRecordWriter();  // Abandon() unless committed
  ChangeRecordWriter(const ChangeRecordWriter&) = delete;
  ChangeRecordWriter& operator=(const ChangeRecordWriter&) = delete;

  // Creates the temporary file of the record to go to `path`, with one
  // kUnknown entry per extent `allocated` holds (not owned; must stay
  // unchanged until Commit or Abandon). header.extentCount is the disk's.
  [[nodiscard]] bool Begin(const std::string& path, const ChangeRecordHeader& header, const AllocationMap* allocated,
                           std::string* error);
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  // Records the digest of extent `n` (from 1), which must hold data; a
  // later call for the same extent wins.
  [[nodiscard]] bool Put(uint64_t n, const ExtentDigest& digest, std::string* error);

  // Fills the extents still kUnknown from `earlier` (may be null) where it
  // has a digest, writes the checksum, syncs and renames the file over the
  // record. `earlier` must describe the same disk and extent count. Sets
  // *digests to the number of entries with a digest.
  [[nodiscard]] bool Commit(ChangeRecordReader* earlier, uint64_t* digests, std::string* error);

  // Removes the temporary file; the record is left as it was.
  void Abandon();

 private:
  [[nodiscard]] bool Flush(std::string* error);

  int fd_ = -1;
  std::string path_, temp_;
  const AllocationMap* allocated_ = nullptr;
  uint64_t extents_ = 0;  // of the disk
  uint64_t count_ = 0;    // entries: extents with data
  uint64_t entriesOffset_ = 0;
  // Entries put in a row, not yet written: from pendingFirst_ on.
  uint64_t pendingFirst_ = 0;
  std::vector<unsigned char> pending_;
};

// True when `id` can name a record file: 1 to 200 of [A-Za-z0-9._-], not
// starting with a dot. Change ids come from outside and never pick a path.
[[nodiscard]] bool IsUsableChangeId(const std::string& id);

}  // namespace vdisk
