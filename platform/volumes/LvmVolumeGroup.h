// A volume group as its LVM2 text metadata describes it: its physical
// volumes (by UUID, with where their extents start) and its visible logical
// volumes with their segments.
//
// Only what this platform can map is accepted as readable: segments of type
// "striped" (a linear segment is a striped one of one stripe). A visible LV
// with any other segment (raid, mirror, thin, thin-pool, cache, vdo,
// snapshot, ...) is kept with `refusal` saying why, so it can be listed and
// refused by name; an LV without the VISIBLE flag (a raid image, a thin
// pool's data, a snapshot's store) is an internal part of another and is
// never listed. Every number is bounded and every product of extents,
// sectors and bytes checked, so a mapping that passes here can be followed
// without overflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/volumes/LvmText.h"

namespace volumes {

constexpr size_t kMaxLvmPhysicalVolumes = 1024;
constexpr size_t kMaxLvmLogicalVolumes = 4096;
constexpr size_t kMaxLvmSegments = 65536;  // in the whole group
constexpr uint64_t kMaxLvmStripes = 128;   // LVM's own limit

struct LvmPhysicalVolume {
  std::string key;       // "pv0": how segments name it
  std::string uuid;      // 32 characters, without LVM's dashes
  uint64_t peStart = 0;  // bytes from the PV's start to its first extent
  uint64_t peCount = 0;
};

struct LvmStripe {
  size_t pv = 0;             // index into LvmVolumeGroup::pvs
  uint64_t firstExtent = 0;  // on that PV
};

struct LvmSegment {
  uint64_t startExtent = 0;  // in the LV
  uint64_t extentCount = 0;  // over all stripes
  uint64_t stripeBytes = 0;  // one chunk on one stripe; 0 for one stripe
  std::vector<LvmStripe> stripes;
};

struct LvmLogicalVolume {
  std::string name;
  std::string uuid;                  // as LVM writes it (with dashes)
  uint64_t size = 0;                 // bytes
  std::vector<LvmSegment> segments;  // sorted, contiguous from extent 0
  // "" when the LV can be read; else why not ("a thin LV"), and `segmentType`
  // names the segment type that stops it.
  std::string refusal;
  std::string segmentType;
};

struct LvmVolumeGroup {
  std::string name;
  std::string uuid;
  uint64_t seqno = 0;
  uint64_t extentBytes = 0;
  std::vector<LvmPhysicalVolume> pvs;
  std::vector<LvmLogicalVolume> lvs;  // visible ones, in metadata order
};

// Reads the group from parsed metadata text. False with `error` when the
// text is not a volume group's or a number in it is out of bounds.
[[nodiscard]] bool ReadVolumeGroup(const LvmTextSection& root, LvmVolumeGroup* vg, std::string* error);

// "AbCd..." from "AbCdEf-...": LVM writes UUIDs with dashes in the text and
// without them in the PV label.
std::string LvmUuidWithoutDashes(const std::string& uuid);

}  // namespace volumes
