// The input is the start of an LVM2 physical volume (placed at the start of
// 1 MiB of zeros, where the label, the metadata area and its text lie) and,
// at once, a volume group's metadata text. Whatever the PV reader accepts
// must hold together: every LV it lists opens or is refused with a text,
// and each LV's bytes are read at the edges of its segments, inside its
// size, without a read outside the PV being taken for data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/volumes/LvmVolumeSource.h"

namespace {

void CheckGroup(const volumes::LvmVolumeGroup& group, volumes::ByteSource* pv) {
  volumes::LvmFoundGroup found;
  found.group = group;
  found.pvSources.assign(group.pvs.size(), pv);
  for (const volumes::LvmLogicalVolume& lv : group.lvs) {
    if (lv.refusal.empty() == lv.segments.empty()) std::abort();
    std::string error;
    std::unique_ptr<volumes::ByteSource> source = volumes::OpenLvmLogicalVolume(found, lv, lv.name, &error);
    if (!source) {
      if (error.empty()) std::abort();
      continue;
    }
    if (source->Size() != lv.size) std::abort();
    for (const volumes::LvmSegment& seg : lv.segments) {
      const uint64_t start = seg.startExtent * group.extentBytes;
      const uint64_t end = start + seg.extentCount * group.extentBytes;
      uint8_t bytes[64];
      for (uint64_t at : {start, end - sizeof bytes}) {
        if (!source->Read(at, bytes, sizeof bytes, &error) && error.empty()) std::abort();
      }
    }
    uint8_t one;
    if (source->Read(lv.size, &one, 1, &error)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  volumes::LvmTextSection root;
  volumes::LvmVolumeGroup group;
  std::string error;
  if (volumes::ParseLvmText(text, &root, &error) && volumes::ReadVolumeGroup(root, &group, &error)) {
    volumes::MemoryByteSource pv(std::vector<uint8_t>(1 << 20), "pv");
    CheckGroup(group, &pv);
  } else if (error.empty()) {
    std::abort();
  }

  std::vector<uint8_t> bytes(std::max<size_t>(size, 1 << 20));
  std::copy(data, data + size, bytes.begin());
  volumes::MemoryByteSource pv(std::move(bytes), "pv.img");
  bool found = false;
  volumes::LvmPhysicalVolumeMetadata metadata;
  error.clear();
  if (!volumes::ReadLvmPhysicalVolume(&pv, &found, &metadata, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (metadata.hasMetadata) CheckGroup(metadata.group, &pv);
  return 0;
}
