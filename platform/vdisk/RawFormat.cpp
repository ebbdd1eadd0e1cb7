// Raw images: the disk is the file, byte for byte; the file system's holes
// are the unallocated parts.
#include <memory>

#include "platform/vdisk/ImageFile.h"
#include "platform/vdisk/ImageFormat.h"

namespace vdisk {
namespace {

// The image owns this through its state pointer, so the descriptor inside the ImageFile is closed
// when the Image is destroyed.
struct RawState : FormatState {
  ImageFile file;
};

// The cast is unchecked: it holds only for an image whose state RawOpen has set.
RawState* StateOf(Image* image) { return static_cast<RawState*>(image->state.get()); }

// The state is attached last, after its size has been copied, and a failed open returns before
// touching the image.
bool RawOpen(Image* image, const std::string& path, std::string* error) {
  auto state = std::make_unique<RawState>();
  if (!state->file.Open(image->root, path, error)) return false;
  image->formatName = "raw";
  image->size = state->file.size();
  image->files = {path};
  image->state = std::move(state);
  return true;
}

bool RawBlockStatus(Image* image, uint64_t offset, uint64_t max, uint64_t* length, BlockState* state,
                    std::string* error) {
  bool allocated = false;
  // A hole is reported as zeros, not as unallocated, so a raw layer answers for its whole range
  // and passes nothing down.
  if (!StateOf(image)->file.Status(offset, max, length, &allocated, error)) return false;
  *state = allocated ? BlockState::kData : BlockState::kZero;
  return true;
}

bool RawRead(Image* image, uint64_t offset, char* buffer, size_t length, std::string* error) {
  return StateOf(image)->file.ReadAt(offset, buffer, length, error);
}

}  // namespace

const ImageFormat kRawFormat = {"raw", RawOpen, RawBlockStatus, RawRead};

}  // namespace vdisk
