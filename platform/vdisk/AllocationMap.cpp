/*
 * Builds and searches the sorted runs of extents that hold data. BuildAllocationMap goes through
 * the image's block status from offset 0 upwards and calls Add, which relies on that order; the
 * lookups all start with the binary search in RunFrom.
 */
#include "platform/vdisk/AllocationMap.h"

#include <algorithm>

namespace vdisk {

// Adding the remainder test avoids the overflow that rounding up by addition could cause.
// `extentSize` must not be 0.
uint64_t ExtentCount(uint64_t diskSize, uint64_t extentSize) {
  return diskSize / extentSize + (diskSize % extentSize ? 1 : 0);
}

std::vector<AllocationMap::Run>::const_iterator AllocationMap::RunFrom(uint64_t n) const {
  return std::lower_bound(runs_.begin(), runs_.end(), n, [](const Run& r, uint64_t v) { return r.last < v; });
}

bool AllocationMap::Has(uint64_t n) const {
  auto it = RunFrom(n);
  return it != runs_.end() && it->first <= n;
}

uint64_t AllocationMap::NextFrom(uint64_t n) const {
  auto it = RunFrom(n);
  if (it == runs_.end()) return 0;
  return std::max(n, it->first);
}

// With runs 2-4 and 8-9, Rank(9) is 3 + 1 = 4, and Rank(6) is 3.
uint64_t AllocationMap::Rank(uint64_t n) const {
  auto it = RunFrom(n);
  if (it == runs_.end()) return count();
  return it->before + (n > it->first ? n - it->first : 0);
}

// A range that touches or overlaps the last run extends it: 5-6 after 2-4 gives 2-6.
void AllocationMap::Add(uint64_t first, uint64_t last) {
  if (!runs_.empty() && first <= runs_.back().last + 1) {
    runs_.back().last = std::max(runs_.back().last, last);
    return;
  }
  runs_.push_back(Run{first, last, count()});
}

bool BuildAllocationMap(Image* image, uint64_t extentSize, AllocationMap* map, std::string* error) {
  const uint64_t size = image->size;
  map->Clear();
  uint64_t offset = 0;
  while (offset < size) {
    uint64_t length = 0;
    bool allocated = false;
    if (!image->BlockStatus(offset, size - offset, &length, &allocated, error)) return false;
    // A length of 0 would keep the loop from ever ending.
    if (length == 0 || length > size - offset) {
      *error = "block status of [" + image->files.front() + "] at offset " + std::to_string(offset) +
               " returned a length of " + std::to_string(length);
      return false;
    }
    // With extents of 4096 bytes, offset 4096 and length 8192 mark extents 2 to 3.
    if (allocated) map->Add(offset / extentSize + 1, (offset + length - 1) / extentSize + 1);
    offset += length;
    // The rest of an extent already known to hold data need not be asked about.
    if (offset < size && map->Has(offset / extentSize + 1)) offset = (offset / extentSize + 1) * extentSize;
  }
  return true;
}

}  // namespace vdisk
