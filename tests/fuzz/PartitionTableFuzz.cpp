// The input is a whole disk: its partition table is read and every
// partition's start probed for a file system, as the VM information service
// does for each disk of a VM. What comes back must hold together: a failure
// has a text and no volumes, and every partition lies inside the disk,
// numbered in order, without overlapping another.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/volumes/Volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volumes::MemoryByteSource disk(std::vector<uint8_t>(data, data + size), "fuzz.img");
  volumes::DiskVolumes found;
  std::string error;
  if (!volumes::FindVolumes(&disk, &found, &error)) {
    if (error.empty() || !found.volumes.empty()) std::abort();
    return 0;
  }
  if (found.volumes.size() > volumes::kMaxPartitions) std::abort();
  std::vector<volumes::Partition> byStart;
  int previousIndex = -1;
  for (const volumes::Volume& v : found.volumes) {
    const volumes::Partition& p = v.partition;
    if (!volumes::RangeInside(p.start, p.length, size) || p.index <= previousIndex) std::abort();
    previousIndex = p.index;
    if (volumes::IsExtKind(v.fileSystem.kind) && v.fileSystem.blockSize < 1024) std::abort();
    byStart.push_back(p);
  }
  std::sort(byStart.begin(), byStart.end(),
            [](const volumes::Partition& a, const volumes::Partition& b) { return a.start < b.start; });
  for (size_t i = 1; i < byStart.size(); ++i) {
    if (byStart[i].start < byStart[i - 1].start + byStart[i - 1].length) std::abort();
  }
  return 0;
}
