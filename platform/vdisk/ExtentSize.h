// The one rule for the size of a disk's extents, the unit a copy sends and a
// restart names: the VirtualDisk setting nExtentSize and `dmhost copy
// --extent-size` both accept exactly these sizes.
#pragma once

#include <cstdint>

namespace vdisk {

constexpr uint64_t kExtentSizeStep = 4096;
constexpr uint64_t kMinExtentSize = kExtentSizeStep;
constexpr uint64_t kMaxExtentSize = uint64_t(64) << 20;
constexpr uint64_t kDefaultExtentSize = uint64_t(1) << 20;

// What a refused size is told: "it must be " or "--extent-size must be "
// followed by this.
constexpr char kExtentSizeRule[] = "a multiple of 4096 from 4096 to 67108864";

constexpr bool ValidExtentSize(uint64_t size) {
  return size >= kMinExtentSize && size <= kMaxExtentSize && size % kExtentSizeStep == 0;
}

}  // namespace vdisk
