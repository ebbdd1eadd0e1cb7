/*
 * Identifies a file system by trying NTFS, then XFS, then ext, stopping at the first probe that
 * sets a kind. A probe returns false only when its read fails; a missing magic or damaged fields
 * return true with the kind left unknown, damage also adding a notice. Notices of an earlier probe
 * therefore stay in the result when a later one matches. The NTFS label is an extra: trouble in
 * reading it leaves the label empty and does not fail the probe.
 */
#include "platform/volumes/FileSystemProbe.h"

#include <cstring>
#include <vector>

#include "platform/volumes/OnDiskBytes.h"

namespace volumes {

namespace {

constexpr uint64_t kExtSuperblockOffset = 1024;
constexpr size_t kExtSuperblockSize = 1024;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr uint32_t kCompatHasJournal = 0x4;
constexpr uint32_t kIncompatRecover = 0x4;
constexpr uint32_t kIncompatJournalDev = 0x8;
constexpr uint32_t kIncompat64Bit = 0x80;
// Features an ext3 driver knows; anything beyond them makes the file system
// ext4 (the rule blkid applies).
constexpr uint32_t kExt3Incompat = 0x2 | 0x4 | 0x10;  // filetype, recover, meta_bg
constexpr uint32_t kExt3RoCompat = 0x1 | 0x2 | 0x4;   // sparse_super, large_file, btree_dir

constexpr size_t kNtfsBootSize = 512;
constexpr uint32_t kNtfsVolumeRecord = 3;
constexpr uint32_t kNtfsVolumeNameType = 0x60;
constexpr uint32_t kNtfsEndType = 0xFFFFFFFF;
// An MFT record's update sequence protects the last two bytes of every
// 512-byte stride, whatever the sector size.
constexpr uint32_t kNtfsFixupStride = 512;

// Called once kind and size are set, since both go into the text. It only adds a notice: a file
// system longer than its volume is still reported as found.
void SizeNotice(ByteSource* volume, FileSystemInfo* info) {
  if (info->size > volume->Size()) {
    info->notices.push_back(volume->Name() + ": the " + FsKindName(info->kind) + " file system spans " +
                            std::to_string(info->size) + " bytes but its volume holds " +
                            std::to_string(volume->Size()) + "; what lies beyond cannot be read");
  }
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The XFS superblock at byte 0: magic "XFSB", big-endian block size and
// block count, UUID at 32, label at 108.
bool ProbeXfs(ByteSource* volume, FileSystemInfo* info, std::string* error) {
  uint8_t sb[120];
  if (!RangeInside(0, sizeof sb, volume->Size())) return true;
  if (!volume->Read(0, sb, sizeof sb, error)) return false;
  if (std::memcmp(sb, "XFSB", 4) != 0) return true;
  const uint32_t blockSize = Be32(sb + 4);
  const uint64_t blocks = static_cast<uint64_t>(Be32(sb + 8)) << 32 | Be32(sb + 12);
  // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two here: 4096
  // passes, 6144 leaves 4096. Dividing UINT64_MAX by the block size keeps the product below from
  // wrapping.
  if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0 || blocks > UINT64_MAX / blockSize) {
    info->notices.push_back(volume->Name() + ": an XFS superblock magic with a damaged superblock");
    return true;
  }
  info->kind = FsKind::kXfs;
  info->blockSize = blockSize;
  info->size = blocks * blockSize;
  info->uuid = UuidText(sb + 32);
  info->label = FixedText(sb + 108, 12);
  SizeNotice(volume, info);
  return true;
}

bool ProbeExt(ByteSource* volume, FileSystemInfo* info, std::string* error) {
  if (!RangeInside(kExtSuperblockOffset, kExtSuperblockSize, volume->Size())) return true;
  uint8_t sb[kExtSuperblockSize];
  if (!volume->Read(kExtSuperblockOffset, sb, sizeof sb, error)) return false;
  if (Le16(sb + 56) != kExtMagic) return true;
  const uint32_t logBlockSize = Le32(sb + 24);
  const uint32_t compat = Le32(sb + 92);
  const uint32_t incompat = Le32(sb + 96);
  const uint32_t roCompat = Le32(sb + 100);
  uint64_t blocks = Le32(sb + 4);
  if (incompat & kIncompat64Bit) blocks |= static_cast<uint64_t>(Le32(sb + 0x150)) << 32;
  // An external journal carries the same magic, so it has to be turned away before a kind is set.
  if (incompat & kIncompatJournalDev) {
    info->notices.push_back(volume->Name() + ": an external ext3/4 journal, not a file system");
    return true;
  }
  // Code 6 is the largest accepted and gives 1024 << 6 = 65536 bytes; the cap also keeps the shift
  // below in range. A zero inode or block count is treated as damage.
  if (logBlockSize > 6 || blocks == 0 || Le32(sb + 0) == 0) {
    info->notices.push_back(volume->Name() +
                            ": an ext2/3/4 superblock magic with a damaged superblock (block size "
                            "code " +
                            std::to_string(logBlockSize) + ", " + std::to_string(blocks) + " blocks)");
    return true;
  }
  // The order decides: a bit outside either mask means ext4 before the journal is looked at.
  // Incompat 0x42 leaves 0x40 after masking, so ext4; 0x2 leaves nothing, and with no extra
  // read-only bits the journal flag then picks ext3 or ext2.
  if ((incompat & ~kExt3Incompat) != 0 || (roCompat & ~kExt3RoCompat) != 0) {
    info->kind = FsKind::kExt4;
  } else if (compat & kCompatHasJournal) {
    info->kind = FsKind::kExt3;
  } else {
    info->kind = FsKind::kExt2;
  }
  info->blockSize = 1024u << logBlockSize;
  info->size = blocks * info->blockSize;
  if (!AllZero(sb + 104, 16)) info->uuid = UuidText(sb + 104);
  info->label = FixedText(sb + 120, 16);
  info->needsRecovery = (incompat & kIncompatRecover) != 0;
  SizeNotice(volume, info);
  return true;
}

// The $Volume record's name attribute, with the record's update sequence
// applied; "" when anything about it does not hold together.
std::string NtfsLabel(ByteSource* volume, uint64_t mftOffset, uint32_t recordSize) {
  // Records are taken to lie one after another, so with 1024-byte records this one starts 3072
  // bytes into the MFT. A sum below mftOffset has wrapped.
  const uint64_t offset = mftOffset + static_cast<uint64_t>(kNtfsVolumeRecord) * recordSize;
  if (offset < mftOffset || !RangeInside(offset, recordSize, volume->Size())) return "";
  std::vector<uint8_t> r(recordSize);
  std::string ignored;
  if (!volume->Read(offset, r.data(), r.size(), &ignored)) return "";
  if (std::memcmp(r.data(), "FILE", 4) != 0) return "";
  const uint32_t usaOffset = Le16(&r[4]);
  const uint32_t usaCount = Le16(&r[6]);
  // The array holds the check value plus one entry for each stride, so a 1024-byte record needs
  // 1024 / 512 + 1 = 3. The second test keeps every array access below inside the record.
  if (usaCount != recordSize / kNtfsFixupStride + 1 || usaOffset + 2u * usaCount > recordSize) return "";
  const uint16_t usn = Le16(&r[usaOffset]);
  // On disk each stride ends in the check value, and the bytes that belong there sit in the array.
  // For i = 1, bytes 510 and 511 are compared with it, then replaced from usaOffset + 2. This must
  // precede the attribute walk, which may cross those bytes.
  for (uint32_t i = 1; i < usaCount; ++i) {
    uint8_t* tail = &r[i * kNtfsFixupStride - 2];
    if (Le16(tail) != usn) return "";
    std::memcpy(tail, &r[usaOffset + 2 * i], 2);
  }
  uint32_t at = Le16(&r[20]);
  while (at + 8 <= recordSize) {
    const uint32_t type = Le32(&r[at]);
    const uint32_t length = Le32(&r[at + 4]);
    // A length of at least 16 makes each pass advance, and the limit on what is left keeps both
    // the next position and the read of r[at + 8] inside the record.
    if (type == kNtfsEndType || length < 16 || length > recordSize - at) return "";
    // A zero at byte 8 marks a resident attribute, whose value lies in this record; 24 bytes cover
    // the header fields read next.
    if (type == kNtfsVolumeNameType && r[at + 8] == 0 && length >= 24) {
      const uint32_t valueLength = Le32(&r[at + 16]);
      const uint32_t valueOffset = Le16(&r[at + 20]);
      // Subtracting from length, once the offset is known to fit, avoids a sum that could wrap.
      if (valueOffset > length || valueLength > length - valueOffset) return "";
      return Utf16LeToUtf8(&r[at + valueOffset], valueLength / 2);
    }
    at += length;
  }
  return "";
}

bool ProbeNtfs(ByteSource* volume, FileSystemInfo* info, std::string* error) {
  if (volume->Size() < kNtfsBootSize) return true;
  uint8_t b[kNtfsBootSize];
  if (!volume->Read(0, b, sizeof b, error)) return false;
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0) return true;
  const uint32_t sectorSize = Le16(b + 11);
  const uint8_t clusterCode = b[13];
  const bool sectorOk = sectorSize >= 256 && sectorSize <= 4096 && (sectorSize & (sectorSize - 1)) == 0;
  // Up to 128 sectors per cluster as a count; above that 2^(256 - code).
  const uint32_t clusterShiftCode = clusterCode > 0x80 ? 256u - clusterCode : 0;
  // A plain count must be a power of two. Code 0xF4 is 244, so the shift is 256 - 244 = 12, the
  // largest accepted: 512-byte sectors then give 2 MiB clusters. Zero is refused, which also keeps
  // the division by clusterSize below valid.
  const bool clusterOk =
      clusterCode != 0 && (clusterCode <= 0x80 ? (clusterCode & (clusterCode - 1)) == 0 : clusterShiftCode <= 12);
  if (!sectorOk || !clusterOk) {
    info->notices.push_back(volume->Name() + ": an NTFS boot sector with a damaged geometry (sector size " +
                            std::to_string(sectorSize) + ", cluster code " + std::to_string(clusterCode) + ")");
    return true;
  }
  const uint64_t clusterSize =
      clusterCode <= 0x80 ? static_cast<uint64_t>(clusterCode) * sectorSize : sectorSize << clusterShiftCode;
  const uint64_t totalSectors = Le64(b + 40);
  info->kind = FsKind::kNtfs;
  info->blockSize = static_cast<uint32_t>(clusterSize);
  // A product that would wrap is capped at UINT64_MAX, so SizeNotice does not see a small, wrapped
  // size.
  info->size = totalSectors <= UINT64_MAX / sectorSize ? totalSectors * sectorSize : UINT64_MAX;
  char serial[17];
  static const char kDigits[] = "0123456789ABCDEF";
  const uint64_t serialNumber = Le64(b + 72);
  // The highest four bits come first (shift 60 for i = 0, 0 for i = 15), so leading zeros are
  // kept.
  for (int i = 0; i < 16; ++i) serial[i] = kDigits[(serialNumber >> (60 - 4 * i)) & 15];
  serial[16] = 0;
  if (serialNumber != 0) info->uuid = serial;
  SizeNotice(volume, info);

  const uint64_t mftCluster = Le64(b + 48);
  const int8_t recordCode = static_cast<int8_t>(b[64]);
  uint64_t recordSize = 0;
  // A positive code counts clusters, a negative one is an exponent: 0xF6 is -10, giving 1 << 10 =
  // 1024 bytes. Zero or a code below -31 leaves the size 0, which the next check rejects.
  if (recordCode > 0) recordSize = static_cast<uint64_t>(recordCode) * clusterSize;
  if (recordCode < 0 && recordCode >= -31) recordSize = 1ull << -recordCode;
  if (recordSize >= kNtfsFixupStride && recordSize <= 65536 && recordSize % kNtfsFixupStride == 0 &&
      mftCluster <= volume->Size() / clusterSize) {
    info->label = NtfsLabel(volume, mftCluster * clusterSize, static_cast<uint32_t>(recordSize));
  }
  return true;
}

}  // namespace

const char* FsKindName(FsKind kind) {
  switch (kind) {
    case FsKind::kExt2:
      return "ext2";
    case FsKind::kExt3:
      return "ext3";
    case FsKind::kExt4:
      return "ext4";
    case FsKind::kNtfs:
      return "ntfs";
    case FsKind::kXfs:
      return "xfs";
    case FsKind::kUnknown:
      break;
  }
  return "unknown";
}

bool ProbeFileSystem(ByteSource* volume, FileSystemInfo* info, std::string* error) {
  *info = FileSystemInfo();
  if (!ProbeNtfs(volume, info, error)) return false;
  if (info->kind != FsKind::kUnknown) return true;
  if (!ProbeXfs(volume, info, error)) return false;
  if (info->kind != FsKind::kUnknown) return true;
  return ProbeExt(volume, info, error);
}

}  // namespace volumes
