// Reading a delta disk through its chain: a layer's data wins, a layer's
// zeros mask everything below, and what a layer leaves unallocated is
// asked of its parent, down to the base disk. A parent shorter than its
// child reads as zeros beyond its end.
#include <algorithm>
#include <cstring>

#include "platform/vdisk/ImageFormat.h"

namespace vdisk {

bool Image::LayerStatus(uint64_t offset, uint64_t max, uint64_t* length, BlockState* layerState, std::string* error) {
  if (offset < runStart_ || offset >= runEnd_) {
    uint64_t run = 0;
    if (!format->block_status(this, offset, max, &run, layerState, error)) return false;
    runStart_ = offset;
    runEnd_ = offset + run;
    runState_ = *layerState;
  }
  *layerState = runState_;
  *length = std::min(max, runEnd_ - offset);
  return true;
}

bool Image::BlockStatus(uint64_t offset, uint64_t max, uint64_t* length, bool* allocated, std::string* error) {
  BlockState here = BlockState::kZero;
  if (!backing) {
    if (!format->block_status(this, offset, max, length, &here, error)) return false;
    *allocated = here == BlockState::kData;
    return true;
  }
  if (!LayerStatus(offset, max, length, &here, error)) return false;
  if (here == BlockState::kUnallocated && backing && offset < backing->size) {
    return backing->BlockStatus(offset, std::min(*length, backing->size - offset), length, allocated, error);
  }
  *allocated = here == BlockState::kData;
  return true;
}

bool Image::Read(uint64_t offset, char* buffer, size_t length, std::string* error) {
  if (!backing) return format->pread(this, offset, buffer, length, error);
  size_t done = 0;
  while (done < length) {
    const uint64_t at = offset + done;
    uint64_t run = 0;
    BlockState here = BlockState::kZero;
    if (!LayerStatus(at, length - done, &run, &here, error)) return false;
    if (run == 0) {
      *error = "block status of [" + files.front() + "] at offset " + std::to_string(at) + " returned no length";
      return false;
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(run, length - done));
    bool ok = true;
    if (here != BlockState::kUnallocated) {
      ok = format->pread(this, at, buffer + done, piece, error);
    } else if (at >= backing->size) {
      std::memset(buffer + done, 0, piece);
    } else {
      const size_t inParent = static_cast<size_t>(std::min<uint64_t>(piece, backing->size - at));
      ok = backing->Read(at, buffer + done, inParent, error);
      std::memset(buffer + done + inParent, 0, piece - inParent);
    }
    if (!ok) return false;
    done += piece;
  }
  return true;
}

}  // namespace vdisk
