// The LVM2 structures on a physical volume: the label ("LABELONE" in one of
// the first four sectors, type "LVM2 001") with its pv_header (the PV's UUID,
// its data areas and metadata areas), and each metadata area's mda_header
// with the ring buffer that holds the group's text metadata.
//
// Every checksum is LVM's CRC-32 (initial value 0xf597a6cf, no final xor):
// the label's, the mda_header's and the metadata text's. A metadata copy
// whose checksum does not match is skipped with a notice; of the copies
// that match, the one with the highest seqno is the group's metadata. Sizes
// and offsets are checked against the PV's size and LVM's bounds before any
// read, and a read never costs more than the metadata text it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/volumes/ByteSource.h"
#include "platform/volumes/LvmVolumeGroup.h"

namespace volumes {

constexpr size_t kMaxLvmAreas = 16;  // of each kind in one pv_header

// LVM's CRC-32 of `length` bytes, continuing from `crc`.
uint32_t LvmCrc(uint32_t crc, const void* data, size_t length);
constexpr uint32_t kLvmInitialCrc = 0xf597a6cf;

struct LvmArea {
  uint64_t offset = 0;  // bytes from the PV's start
  uint64_t size = 0;
};

struct LvmLabel {
  uint64_t sector = 0;  // where "LABELONE" was found
  std::string pvUuid;   // 32 characters
  uint64_t deviceSize = 0;
  std::vector<LvmArea> dataAreas;
  std::vector<LvmArea> metadataAreas;
};

// Looks for the label in the first four sectors of `pv` (not owned). True
// with `*found` false when there is none; false with `error` when a label is
// there but damaged, or the source cannot be read.
[[nodiscard]] bool ReadLvmLabel(ByteSource* pv, bool* found, LvmLabel* label, std::string* error);

struct LvmPhysicalVolumeMetadata {
  LvmLabel label;
  // False for a PV made with --metadatacopies 0, or whose every copy is
  // damaged (`notices` say how): its extents can still be read with the
  // metadata of another PV of its group.
  bool hasMetadata = false;
  LvmVolumeGroup group;              // the newest copy on this PV
  std::vector<std::string> notices;  // copies skipped and why
};

// Reads the label and every metadata area of `pv` and keeps the newest
// sound copy. `*found` as ReadLvmLabel. False with `error` only when the
// label is damaged or cannot be read.
[[nodiscard]] bool ReadLvmPhysicalVolume(ByteSource* pv, bool* found, LvmPhysicalVolumeMetadata* out,
                                         std::string* error);

}  // namespace volumes
