// Where an extent item "\<vm>\<disk>\Extent<N>" lies on its disk. The disk's
// size and extent size come from its container item "\<vm>\<disk>" or,
// in the stream of a request for one named extent (the unit a stopped copy
// restarts from), which carries no container, from the disk's information
// record. Shared by verify and restore, so both accept the same extents.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/stream/Records.h"

namespace dmhost {

struct DiskGeometry {
  uint64_t size = 0;
  uint64_t extentSize = 0;
};

// The byte offset of extent `number` (from 1) of `size` bytes in *offset;
// false with the reason when it does not fit: an extent size of 0, an
// extent larger than the extent size, or one that ends past the disk. All
// arithmetic is checked.
[[nodiscard]] bool PlaceExtent(const DiskGeometry& disk, uint64_t number, uint64_t size, uint64_t* offset,
                               std::string* why);

// The disks that information records described, by VM and disk name.
class DiskInfoTable {
 public:
  // Keeps disks (kind 3); a later record of the same disk replaces it.
  void Add(const vsstream::DiskInfo& info);
  // Null when no record described the disk.
  const DiskGeometry* Find(const std::string& vm, const std::string& disk) const;

 private:
  std::map<std::string, DiskGeometry> disks_;
};

}  // namespace dmhost
