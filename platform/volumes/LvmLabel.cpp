/*
 * Reads the LVM2 structures of one physical volume and keeps the newest metadata text that passes
 * its checks. ReadLvmPhysicalVolume must read the label first, because the label lists the
 * metadata areas. ReadMetadataArea then checks an area's header, pulls each text copy out of the
 * ring buffer and hands it to ParseLvmText and ReadVolumeGroup. Damage to the label ends the read
 * with an error, while damage in a metadata area leaves a notice and the next copy is tried.
 */
#include "platform/volumes/LvmLabel.h"

#include <algorithm>
#include <cstring>

#include "platform/volumes/OnDiskBytes.h"

namespace volumes {

namespace {

constexpr uint64_t kSector = 512;
constexpr size_t kLabelScanSectors = 4;
constexpr size_t kMdaHeaderSize = 512;
constexpr char kMdaMagic[] = " LVM2 x[5A%r0N*>";
constexpr uint32_t kRawLocnIgnored = 1;
constexpr size_t kMaxRawLocns = 8;

// Reads a zero-terminated list of {offset, size} areas of the pv_header.
bool ReadAreas(const uint8_t* sector, size_t* pos, uint64_t pvSize, std::vector<LvmArea>* areas,
               const std::string& name, std::string* error) {
  for (;;) {
    // An entry takes 16 bytes, so the last one that fits starts at byte 496 of the sector.
    if (*pos + 16 > kSector) {
      *error = name + ": the LVM label's area list runs past its sector";
      return false;
    }
    LvmArea a;
    a.offset = Le64(sector + *pos);
    a.size = Le64(sector + *pos + 8);
    *pos += 16;
    // pos already stands behind the terminator here, so a second call with the same pos reads the
    // list that follows.
    if (a.offset == 0) return true;
    if (areas->size() == kMaxLvmAreas) {
      *error = name + ": the LVM label lists more than " + std::to_string(kMaxLvmAreas) + " areas";
      return false;
    }
    // A data area's size 0 means "to the end of the PV".
    if (a.offset >= pvSize || (a.size != 0 && !RangeInside(a.offset, a.size, pvSize))) {
      *error = name + ": the LVM label names an area outside the PV";
      return false;
    }
    areas->push_back(a);
  }
}

// Reads `length` bytes at `offset` of the metadata area's ring buffer, which
// wraps from the area's end to just past its header.
bool ReadRing(ByteSource* pv, const LvmArea& mda, uint64_t offset, uint64_t length, std::string* out,
              std::string* error) {
  const uint64_t ringStart = kMdaHeaderSize;
  // Offsets count from the start of the area, header included. Capping the length at the ring's
  // size means the text wraps at most once and never overlaps itself. The subtraction cannot wrap,
  // since the caller has refused areas below 1024 bytes.
  if (offset < ringStart || offset >= mda.size || length > mda.size - ringStart) {
    *error = pv->Name() + ": the metadata text lies outside its metadata area";
    return false;
  }
  out->assign(static_cast<size_t>(length), '\0');
  // In an area of 4096 bytes, a text of 1000 bytes at offset 3584 has 512 bytes up to the end; the
  // other 488 are read from offset 512.
  const uint64_t first = std::min(length, mda.size - offset);
  if (!pv->Read(mda.offset + offset, &(*out)[0], static_cast<size_t>(first), error)) return false;
  if (first < length && !pv->Read(mda.offset + ringStart, &(*out)[static_cast<size_t>(first)],
                                  static_cast<size_t>(length - first), error)) {
    return false;
  }
  return true;
}

// Appends the metadata copies of one metadata area that check and parse.
void ReadMetadataArea(ByteSource* pv, const LvmArea& mda, bool* haveGroup, LvmPhysicalVolumeMetadata* out) {
  const std::string where = pv->Name() + ": metadata area at " + std::to_string(mda.offset);
  std::string error;
  // Leaves room for the header and at least one more sector of ring buffer.
  if (mda.size < kMdaHeaderSize * 2) {
    out->notices.push_back(where + " is too small to hold metadata");
    return;
  }
  uint8_t header[kMdaHeaderSize];
  if (!pv->Read(mda.offset, header, sizeof header, &error)) {
    out->notices.push_back(error);
    return;
  }
  // The checksum is held in the first 4 bytes and covers the 508 after them. It is checked before
  // any other field is used.
  if (LvmCrc(kLvmInitialCrc, header + 4, kMdaHeaderSize - 4) != Le32(header)) {
    out->notices.push_back(where + ": its header's checksum does not match");
    return;
  }
  if (std::memcmp(header + 4, kMdaMagic, 16) != 0 || Le32(header + 20) != 1) {
    out->notices.push_back(where + ": its header is not an LVM2 metadata header of version 1");
    return;
  }
  // The header records its own place and size, so an intact header that was copied from elsewhere
  // passes the checksum but fails here.
  if (Le64(header + 24) != mda.offset || Le64(header + 32) != mda.size) {
    out->notices.push_back(where + ": its header names another place or size than the label");
    return;
  }
  for (size_t i = 0; i < kMaxRawLocns; ++i) {
    // Slots start at byte 40 and take 24 bytes each, so the eighth ends at byte 232, well inside
    // the header.
    const uint8_t* locn = header + 40 + i * 24;
    const uint64_t offset = Le64(locn);
    const uint64_t size = Le64(locn + 8);
    const uint32_t crc = Le32(locn + 16);
    const uint32_t flags = Le32(locn + 20);
    // An offset of zero ends the list, whereas an ignored slot is only stepped over and later ones
    // still count.
    if (offset == 0) break;
    if (flags & kRawLocnIgnored) continue;
    // Checked before ReadRing, which allocates the full size.
    if (size > kMaxLvmTextBytes) {
      out->notices.push_back(where + ": a metadata copy of " + std::to_string(size) + " bytes is too large");
      continue;
    }
    std::string text;
    if (!ReadRing(pv, mda, offset, size, &text, &error)) {
      out->notices.push_back(error);
      continue;
    }
    if (LvmCrc(kLvmInitialCrc, text.data(), text.size()) != crc) {
      out->notices.push_back(where + ": the checksum of a metadata copy does not match; it is skipped");
      continue;
    }
    LvmTextSection root;
    LvmVolumeGroup group;
    if (!ParseLvmText(text, &root, &error) || !ReadVolumeGroup(root, &group, &error)) {
      out->notices.push_back(where + ": " + error);
      continue;
    }
    // haveGroup and out->group carry over from one area to the next, so the highest seqno wins
    // across the whole PV. With equal numbers the copy read first stays.
    if (!*haveGroup || group.seqno > out->group.seqno) {
      out->group = std::move(group);
      *haveGroup = true;
    }
  }
}

}  // namespace

// Takes each byte as two 4-bit steps, low half first, so a table of 16 entries is enough. The
// result can be passed back in as crc to continue over a further block.
uint32_t LvmCrc(uint32_t crc, const void* data, size_t length) {
  // The nibble table of the reflected polynomial 0xedb88320, as LVM computes it.
  static const uint32_t kTable[16] = {0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4,
                                      0x4db26158, 0x5005713c, 0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c,
                                      0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    // From crc 0, the byte 0x01 gives kTable[1] = 0x1db71064 after the first step and 0x01db7106 ^
    // kTable[4] = 0x77073096 after the second.
    crc ^= p[i];
    crc = (crc >> 4) ^ kTable[crc & 0xf];
    crc = (crc >> 4) ^ kTable[crc & 0xf];
  }
  return crc;
}

bool ReadLvmLabel(ByteSource* pv, bool* found, LvmLabel* label, std::string* error) {
  *found = false;
  *label = LvmLabel();
  for (size_t s = 0; s < kLabelScanSectors; ++s) {
    uint8_t sector[kSector];
    // A source too short to hold this sector has no label there or further on, which counts as not
    // found and not as an error.
    if (!RangeInside(s * kSector, kSector, pv->Size())) return true;
    if (!pv->Read(s * kSector, sector, sizeof sector, error)) return false;
    if (std::memcmp(sector, "LABELONE", 8) != 0) continue;
    const std::string name = pv->Name();
    // The label stores the number of its own sector, so a copy lying in another sector is refused.
    if (Le64(sector + 8) != s) {
      *error = name + ": the LVM label in sector " + std::to_string(s) + " names another sector";
      return false;
    }
    if (LvmCrc(kLvmInitialCrc, sector + 20, kSector - 20) != Le32(sector + 16)) {
      *error = name + ": the checksum of the LVM label does not match";
      return false;
    }
    if (std::memcmp(sector + 24, "LVM2 001", 8) != 0) {
      *error = name + ": the label is not an LVM2 label";
      return false;
    }
    const uint32_t headerOffset = Le32(sector + 20);
    // The upper limit, 440, leaves room for the UUID and device size (40 bytes) and for the two
    // 16-byte terminators of empty area lists.
    if (headerOffset < 32 || headerOffset > kSector - 40 - 32) {
      *error = name + ": the LVM label's header lies outside its sector";
      return false;
    }
    *found = true;
    label->sector = s;
    const uint8_t* header = sector + headerOffset;
    label->pvUuid.assign(reinterpret_cast<const char*>(header), 32);
    label->deviceSize = Le64(header + 32);
    size_t pos = headerOffset + 40;
    // The data areas come first and pos runs on into the metadata areas, so the order of the calls
    // matters. A failure here returns false with found already true.
    if (!ReadAreas(sector, &pos, pv->Size(), &label->dataAreas, name, error) ||
        !ReadAreas(sector, &pos, pv->Size(), &label->metadataAreas, name, error)) {
      return false;
    }
    return true;
  }
  return true;
}

bool ReadLvmPhysicalVolume(ByteSource* pv, bool* found, LvmPhysicalVolumeMetadata* out, std::string* error) {
  *out = LvmPhysicalVolumeMetadata();
  if (!ReadLvmLabel(pv, found, &out->label, error)) return false;
  if (!*found) return true;
  bool haveGroup = false;
  // A failing area does not stop the loop, so a later area can still supply the metadata.
  for (const LvmArea& mda : out->label.metadataAreas) ReadMetadataArea(pv, mda, &haveGroup, out);
  out->hasMetadata = haveGroup;
  return true;
}

}  // namespace volumes
