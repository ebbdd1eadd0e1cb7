// A virtual disk as the volume code's byte source: the platform's block
// layer (platform/vdisk: raw images, flat, split and sparse VMDKs) behind
// ByteSource, so partitions and file systems are read out of the same disks
// the extent reader copies, unallocated grains reading as zeros.
#pragma once

#include <memory>
#include <string>

#include "platform/vdisk/ImageFormat.h"
#include "platform/volumes/ByteSource.h"

namespace volumes {

class ImageByteSource : public ByteSource {
 public:
  // Opens the disk at `path` (a ".vmdk" descriptor or sparse file, otherwise
  // a raw image); null with `error` saying what and where when it cannot.
  // The disk and every file it names must lie inside the folder `root`
  // (empty: the disk's own folder) and be regular files.
  static std::unique_ptr<ImageByteSource> Open(const std::string& root, const std::string& path, std::string* error);

  uint64_t Size() const override { return image_.size; }
  bool Read(uint64_t offset, void* buffer, size_t length, std::string* error) override;
  std::string Name() const override { return path_; }
  // The disk as the block layer has it (allocation questions).
  vdisk::Image* image() { return &image_; }

 private:
  ImageByteSource() = default;
  vdisk::Image image_;
  std::string path_;
};

}  // namespace volumes
