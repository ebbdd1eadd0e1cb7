// Which extents of a disk hold data, learnt from the format's block status
// (file system holes, grain tables) without reading any data.
//
// Kept as sorted runs of extent numbers, so its size and the cost of
// building and walking it follow the data the disk holds, not the size it
// claims: a disk of 2^53 bytes with no data is one status query and no run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vdisk/ImageFormat.h"

namespace vdisk {

// Number of extents of `extentSize` bytes in `diskSize` bytes (the last may be short).
uint64_t ExtentCount(uint64_t diskSize, uint64_t extentSize);

class AllocationMap {
 public:
  // Extent numbers count from 1.
  bool Has(uint64_t n) const;
  // The first extent >= n that holds data; 0 when there is none.
  uint64_t NextFrom(uint64_t n) const;
  // How many extents before `n` hold data (n's index among them).
  uint64_t Rank(uint64_t n) const;
  uint64_t count() const {
    return runs_.empty() ? 0 : runs_.back().before + runs_.back().last - runs_.back().first + 1;
  }

  // Marks [first, last]; runs are added in ascending order.
  void Add(uint64_t first, uint64_t last);
  void Clear() { runs_ = std::vector<Run>(); }

 private:
  struct Run {
    uint64_t first, last;  // inclusive
    uint64_t before;       // extents with data in earlier runs
  };
  // The first run whose last extent is >= n.
  std::vector<Run>::const_iterator RunFrom(uint64_t n) const;
  std::vector<Run> runs_;
};

// Fills `map`. Needs at most about two status queries per extent with data
// and one per run without, however large the disk claims to be.
[[nodiscard]] bool BuildAllocationMap(Image* image, uint64_t extentSize, AllocationMap* map, std::string* error);

}  // namespace vdisk
