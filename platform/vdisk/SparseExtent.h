// A hosted sparse VMDK extent: a header, a grain directory, grain tables and
// grains, all in one file.
//
// Open validates the header and the grain directory against the file's size
// and refuses what it cannot read (compressed grains and markers of the
// stream-optimized variant, a directory at the end of the file, grain
// tables beyond the file). Grain table entries are checked as they are
// used: a grain that lies beyond the file is an error naming the file, the
// grain and its offset. Grain tables are read on demand into a cache of a
// fixed number of tables that all sparse extents of one image share, so
// memory does not grow with the disk or the number of extent files beyond
// the grain directories, which an image may hold at most
// kMaxGrainDirectoryEntries of (larger images are refused).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vdisk/ImageFile.h"

namespace vdisk {

// Grain directory entries (4 bytes each, one per grain table) one image may
// hold over all its distinct sparse extent files: 16 MiB, enough for 128 TiB
// of 64 KiB grains.
constexpr uint64_t kMaxGrainDirectoryEntries = uint64_t{1} << 22;

// Recently used grain tables of the sparse extents of one image; must
// outlive them.
class GrainTableCache {
 public:
  struct Slot {
    const void* owner = nullptr;
    uint64_t table = UINT64_MAX;
    std::vector<uint32_t> entries;
  };
  static constexpr size_t kSlots = 64;
  Slot& SlotFor(const void* owner, uint64_t table) {
    return slots_[static_cast<size_t>((reinterpret_cast<uintptr_t>(owner) / 64 + table) % kSlots)];
  }

 private:
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

class SparseExtent {
 public:
  // True when `head` (at least 4 bytes) starts like a hosted sparse extent.
  static bool HasMagic(const char* head, size_t size);

  // Opens the extent in `file`. `directoryBudget` is the number of grain
  // directory entries the image may still hold; this extent's are taken
  // from it, and an extent needing more is refused.
  bool Open(std::shared_ptr<ImageFile> file, GrainTableCache* cache, uint64_t* directoryBudget, std::string* error);

  const std::string& path() const { return file_->path(); }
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
  const std::vector<uint32_t>* LoadTable(uint64_t table, std::string* error);
  bool HasData(uint32_t sector) const { return sector > kZeroed || (sector == kZeroed && !zeroedGrains_); }

  std::shared_ptr<ImageFile> file_;
  GrainTableCache* cache_ = nullptr;
  uint64_t capacity_ = 0;    // sectors
  uint64_t grainSize_ = 0;   // sectors
  uint32_t tableEntries_ = 0;
  bool zeroedGrains_ = false;
  std::vector<uint32_t> directory_;
  std::string descriptor_;
};

}  // namespace vdisk
