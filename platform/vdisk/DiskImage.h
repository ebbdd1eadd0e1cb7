// What a disk image consists of, for the VM information service: its size,
// its format and every file it is made of.
//
// ProbeImage opens the image (a ".vmdk" descriptor, text or a sparse file
// with an embedded descriptor, and for a delta disk every parent down to its
// base; anything else a raw image), validates its
// metadata (a descriptor naming a missing or escaping extent file is an
// error) and reads no disk data. Every file of the image must resolve
// inside the folder `root` (empty: the folder of `path`) and be a regular
// file; anything else (a link out, a FIFO, a device) is refused. On failure it returns false with `error`
// saying what is wrong and where; `info` is then unspecified.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdisk {

struct ImageInfo {
  uint64_t size = 0;
  std::string format;              // "raw", "vmdk-flat", "vmdk-sparse"
  std::vector<std::string> files;  // every file the disk consists of, its parents' included
  // The path of each layer's descriptor (or image file), from the disk
  // itself down to the base of its chain: one entry for a disk without parent.
  std::vector<std::string> chain;
};

[[nodiscard]] bool ProbeImage(std::string const& root, std::string const& path, ImageInfo* info, std::string* error);

}  // namespace vdisk
