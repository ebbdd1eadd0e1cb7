// The input is a volume holding an NTFS file system, opened read-only
// through libntfs-3g on our device (NtfsDevice.h), and walked a little as the
// file-level reader would (VolumeWalk.h). An NTFS file system is 2 MiB at
// the least and nearly all zeros, so the input is sparse: records of a
// 4-byte little-endian sector number and that sector's 512 bytes, placed
// into a 4 MiB volume of zeros (a record for a sector beyond it is ignored,
// a short last record too).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VolumeWalk.h"
#include "platform/volumes/NtfsFileSystem.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kVolumeSize = 4u << 20;

std::vector<uint8_t> VolumeOf(const uint8_t* data, size_t size) {
  std::vector<uint8_t> volume(kVolumeSize, 0);
  for (size_t at = 0; at + 4 + kSector <= size; at += 4 + kSector) {
    const uint32_t sector = static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
                            static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    if (sector < kVolumeSize / kSector) std::memcpy(&volume[sector * kSector], data + at + 4, kSector);
  }
  return volume;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vsfuzz::QuietVolumeLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volumes::MemoryByteSource volume(VolumeOf(data, size), "fuzz.img");
  std::string error;
  std::unique_ptr<volumes::NtfsFileSystem> fs = volumes::NtfsFileSystem::Open(&volume, &error);
  if (!fs) {
    if (error.empty()) std::abort();
    return 0;
  }
  vsfuzz::WalkVolume(fs.get());
  return 0;
}
