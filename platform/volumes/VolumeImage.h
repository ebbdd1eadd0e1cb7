// A guest volume inside a virtual disk as a disk image of its own: the byte
// range of partition N of the disk at "<disk path>#p<N>" (VolumePath.h),
// with the disk's allocation inside that range, so the virtual disk block
// reader copies a volume exactly as it copies a disk. An LVM2 logical
// volume ("<vmx>#lv/<vg>/<lv>", LogicalVolumes.h) is its bytes through its
// segments, all counted as data.
//
// With `usedBlocksOnly`, a volume holding ext2, ext3 or ext4 also reports
// its free blocks (its block bitmaps) as holding no data, and reads them as
// zeros: a copy leaves them out. When the bitmaps cannot be trusted (see
// Ext2UsedBlocks.h) or the volume holds another file system, every
// allocated range is kept and `notice` says why.
#pragma once

#include <string>

#include "platform/vdisk/ImageFormat.h"

namespace volumes {

struct VolumeImageInfo {
  std::string diskPath;
  int index = 0;                // -1 for a logical volume (diskPath: its VM's .vmx)
  uint64_t start = 0;           // the partition's first byte on the disk
  std::string fileSystem;       // FsKindName of what the volume holds
  bool usedBlocksOnly = false;  // free blocks are left out
  uint64_t usedBytes = 0;       // with usedBlocksOnly: bytes in used blocks
  std::string notice;           // why free blocks are kept although asked to leave them out
};

// True when `path` is a volume path ("<disk>#p<N>" with nothing below it).
bool IsVolumeImagePath(const std::string& path);

// Opens the volume at `path`; the disk and every file it names must lie
// inside `root` (empty: the disk's folder) and be regular files. False with
// `error` when the path is no volume path, the disk cannot be opened, its
// partition table is damaged or has no partition N.
[[nodiscard]] bool OpenVolumeImage(const std::string& root, const std::string& path, bool usedBlocksOnly,
                                   vdisk::Image* image, VolumeImageInfo* info, std::string* error);

}  // namespace volumes
