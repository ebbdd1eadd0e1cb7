/*
 * Opens a disk through the block layer and serves bounded reads from it; Open must succeed before
 * any Read, since the constructor is private and leaves the image unopened.
 */
#include "platform/volumes/ImageByteSource.h"

namespace volumes {

std::unique_ptr<ImageByteSource> ImageByteSource::Open(const std::string& root, const std::string& path,
                                                       std::string* error) {
  std::unique_ptr<ImageByteSource> source(new ImageByteSource());
  if (!vdisk::OpenImage(root, path, &source->image_, error)) return nullptr;
  source->path_ = path;
  return source;
}

bool ImageByteSource::Read(uint64_t offset, void* buffer, size_t length, std::string* error) {
  if (!RangeInside(offset, length, image_.size)) {
    *error = path_ + ": " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
             " lie beyond the disk's end (" + std::to_string(image_.size) + " bytes)";
    return false;
  }
  // An empty read ends here without touching the image, but its offset has already been checked.
  if (length == 0) return true;
  return image_.Read(offset, static_cast<char*>(buffer), length, error);
}

}  // namespace volumes
