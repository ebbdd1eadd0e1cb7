// The block layer under the virtual disk reader: one table of operations per
// image format, each format in its own file (RawFormat.cpp, VmdkFormat.cpp).
//
// A format's open reads and validates every piece of metadata it will rely
// on (sizes, offsets, tables against the sizes of their files) and reads no
// disk data. The other operations work on the opened Image; every failure is
// false with a text that names the file and the offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vdisk {

// A format's private state of one opened image.
class FormatState {
 public:
  virtual ~FormatState() = default;
};

struct Image;

struct ImageFormat {
  const char* name;
  // Opens the image at `path`; fills size, files, formatName and state.
  // Every file it opens must resolve inside image->root.
  bool (*open)(Image* image, const std::string& path, std::string* error);
  // Whether the disk holds data at `offset` (< size), and for how many bytes
  // from there (1..max) that stays so. "No data" reads as zeros.
  bool (*block_status)(Image* image, uint64_t offset, uint64_t max, uint64_t* length, bool* allocated,
                       std::string* error);
  // Reads [offset, offset + length) of the disk (within its size) into
  // `buffer`, zeros where there is no data.
  bool (*pread)(Image* image, uint64_t offset, char* buffer, size_t length, std::string* error);
};

extern const ImageFormat kRawFormat;
extern const ImageFormat kVmdkFormat;

struct Image {
  const ImageFormat* format = nullptr;
  std::string root;                // every file of the image lies inside this folder
  std::string formatName;          // "raw", "vmdk-flat", "vmdk-sparse"
  uint64_t size = 0;               // bytes
  std::vector<std::string> files;  // every file the disk consists of
  std::unique_ptr<FormatState> state;

  bool BlockStatus(uint64_t offset, uint64_t max, uint64_t* length, bool* allocated, std::string* error) {
    return format->block_status(this, offset, max, length, allocated, error);
  }
  bool Read(uint64_t offset, char* buffer, size_t length, std::string* error) {
    return format->pread(this, offset, buffer, length, error);
  }
};

// Picks the format by name: a ".vmdk" (any case) is a VMDK descriptor or a
// monolithic sparse file; anything else is a raw image.
const ImageFormat* FormatForPath(const std::string& path);

// Opens `path` with the format FormatForPath picks. The image and every
// file it names must resolve inside the folder `root` (empty: the folder of
// `path`) and be regular files.
bool OpenImage(const std::string& root, const std::string& path, Image* image, std::string* error);

}  // namespace vdisk
