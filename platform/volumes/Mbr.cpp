// MBR partition tables: four primary entries in sector 0; an extended entry
// (type 0x05, 0x0F or 0x85) holds a chain of extended boot records, each with
// one logical partition (relative to that record) and a link to the next
// record (relative to the start of the extended partition).
#include <cstring>
#include <set>

#include "platform/strings/TextNumbers.h"
#include "platform/volumes/OnDiskBytes.h"
#include "platform/volumes/PartitionReaders.h"

namespace volumes {
namespace detail {

namespace {

// Numbers 1 to 4 belong to the primary slots, used or not, so logical partitions are counted from
// 5.
constexpr int kFirstLogicalIndex = 5;

struct MbrEntry {
  uint8_t bootFlag;
  uint8_t type;
  uint32_t firstLba;  // relative to what the entry's record says
  uint32_t sectors;
};

// Entries are 16 bytes apart, so slot 3 starts 48 bytes after slot 0. Bytes 1-3 and 5-7 hold the
// old cylinder/head/sector addresses and are left out; the braces fill the fields in the order the
// struct declares them.
MbrEntry EntryAt(const uint8_t* sector, int slot) {
  const uint8_t* e = sector + kMbrEntriesOffset + 16 * slot;
  return MbrEntry{e[0], e[4], Le32(e + 8), Le32(e + 12)};
}

bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
bool IsEmpty(const MbrEntry& e) { return e.type == 0 || e.sectors == 0; }

std::string Hex2(uint8_t v) { return platform::HexText(v, 2); }

class MbrReader {
 public:
  // The sector count is rounded down, so a partial sector at the disk's end belongs to no
  // partition.
  MbrReader(ByteSource* disk, PartitionTable* table, std::string* error)
      : disk_(disk),
        table_(table),
        error_(error),
        name_(disk->Name() + ": MBR: "),
        diskSectors_(disk->Size() / kMbrSectorSize) {}

  bool Read(const uint8_t* sector0) {
    table_->kind = TableKind::kMbr;
    table_->sectorSize = kMbrSectorSize;
    for (int slot = 0; slot < 4; ++slot) {
      const MbrEntry e = EntryAt(sector0, slot);
      // An empty slot is skipped but keeps its number: with slot 0 empty, the partition in slot 1
      // still gets index 2.
      if (IsEmpty(e)) continue;
      const std::string what = "primary partition " + std::to_string(slot + 1);
      // The lowest start is 1 because sector 0 holds the table itself. An extended entry passes
      // this check too, so the chain's bounds are known to lie inside the disk before any of it is
      // read.
      if (!CheckRange(what, e.firstLba, e.sectors, 1, diskSectors_)) return false;
      // The extended partition is only a container: its logical partitions go into the table, it
      // does not.
      if (IsExtendedType(e.type)) {
        if (!ReadChain(e.firstLba, e.sectors)) return false;
      } else {
        Add(slot + 1, e.firstLba, e.sectors, e.type);
      }
    }
    return true;
  }

 private:
  // [first, first + sectors) must lie inside [low, high) sectors, `high`
  // being the disk's end or that of the extended partition `inExtended`.
  bool CheckRange(const std::string& what, uint64_t first, uint64_t sectors, uint64_t low, uint64_t high,
                  bool inExtended = false) {
    if (first < low) {
      *error_ = name_ + what + " starts at sector " + std::to_string(first) + ", before sector " + std::to_string(low) +
                " where it may start";
      return false;
    }
    // Testing `first` against `high` before subtracting keeps the difference from wrapping, and
    // comparing with the difference avoids a sum that could. With high 100, first 90 passes with
    // 10 sectors and fails with 11.
    if (first >= high || sectors > high - first) {
      *error_ = name_ + what + " (sectors " + std::to_string(first) + "+" + std::to_string(sectors) + ") ends past " +
                (inExtended ? "its extended partition (which ends at sector " + std::to_string(high) + ")"
                            : "the disk's end (" + std::to_string(diskSectors_) + " sectors)");
      return false;
    }
    return true;
  }

  void Add(int index, uint64_t firstLba, uint64_t sectors, uint8_t type) {
    Partition p;
    p.index = index;
    p.start = firstLba * kMbrSectorSize;
    p.length = sectors * kMbrSectorSize;
    p.mbrType = type;
    table_->partitions.push_back(p);
  }

  // Worked example: an extended partition at sector 2048 has its first record there. A logical
  // entry with firstLba 2048 starts at 2048 + 2048 = 4096. A link with firstLba 50000 leads to the
  // record at 2048 + 50000 = 52048, whose own logical entry with firstLba 2048 starts at 54096.
  bool ReadChain(uint64_t extStart, uint64_t extSectors) {
    const uint64_t extEnd = extStart + extSectors;
    std::set<uint64_t> visited;
    uint64_t ebr = extStart;
    for (;;) {
      // Links may point backwards within the extended partition, so a loop can only be told by
      // remembering each record read.
      if (!visited.insert(ebr).second) {
        *error_ = name_ + "the extended partition chain loops back to the boot record at sector " + std::to_string(ebr);
        return false;
      }
      if (visited.size() > kMaxPartitions) {
        *error_ = name_ + "the extended partition chain holds more than " + std::to_string(kMaxPartitions) +
                  " boot records; it is taken for damaged";
        return false;
      }
      uint8_t sector[kMbrSectorSize];
      if (!disk_->Read(ebr * kMbrSectorSize, sector, sizeof sector, error_)) return false;
      if (!HasBootSignature(sector)) {
        *error_ = name_ + "the extended boot record at sector " + std::to_string(ebr) + " has no boot signature";
        return false;
      }
      const MbrEntry logical = EntryAt(sector, 0);
      const MbrEntry link = EntryAt(sector, 1);
      const std::string where = " of the boot record at sector " + std::to_string(ebr);
      // A record without a logical partition uses up no number and does not end the chain; only an
      // empty link does.
      if (!IsEmpty(logical)) {
        if (IsExtendedType(logical.type)) {
          *error_ = name_ + "the first entry" + where + " is an extended partition, not a logical one";
          return false;
        }
        const std::string what = "logical partition " + std::to_string(nextLogical_);
        // The start must lie after the record's own sector, so a logical partition cannot cover
        // the record that describes it.
        if (!CheckRange(what, ebr + logical.firstLba, logical.sectors, ebr + 1, extEnd, true)) return false;
        Add(nextLogical_++, ebr + logical.firstLba, logical.sectors, logical.type);
      }
      if (IsEmpty(link)) return true;
      if (!IsExtendedType(link.type)) {
        *error_ = name_ + "the link entry" + where + " has type " + Hex2(link.type) + ", not an extended type";
        return false;
      }
      // Only the one sector of the next record is checked here; its logical partition is checked
      // once that record is read. The link's sector count matters only in being nonzero.
      if (!CheckRange("the boot record linked" + where, extStart + link.firstLba, 1, extStart, extEnd, true)) {
        return false;
      }
      ebr = extStart + link.firstLba;
    }
  }

  ByteSource* disk_;
  PartitionTable* table_;
  std::string* error_;
  std::string name_;
  uint64_t diskSectors_;
  int nextLogical_ = kFirstLogicalIndex;
};

}  // namespace

// Looks at the type alone in all four slots, so an entry with a sector count of 0 counts as well.
bool HasProtectiveEntry(const uint8_t* sector) {
  for (int slot = 0; slot < 4; ++slot) {
    if (EntryAt(sector, slot).type == kProtectiveType) return true;
  }
  return false;
}

// A volume without a partition table can start with a boot sector that ends in the same signature
// as an MBR. The name at byte 3 tells NTFS and exFAT; FAT has its type text at byte 54 (FAT12,
// FAT16) or 82 (FAT32), padded with spaces to 8 bytes.
bool IsFileSystemBootSector(const uint8_t* sector) {
  if (std::memcmp(sector + 3, "NTFS    ", 8) == 0 || std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return true;
  return std::memcmp(sector + 54, "FAT12   ", 8) == 0 || std::memcmp(sector + 54, "FAT16   ", 8) == 0 ||
         std::memcmp(sector + 82, "FAT32   ", 8) == 0;
}

// An empty result means that all four boot flags are valid. Unused entries are checked too, since
// arbitrary bytes in their place also speak against a table.
std::string NotAnMbrReason(const uint8_t* sector) {
  for (int slot = 0; slot < 4; ++slot) {
    const uint8_t flag = EntryAt(sector, slot).bootFlag;
    if (flag != 0x00 && flag != 0x80) return "entry " + std::to_string(slot + 1) + " has boot flag " + Hex2(flag);
  }
  return "";
}

// On failure the table may already hold the partitions added before the bad entry, so it is
// meaningful only when this returns true.
bool ReadMbr(ByteSource* disk, const uint8_t* sector0, PartitionTable* table, std::string* error) {
  return MbrReader(disk, table, error).Read(sector0);
}

}  // namespace detail
}  // namespace volumes
