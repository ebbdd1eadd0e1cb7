#include "platform/vdisk/AllocationMap.h"

namespace vdisk {

uint64_t ExtentCount(uint64_t diskSize, uint64_t extentSize) {
  return diskSize / extentSize + (diskSize % extentSize ? 1 : 0);
}

bool BuildAllocationMap(Image* image, uint64_t extentSize, std::vector<bool>* map, std::string* error) {
  const uint64_t size = image->size;
  map->assign(static_cast<size_t>(ExtentCount(size, extentSize)), false);
  uint64_t offset = 0;
  while (offset < size) {
    uint64_t length = 0;
    bool allocated = false;
    if (!image->BlockStatus(offset, size - offset, &length, &allocated, error)) return false;
    if (length == 0 || length > size - offset) {
      *error = "block status of [" + image->files.front() + "] at offset " + std::to_string(offset) +
               " returned a length of " + std::to_string(length);
      return false;
    }
    if (allocated) {
      for (uint64_t e = offset / extentSize; e <= (offset + length - 1) / extentSize; ++e) (*map)[e] = true;
    }
    offset += length;
    // The rest of an extent already known to hold data need not be asked about.
    if (offset < size && (*map)[offset / extentSize]) offset = (offset / extentSize + 1) * extentSize;
  }
  return true;
}

}  // namespace vdisk
