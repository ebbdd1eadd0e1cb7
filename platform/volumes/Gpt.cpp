// GUID partition tables: a header at LBA 1 and its backup at the disk's last
// LBA, each with a CRC-32 of itself and of the partition entry array it
// points to. The sector size is 512 bytes or, on 4Kn disks, 4096.
#include <cstring>
#include <vector>

#include "platform/strings/TextNumbers.h"
#include "platform/volumes/OnDiskBytes.h"
#include "platform/volumes/PartitionReaders.h"

namespace volumes {
namespace detail {

namespace {

// Nothing read beforehand tells the sector size, so each is tried in this order. LBA 1 is byte 512
// for the first and byte 4096 for the second.
constexpr uint32_t kSectorSizes[] = {512, 4096};
constexpr uint32_t kMinHeaderSize = 92;
constexpr uint32_t kMinEntrySize = 128;
constexpr uint32_t kMaxEntrySize = 4096;
// The largest entry array read: 32768 entries of 128 bytes. Larger claims
// are damage, and reading them would cost what the header claims.
constexpr uint64_t kMaxArrayBytes = 4u << 20;

// Header fields that locate and check the entry array. They may be used only after ReadHeader
// returned true, since it fills them before its range checks.
struct Header {
  uint64_t firstUsable = 0;
  uint64_t lastUsable = 0;
  uint64_t entriesLba = 0;
  uint32_t entryCount = 0;
  uint32_t entrySize = 0;
  uint32_t arrayCrc = 0;
  std::string diskGuid;
};

std::string Hex32(uint32_t v) { return platform::HexText(v, 8); }

// Reads one disk under one assumed sector size. The division drops a partial sector at the end, so
// the last LBA is always a whole one.
class GptReader {
 public:
  GptReader(ByteSource* disk, uint32_t sectorSize)
      : disk_(disk), sectorSize_(sectorSize), sectors_(disk->Size() / sectorSize) {}

  // A read failure counts as no signature here; callers only want to know whether a full read is
  // worth trying.
  bool HasSignatureAt(uint64_t lba) {
    if (lba >= sectors_) return false;
    char sig[8];
    std::string ignored;
    return disk_->Read(lba * sectorSize_, sig, sizeof sig, &ignored) && std::memcmp(sig, "EFI PART", 8) == 0;
  }

  uint64_t sectors() const { return sectors_; }

  // Reads the header at `lba` and its entries into `table`; false with
  // `why` (no disk name) when either is damaged.
  bool ReadAt(uint64_t lba, bool primary, PartitionTable* table, std::string* why) {
    Header h;
    if (!ReadHeader(lba, primary, &h, why)) return false;
    std::vector<uint8_t> array;
    if (!ReadEntries(h, &array, why)) return false;
    // The table is touched only once header and array have passed their checksums. A bad entry
    // further down still leaves it partly filled, so after false its partitions must be cleared or
    // read again. Notices are left alone.
    table->kind = TableKind::kGpt;
    table->sectorSize = sectorSize_;
    table->diskGuid = h.diskGuid;
    table->partitions.clear();
    for (uint32_t i = 0; i < h.entryCount; ++i) {
      const uint8_t* e = array.data() + static_cast<size_t>(i) * h.entrySize;
      // A zero type GUID marks an unused slot. Skipped slots still count for the index: with slots
      // 1 and 3 in use, the partitions get indexes 1 and 3.
      if (AllZero(e, 16)) continue;
      const uint64_t first = Le64(e + 32);
      const uint64_t last = Le64(e + 40);
      const std::string what =
          "entry " + std::to_string(i + 1) + " (LBA " + std::to_string(first) + " to " + std::to_string(last) + ")";
      // This comes first so that `last - first + 1` below cannot wrap; the next check keeps the
      // byte offsets within the disk's size.
      if (last < first) {
        *why = what + " ends before it starts";
        return false;
      }
      if (last >= sectors_) {
        *why = what + " ends past the disk's end (" + std::to_string(sectors_) + " sectors)";
        return false;
      }
      if (first < h.firstUsable || last > h.lastUsable) {
        *why = what + " lies outside the usable LBAs " + std::to_string(h.firstUsable) + " to " +
               std::to_string(h.lastUsable);
        return false;
      }
      if (table->partitions.size() >= kMaxPartitions) {
        *why = "more than " + std::to_string(kMaxPartitions) + " partitions are in use";
        return false;
      }
      Partition p;
      p.index = static_cast<int>(i + 1);
      p.start = first * sectorSize_;
      // Both ends are inclusive: LBA 2048 to 4095 is 2048 sectors, or 1 MiB with 512-byte sectors.
      p.length = (last - first + 1) * sectorSize_;
      p.gptType = GuidText(e);
      p.gptGuid = GuidText(e + 16);
      p.gptAttributes = Le64(e + 48);
      // 36 UTF-16 units fill bytes 56 to 127, which the minimum entry size of 128 guarantees are
      // there.
      p.name = Utf16LeToUtf8(e + 56, 36);
      table->partitions.push_back(p);
    }
    return true;
  }

 private:
  bool ReadHeader(uint64_t lba, bool primary, Header* h, std::string* why) {
    std::vector<uint8_t> s(sectorSize_);
    if (!disk_->Read(lba * sectorSize_, s.data(), s.size(), why)) return false;
    if (std::memcmp(s.data(), "EFI PART", 8) != 0) {
      *why = "no GPT header signature";
      return false;
    }
    const uint32_t headerSize = Le32(&s[12]);
    // Must precede the checksum, because this size decides how many bytes of the sector buffer are
    // summed.
    if (headerSize < kMinHeaderSize || headerSize > sectorSize_) {
      *why = "header size " + std::to_string(headerSize) + " is not between " + std::to_string(kMinHeaderSize) +
             " and the sector size " + std::to_string(sectorSize_);
      return false;
    }
    const uint32_t stored = Le32(&s[16]);
    // The checksum was computed with its own field set to zero, so the field is cleared before the
    // sum is repeated.
    std::memset(&s[16], 0, 4);
    const uint32_t computed = Crc32(s.data(), headerSize);
    if (stored != computed) {
      *why = "header checksum " + Hex32(stored) + " does not match its content (" + Hex32(computed) + ")";
      return false;
    }
    const uint64_t myLba = Le64(&s[24]);
    // An intact header copied to another place has a valid checksum but describes other
    // surroundings, so it is refused.
    if (myLba != lba) {
      *why = "the header says it lies at LBA " + std::to_string(myLba);
      return false;
    }
    h->firstUsable = Le64(&s[40]);
    h->lastUsable = Le64(&s[48]);
    h->diskGuid = GuidText(&s[56]);
    h->entriesLba = Le64(&s[72]);
    h->entryCount = Le32(&s[80]);
    h->entrySize = Le32(&s[84]);
    h->arrayCrc = Le32(&s[88]);
    if (h->firstUsable > h->lastUsable || h->lastUsable >= sectors_) {
      *why = "usable LBAs " + std::to_string(h->firstUsable) + " to " + std::to_string(h->lastUsable) +
             " do not fit the disk (" + std::to_string(sectors_) + " sectors)";
      return false;
    }
    if (h->entrySize < kMinEntrySize || h->entrySize > kMaxEntrySize || (h->entrySize & (h->entrySize - 1)) != 0) {
      *why = "partition entry size " + std::to_string(h->entrySize) + " is not a power of two from " +
             std::to_string(kMinEntrySize) + " to " + std::to_string(kMaxEntrySize);
      return false;
    }
    // Two 32-bit factors cannot overflow 64 bits, so the size limit sees the true product before
    // ReadEntries allocates it.
    const uint64_t arrayBytes = static_cast<uint64_t>(h->entryCount) * h->entrySize;
    if (arrayBytes > kMaxArrayBytes) {
      *why = std::to_string(h->entryCount) + " partition entries of " + std::to_string(h->entrySize) +
             " bytes exceed " + std::to_string(kMaxArrayBytes) + " bytes";
      return false;
    }
    // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, so 32 sectors of 512
    // or 4 of 4096.
    const uint64_t arraySectors = (arrayBytes + sectorSize_ - 1) / sectorSize_;
    // The array lies between the header and the usable LBAs: after the
    // primary header and before the first usable LBA, or after the last
    // usable LBA and before the backup header.
    const bool fits =
        primary
            ? h->entriesLba > lba && arraySectors <= h->firstUsable && h->entriesLba <= h->firstUsable - arraySectors
            : h->entriesLba > h->lastUsable && h->entriesLba < lba && arraySectors <= lba - h->entriesLba;
    // A primary array of 32 sectors at LBA 2 with first usable LBA 34 just fits: 2 <= 34 - 32.
    // Each size is compared before it is subtracted, so no difference wraps.
    if (!fits) {
      *why = "the partition entry array (LBA " + std::to_string(h->entriesLba) + ", " + std::to_string(arraySectors) +
             " sectors) lies outside the space the header reserves for it";
      return false;
    }
    return true;
  }

  bool ReadEntries(const Header& h, std::vector<uint8_t>* array, std::string* why) {
    array->resize(static_cast<size_t>(h.entryCount) * h.entrySize);
    // A header with no entries skips the read, but the checksum of zero bytes must still match.
    if (!array->empty() && !disk_->Read(h.entriesLba * sectorSize_, array->data(), array->size(), why)) return false;
    const uint32_t computed = Crc32(array->data(), array->size());
    if (computed != h.arrayCrc) {
      *why = "partition entry array checksum " + Hex32(h.arrayCrc) + " does not match its content (" + Hex32(computed) +
             ")";
      return false;
    }
    return true;
  }

  ByteSource* disk_;
  uint32_t sectorSize_;
  uint64_t sectors_;
};

}  // namespace

// Looks at LBA 1 only; a disk with just its backup header left gives false here, though ReadGpt
// can still read it.
bool HasGptSignature(ByteSource* disk) {
  for (uint32_t size : kSectorSizes) {
    if (GptReader(disk, size).HasSignatureAt(1)) return true;
  }
  return false;
}

// For each sector size, the primary header is tried and then the backup; the first copy that reads
// completely wins. Reasons for failures are collected across sizes, so the final error explains
// every signed attempt.
bool ReadGpt(ByteSource* disk, PartitionTable* table, std::string* error) {
  const std::string name = disk->Name() + ": GPT: ";
  std::string tried;
  for (uint32_t size : kSectorSizes) {
    GptReader reader(disk, size);
    // The first sector, the primary header and the backup need three separate LBAs. This also
    // keeps `sectors() - 1` from wrapping on an empty disk.
    if (reader.sectors() < 3) continue;
    const uint64_t last = reader.sectors() - 1;
    const bool primarySigned = reader.HasSignatureAt(1);
    const bool backupSigned = reader.HasSignatureAt(last);
    if (!primarySigned && !backupSigned) continue;
    const std::string sectorText = " (" + std::to_string(size) + "-byte sectors)";
    std::string primaryWhy;
    if (primarySigned && reader.ReadAt(1, true, table, &primaryWhy)) {
      std::string backupWhy;
      PartitionTable backup;
      // The backup is read into a scratch table, so its damage cannot disturb the result. Damage
      // gives a notice only, and the two copies are not compared with each other.
      if (!reader.ReadAt(last, false, &backup, &backupWhy)) {
        table->notices.push_back(name + "the backup header at LBA " + std::to_string(last) + " is damaged (" +
                                 backupWhy + "); the primary header is used");
      }
      return true;
    }
    if (!primarySigned) primaryWhy = "no GPT header signature";
    std::string backupWhy;
    // Reusing `table` after a failed primary is fine because ReadAt replaces the partitions and
    // identity before it adds entries.
    if (backupSigned && reader.ReadAt(last, false, table, &backupWhy)) {
      table->notices.push_back(name + "the primary header at LBA 1 is damaged (" + primaryWhy +
                               "); partitions read from the backup header at LBA " + std::to_string(last));
      return true;
    }
    if (!backupSigned) backupWhy = "no GPT header signature";
    tried += (tried.empty() ? "" : "; ") + std::string("primary header at LBA 1") + sectorText + ": " + primaryWhy +
             "; backup header at LBA " + std::to_string(last) + ": " + backupWhy;
  }
  // A failed ReadAt may have left some partitions behind; callers must not see them beside an
  // error.
  table->partitions.clear();
  *error = name + (tried.empty() ? "the protective MBR announces a GPT, but no GPT header is at LBA 1 or at the "
                                   "disk's last LBA"
                                 : "damaged: " + tried);
  return false;
}

}  // namespace detail
}  // namespace volumes
