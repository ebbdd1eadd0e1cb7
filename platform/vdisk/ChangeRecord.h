// What a disk held at one change id, per extent: no data, a digest of its
// content (XXH3-128), or unknown (data that was not read). Stored as
// "<change id>.cbt" in the change tracking folder; the format is in
// docs/disk-formats.md.
//
// Reading checks the magic, version, sizes and checksum; any mismatch makes
// the record unusable (the caller then treats every extent as changed).
// Writing goes to a temporary file in the same folder, synced and renamed
// over the record, so a crash leaves the old record or the new one whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdisk {

struct ExtentDigest {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const ExtentDigest& o) const { return low == o.low && high == o.high; }
};

ExtentDigest DigestOf(const char* data, size_t length);

struct ChangeRecord {
  enum State : uint8_t { kUnallocated = 0, kUnknown = 1, kDigest = 2 };

  uint64_t extentSize = 0;
  uint64_t diskSize = 0;
  std::string diskKey;          // which disk of the VM the record is about
  std::vector<uint8_t> states;  // one per extent
  std::vector<ExtentDigest> digests;  // one per extent; zero unless kDigest
};

// At most this many bytes of disk key are stored.
constexpr size_t kMaxDiskKeyBytes = 4096;

enum class ReadResult { kOk, kMissing, kUnusable };
ReadResult ReadChangeRecord(const std::string& path, ChangeRecord* record, std::string* error);

bool WriteChangeRecord(const std::string& path, const ChangeRecord& record, std::string* error);

// True when `id` can name a record file: 1 to 200 of [A-Za-z0-9._-], not
// starting with a dot. Change ids come from outside and never pick a path.
bool IsUsableChangeId(const std::string& id);

}  // namespace vdisk
