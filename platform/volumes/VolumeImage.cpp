/*
 * Presents one partition or logical volume as a vdisk::Image whose offset 0 is the volume's first
 * byte. OpenVolumeImage finds the volume, fills a VolumeState with the byte sources it reads
 * through and gives that state to the image. From then on the callbacks in kVolumeFormat take what
 * they need from the state. VolumeBlockStatus and VolumeRead consult the same used-block bitmaps,
 * so a range reported as zero also reads as zeros.
 */
#include "platform/volumes/VolumeImage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/volumes/Ext2UsedBlocks.h"
#include "platform/volumes/ImageByteSource.h"
#include "platform/volumes/LogicalVolumes.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace volumes {

namespace {

// The disk, the partition's window on it and, with free blocks left out,
// the file system's bitmaps; released in the reverse order. A logical
// volume has the VM's disks and the LV's mapping instead of the disk and
// the window.
class VolumeState : public vdisk::FormatState {
 public:
  // The order of these members matters: range reads through disk, lv is opened from lvm, and used
  // is opened on bytes(), so a member has to stay below the ones it depends on.
  std::unique_ptr<ImageByteSource> disk;
  std::unique_ptr<RangeByteSource> range;
  std::unique_ptr<VmLogicalVolumes> lvm;
  std::unique_ptr<ByteSource> lv;
  std::unique_ptr<Ext2UsedBlocks> used;
  ByteSource* bytes() { return lv ? lv.get() : range.get(); }
};

// The cast holds because kVolumeFormat, which leads to the callbacks, is set on an image together
// with a VolumeState.
VolumeState* StateOf(vdisk::Image* image) { return static_cast<VolumeState*>(image->state.get()); }

// This signature has no room for the free-block choice or the VolumeImageInfo that OpenVolumeImage
// takes, so opening through the format table is refused.
bool OpenRefused(vdisk::Image*, const std::string& path, std::string* error) {
  *error = path + ": a volume is opened with OpenVolumeImage";
  return false;
}

// Answers for one run that starts at `offset` and is at most `max` long; the bitmaps are asked
// first, then the logical volume or the disk.
bool VolumeBlockStatus(vdisk::Image* image, uint64_t offset, uint64_t max, uint64_t* length, vdisk::BlockState* state,
                       std::string* error) {
  VolumeState* s = StateOf(image);
  uint64_t want = max;
  if (s->used) {
    bool used = true;
    // Run cuts `want` down to the blocks that share one state, so an answer does not mix used and
    // free blocks. With 4096-byte blocks, the first used and the second free, a query at 0 for
    // 65536 bytes goes on with 4096.
    s->used->Run(offset, want, &want, &used);
    if (!used) {
      *length = want;
      *state = vdisk::BlockState::kZero;
      return true;
    }
  }
  // `offset` must not lie beyond the volume's end, since the unsigned subtraction would wrap.
  if (s->lv) {
    // An LV's extents may lie on several disks; all of them count as data.
    *length = std::min(want, s->lv->Size() - offset);
    *state = vdisk::BlockState::kData;
    return true;
  }
  bool allocated = false;
  vdisk::Image* disk = s->disk->image();
  // The disk counts from its own start: in a partition that begins at 1048576, volume offset 4096
  // is asked for as 1052672. A hole in the disk is reported as kUnallocated, which stays distinct
  // from the kZero of a free block.
  if (!disk->BlockStatus(s->range->start() + offset, want, length, &allocated, error)) return false;
  *state = allocated ? vdisk::BlockState::kData : vdisk::BlockState::kUnallocated;
  return true;
}

bool VolumeRead(vdisk::Image* image, uint64_t offset, char* buffer, size_t length, std::string* error) {
  VolumeState* s = StateOf(image);
  if (!s->bytes()->Read(offset, buffer, length, error)) return false;
  if (!s->used) return true;
  // Free blocks read as the zeros their status promises.
  for (size_t done = 0; done < length;) {
    // Each pass handles one run. For 12288 bytes whose first 4096 are used, the first pass keeps
    // 4096 and the second clears 8192. The loop relies on Run giving at least one byte and no more
    // than the length asked for.
    uint64_t run = 0;
    bool used = true;
    s->used->Run(offset + done, length - done, &run, &used);
    if (!used) std::memset(buffer + done, 0, static_cast<size_t>(run));
    done += static_cast<size_t>(run);
  }
  return true;
}

// Images keep a pointer to this table, so it has static lifetime.
const vdisk::ImageFormat kVolumeFormat = {"volume", OpenRefused, VolumeBlockStatus, VolumeRead};

// With `usedBlocksOnly`, the used blocks of an ext volume; any other kind
// is copied whole, and `info` says so.
void LeaveOutFreeBlocks(const std::string& path, FsKind kind, bool usedBlocksOnly, VolumeState* state,
                        VolumeImageInfo* info) {
  if (usedBlocksOnly) {
    if (IsExtKind(kind)) {
      std::string why;
      // bytes() must already have its source, so callers set range or lv first. A failed open is
      // no error: `used` stays null and the volume is copied with its free blocks.
      state->used = Ext2UsedBlocks::Open(state->bytes(), &why);
      if (state->used) {
        info->usedBlocksOnly = true;
        info->usedBytes = state->used->usedBytes();
      } else {
        info->notice = why + ": every allocated block is copied";
      }
    } else {
      info->notice = path + ": holds " + info->fileSystem +
                     ", whose free blocks this platform cannot tell: every allocated block is copied";
    }
  }
}

// Owns `state` until the end: an early return destroys it, and `image` stays empty because its
// fields are filled after the last check.
bool OpenLogicalVolumeImage(const std::string& path, const VolumePathParts& parts, bool usedBlocksOnly,
                            std::unique_ptr<VolumeState> state, vdisk::Image* image, VolumeImageInfo* info,
                            std::string* error) {
  state->lvm = OpenVmLogicalVolumes(parts.diskPath, error);
  if (!state->lvm) return false;
  // SplitVolumePath joins the two names with a slash, so "vg0/root" gives the group "vg0" and the
  // volume "root".
  const size_t slash = parts.logicalVolume.find('/');
  state->lv = state->lvm->Open(parts.logicalVolume.substr(0, slash), parts.logicalVolume.substr(slash + 1), error);
  if (!state->lv) {
    *error = path + ": " + *error;
    return false;
  }
  FileSystemInfo fs;
  // A failed probe ends the open here, whereas FindVolumes turns one on a partition into a notice.
  if (!ProbeFileSystem(state->lv.get(), &fs, error)) return false;
  info->diskPath = parts.diskPath;
  info->index = -1;
  info->fileSystem = FsKindName(fs.kind);
  LeaveOutFreeBlocks(path, fs.kind, usedBlocksOnly, state.get(), info);
  image->format = &kVolumeFormat;
  image->formatName = "logical volume";
  image->size = state->lv->Size();
  image->files.push_back(path);
  image->state = std::move(state);
  return true;
}

}  // namespace

bool IsVolumeImagePath(const std::string& path) {
  VolumePathParts parts;
  return SplitVolumePath(path, &parts) && parts.inner.empty();
}

bool OpenVolumeImage(const std::string& root, const std::string& path, bool usedBlocksOnly, vdisk::Image* image,
                     VolumeImageInfo* info, std::string* error) {
  *image = vdisk::Image();
  *info = VolumeImageInfo();
  VolumePathParts parts;
  if (!SplitVolumePath(path, &parts) || !parts.inner.empty()) {
    *error = path + ": not a volume of a disk (<disk path>#p<N>)";
    return false;
  }
  std::unique_ptr<VolumeState> state(new VolumeState());
  if (!parts.logicalVolume.empty())
    return OpenLogicalVolumeImage(path, parts, usedBlocksOnly, std::move(state), image, info, error);
  state->disk = ImageByteSource::Open(root, parts.diskPath, error);
  if (!state->disk) return false;
  DiskVolumes found;
  if (!FindVolumes(state->disk.get(), &found, error)) {
    *error = parts.diskPath + ": " + *error;
    return false;
  }
  const Volume* volume = nullptr;
  for (const Volume& v : found.volumes) {
    // Matched by index, not by position: an MBR disk may hold partitions 1, 5 and 6. The pointer
    // refers into `found`, which must outlive its use below.
    if (v.partition.index == parts.index) volume = &v;
  }
  if (!volume) {
    *error = path + ": the disk has no partition " + std::to_string(parts.index);
    return false;
  }
  state->range =
      std::make_unique<RangeByteSource>(state->disk.get(), volume->partition.start, volume->partition.length, path);
  info->diskPath = parts.diskPath;
  info->index = parts.index;
  info->start = volume->partition.start;
  info->fileSystem = FsKindName(volume->fileSystem.kind);
  LeaveOutFreeBlocks(path, volume->fileSystem.kind, usedBlocksOnly, state.get(), info);
  image->format = &kVolumeFormat;
  image->root = root;
  image->formatName = "volume of " + state->disk->image()->formatName;
  image->size = state->range->Size();
  image->files.push_back(path);
  for (const std::string& f : state->disk->image()->files) image->files.push_back(f);
  // Moved last, because the size, format name and file list above are still read through `state`.
  image->state = std::move(state);
  return true;
}

}  // namespace volumes
