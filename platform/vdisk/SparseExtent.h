// A hosted sparse VMDK extent: a header, a grain directory, grain tables and
// grains, all in one file.
//
// Open validates the header and the grain directory against the file's size
// and refuses what it cannot read (compressed grains and markers of the
// stream-optimized variant, a directory at the end of the file, grain
// tables beyond the file). Grain table entries are checked as they are
// used: a grain that lies beyond the file is an error naming the file, the
// grain and its offset. Grain tables are read on demand into a small cache,
// so memory does not grow with the disk beyond the grain directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vdisk/ImageFile.h"

namespace vdisk {

class SparseExtent {
 public:
  // True when `head` (at least 4 bytes) starts like a hosted sparse extent.
  static bool HasMagic(const char* head, size_t size);

  // Opens the extent at `path`.
  bool Open(const std::string& path, std::string* error);

  const std::string& path() const { return file_.path(); }
  uint64_t capacityBytes() const { return capacity_ * 512; }
  // The embedded descriptor ("" when there is none).
  const std::string& descriptor() const { return descriptor_; }

  // As the format operations: `offset` within capacityBytes().
  bool Status(uint64_t offset, uint64_t max, uint64_t* length, bool* allocated, std::string* error);
  bool Read(uint64_t offset, char* buffer, size_t length, std::string* error);

 private:
  enum : uint32_t { kUnallocated = 0, kZeroed = 1 };

  // The grain table entry of grain `grain`, checked against the file: 0
  // (no data), kZeroed (reads as zeros) or the grain's first sector.
  bool GrainSector(uint64_t grain, uint32_t* sector, std::string* error);
  bool LoadTable(uint64_t table, std::string* error);
  bool HasData(uint32_t sector) const { return sector > kZeroed || (sector == kZeroed && !zeroedGrains_); }

  ImageFile file_;
  uint64_t capacity_ = 0;    // sectors
  uint64_t grainSize_ = 0;   // sectors
  uint32_t tableEntries_ = 0;
  bool zeroedGrains_ = false;
  std::vector<uint32_t> directory_;
  std::string descriptor_;

  struct CachedTable {
    uint64_t table = UINT64_MAX;
    std::vector<uint32_t> entries;
  };
  static constexpr size_t kCachedTables = 64;
  std::vector<CachedTable> cache_;
};

}  // namespace vdisk
