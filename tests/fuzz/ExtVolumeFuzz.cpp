// The input is a volume holding an ext2/3/4 file system, opened read-only
// through our I/O manager and walked a little as the file-level reader
// would (VolumeWalk.h). The block bitmaps are loaded too, as a volume copy
// that leaves out free blocks loads them, and their runs walked from the
// volume's start.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "VolumeWalk.h"
#include "platform/volumes/Ext2FileSystem.h"
#include "platform/volumes/Ext2UsedBlocks.h"

namespace {

constexpr int kMaxRuns = 4096;

void WalkUsedBlocks(volumes::ByteSource* volume) {
  std::string error;
  std::unique_ptr<volumes::Ext2UsedBlocks> used = volumes::Ext2UsedBlocks::Open(volume, &error);
  if (!used) {
    if (error.empty()) std::abort();
    return;
  }
  uint64_t offset = 0;
  for (int i = 0; i < kMaxRuns && offset < volume->Size(); ++i) {
    uint64_t length = 0;
    bool inUse = false;
    const uint64_t max = volume->Size() - offset;
    used->Run(offset, max, &length, &inUse);
    if (length == 0 || length > max) std::abort();
    offset += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vsfuzz::QuietVolumeLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volumes::MemoryByteSource volume(std::vector<uint8_t>(data, data + size), "fuzz.img");
  WalkUsedBlocks(&volume);
  std::string error;
  std::unique_ptr<volumes::Ext2FileSystem> fs = volumes::Ext2FileSystem::Open(&volume, &error);
  if (!fs) {
    if (error.empty()) std::abort();
    return 0;
  }
  vsfuzz::WalkVolume(fs.get());
  return 0;
}
