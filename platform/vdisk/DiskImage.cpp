/*
 * Picks an image format from the file name, opens the image through that format's function table,
 * and copies size, format name, file list and layer paths into the caller's struct.
 */
#include "platform/vdisk/DiskImage.h"

#include <strings.h>

#include "platform/vdisk/ImageFormat.h"

namespace vdisk {

const ImageFormat* FormatForPath(const std::string& path) {
  static const char kSuffix[] = ".vmdk";
  const size_t n = sizeof(kSuffix) - 1;
  // The match ignores case, so "a.VMDK" counts, but a path that is just ".vmdk" is raw.
  if (path.size() > n && strcasecmp(path.c_str() + path.size() - n, kSuffix) == 0) return &kVmdkFormat;
  return &kRawFormat;
}

bool OpenImage(const std::string& root, const std::string& path, Image* image, std::string* error) {
  *image = Image();
  if (!root.empty()) {
    image->root = root;
  } else {
    const size_t slash = path.rfind('/');
    // "/a.vmdk" gives "/", because substr(0, 0) would leave the root empty.
    image->root = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  image->format = FormatForPath(path);
  if (!image->format->open(image, path, error)) {
    image->state.reset();
    return false;
  }
  return true;
}

bool ProbeImage(std::string const& root, std::string const& path, ImageInfo* info, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!info) {
    *error = "no image info to fill";
    return false;
  }
  Image image;
  if (!OpenImage(root, path, &image, error)) return false;
  info->size = image.size;
  info->format = image.formatName;
  info->files = image.files;
  info->chain.clear();
  // Follows the backing pointers from the disk to its base, which has none.
  for (const Image* layer = &image; layer != nullptr; layer = layer->backing.get()) {
    info->chain.push_back(layer->files.empty() ? std::string() : layer->files.front());
  }
  return true;
}

}  // namespace vdisk
