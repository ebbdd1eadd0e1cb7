// Which extents of a disk hold data: one bit per extent, learnt from the
// format's block status (file system holes, grain tables) without reading
// any data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vdisk/ImageFormat.h"

namespace vdisk {

// Number of extents of `extentSize` bytes in `diskSize` bytes (the last may be short).
uint64_t ExtentCount(uint64_t diskSize, uint64_t extentSize);

// Sets (*map)[i] when extent i + 1 holds any data. Needs at most about two
// status queries per extent however fragmented the image is.
bool BuildAllocationMap(Image* image, uint64_t extentSize, std::vector<bool>* map, std::string* error);

}  // namespace vdisk
