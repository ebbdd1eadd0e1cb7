// The volume groups found on a VM's disks, and the bytes of one logical
// volume read through the physical volumes it lies on.
//
// PVs are matched to their group's metadata by the UUID in their label, so a
// group may span partitions of several disks in any order; the group's
// metadata is the copy with the highest seqno among its PVs. A PV the
// metadata names that no disk holds is listed as missing, and an LV that
// lies on it cannot be opened. The LV source maps each read through the
// LV's segments (linear, or striped in chunks of the stripe size) onto the
// PVs' sources, which it does not own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/volumes/ByteSource.h"
#include "platform/volumes/LvmLabel.h"

namespace volumes {

struct LvmFoundPhysicalVolume {
  ByteSource* source = nullptr;  // not owned
  LvmPhysicalVolumeMetadata metadata;
};

struct LvmFoundGroup {
  LvmVolumeGroup group;
  // By index of group.pvs: where each PV is, null when no disk holds it.
  std::vector<ByteSource*> pvSources;
  std::vector<std::string> missingPvs;  // "pv1 (UUID)" of each absent PV
};

// Groups `pvs` by the volume group their metadata names. `notices` gets
// what was set aside: a PV with no metadata of its own whose group is not
// found, two PVs of one UUID.
void AssembleLvmGroups(const std::vector<LvmFoundPhysicalVolume>& pvs, std::vector<LvmFoundGroup>* groups,
                       std::vector<std::string>* notices);

// The LVM way of writing a 32-character UUID: 6-4-4-4-4-4-6 with dashes.
std::string LvmUuidText(const std::string& uuid);

// A source for the bytes of `lv` of `found` (both copied), named `name`.
// Null with `error` when the LV is refused, lies on a missing PV, or runs
// past the end of the source of a PV.
std::unique_ptr<ByteSource> OpenLvmLogicalVolume(const LvmFoundGroup& found, const LvmLogicalVolume& lv,
                                                 const std::string& name, std::string* error);

}  // namespace volumes
