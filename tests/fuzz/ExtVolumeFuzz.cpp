// The input is a volume holding an ext2/3/4 file system, opened read-only
// through our I/O manager and walked a little as the file-level reader
// would (VolumeWalk.h).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "VolumeWalk.h"
#include "platform/volumes/Ext2FileSystem.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vsfuzz::QuietVolumeLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volumes::MemoryByteSource volume(std::vector<uint8_t>(data, data + size), "fuzz.img");
  std::string error;
  std::unique_ptr<volumes::Ext2FileSystem> fs = volumes::Ext2FileSystem::Open(&volume, &error);
  if (!fs) {
    if (error.empty()) std::abort();
    return 0;
  }
  vsfuzz::WalkVolume(fs.get());
  return 0;
}
