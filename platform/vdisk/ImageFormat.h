// The block layer under the virtual disk reader: one table of operations per
// image format, each format in its own file (RawFormat.cpp, VmdkFormat.cpp).
//
// A format's open reads and validates every piece of metadata it will rely
// on (sizes, offsets, tables against the sizes of their files) and reads no
// disk data. The other operations work on the opened Image; every failure is
// false with a text that names the file and the offset.
//
// A delta disk is an Image with a backing Image (its parent, down to the
// base disk). A format answers for its own layer only: what it holds, what
// it says reads as zeros, and what it leaves to the layer below.
// Image::BlockStatus and Image::Read (ImageChain.cpp) resolve the chain.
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

// What one layer says about a range of the disk.
enum class BlockState {
  kData,         // the layer holds the bytes
  kZero,         // reads as zeros, whatever the layers below hold
  kUnallocated,  // the layer below answers (zeros without one)
};

struct ImageFormat {
  const char* name;
  // Opens the image at `path`; fills size, files, formatName and state.
  // Every file it opens must resolve inside image->root.
  bool (*open)(Image* image, const std::string& path, std::string* error);
  // What this layer holds at `offset` (< size), and for how many bytes from
  // there (1..max) that stays so.
  bool (*block_status)(Image* image, uint64_t offset, uint64_t max, uint64_t* length, BlockState* state,
                       std::string* error);
  // Reads [offset, offset + length) of this layer (within its size) into
  // `buffer`, zeros where it holds no data.
  bool (*pread)(Image* image, uint64_t offset, char* buffer, size_t length, std::string* error);
};

extern const ImageFormat kRawFormat;
extern const ImageFormat kVmdkFormat;

struct Image {
  const ImageFormat* format = nullptr;
  std::string root;                // every file of the image lies inside this folder
  std::string formatName;          // "raw", "vmdk-flat", "vmdk-sparse"
  uint64_t size = 0;               // bytes
  std::vector<std::string> files;  // every file the disk consists of, its parents' included
  std::unique_ptr<FormatState> state;
  std::unique_ptr<Image> backing;  // the parent of a delta disk; null for a base disk

  // Through the chain: whether any layer holds data at `offset` that is
  // not masked by a layer above it (a zeroed grain), and for how long.
  [[nodiscard]] bool BlockStatus(uint64_t offset, uint64_t max, uint64_t* length, bool* allocated, std::string* error);
  // Through the chain: every byte from the topmost layer that answers for it.
  [[nodiscard]] bool Read(uint64_t offset, char* buffer, size_t length, std::string* error);
  // The bottom of the chain (this image when it has no parent).
  const Image& Base() const { return backing ? backing->Base() : *this; }

 private:
  // This layer's state at `offset`, through the last run its format
  // answered for: a long run of a child left to its parents is walked once,
  // not once for every run of the parents inside it.
  [[nodiscard]] bool LayerStatus(uint64_t offset, uint64_t max, uint64_t* length, BlockState* layerState,
                                 std::string* error);
  uint64_t runStart_ = 0, runEnd_ = 0;
  BlockState runState_ = BlockState::kZero;
};

// Picks the format by name: a ".vmdk" (any case) is a VMDK descriptor or a
// monolithic sparse file; anything else is a raw image.
const ImageFormat* FormatForPath(const std::string& path);

// Opens `path` with the format FormatForPath picks. The image and every
// file it names must resolve inside the folder `root` (empty: the folder of
// `path`) and be regular files.
[[nodiscard]] bool OpenImage(const std::string& root, const std::string& path, Image* image, std::string* error);

}  // namespace vdisk
