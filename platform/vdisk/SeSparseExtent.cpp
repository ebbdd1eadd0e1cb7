// Space-efficient sparse extents (seSparse): a constant header of 64-bit
// little-endian fields (magic 0xcafebabe, version 0x200000001, capacity,
// grain size 8 sectors, grain table size 64 sectors, flags, the offsets and
// sizes of the volatile header, journal, grain directory, grain tables and
// grains, all in sectors), a volatile header (magic 0xcafecafe; a journal to
// replay makes the extent unreadable), a grain directory of 64-bit entries
// naming tables by number (top 32 bits 0x10000000) and grain tables of
// 4096 64-bit entries whose top nibble says: 0 not held, 1 unmapped and
// 2 zero (both read as zeros), 3 allocated (the grain's number, its 12 low
// bits in bits 48 to 59).
#include "platform/strings/TextNumbers.h"
#include "platform/vdisk/SparseExtent.h"

namespace vdisk {
namespace {

constexpr uint64_t kConstMagic = 0xcafebabe;
constexpr uint64_t kVolatileMagic = 0xcafecafe;
constexpr uint64_t kVersion = 0x200000001;
constexpr uint64_t kGrainSectors = 8;
constexpr uint64_t kTableSectors = 64;
constexpr size_t kHeaderBytes = 512;

std::string Hex(uint64_t v) { return platform::HexText(v, 1); }

class SeSparseExtent : public SparseExtent {
 public:
  SeSparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache) : SparseExtent(std::move(file), cache) {}

  bool Open(uint64_t* directoryBudget, std::string* error) {
    unsigned char h[512];
    if (!ReadHeader(h, "seSparse header", error)) return false;
    auto field = [&](int i) { return Le64(h + 8 * i); };
    if (field(0) != kConstMagic) {
      *error = Where() + " has no seSparse magic";
      return false;
    }
    if (field(1) != kVersion) {
      *error = Where() + ": seSparse version " + Hex(field(1)) + " is not supported";
      return false;
    }
    if (field(3) != kGrainSectors || field(4) != kTableSectors || field(5) != 0) {
      *error = Where() + ": grain size " + std::to_string(field(3)) + ", grain table size " + std::to_string(field(4)) +
               " sectors and flags " + Hex(field(5)) + " are not supported (8, 64 and 0)";
      return false;
    }
    const uint64_t volatileSector = field(10);
    unsigned char v[kHeaderBytes];
    if (volatileSector > file_->size() / 512 || file_->size() - volatileSector * 512 < sizeof(v)) {
      *error = Where() + ": volatile header at sector " + std::to_string(volatileSector) +
               " lies beyond the end of the file";
      return false;
    }
    if (!file_->ReadAt(volatileSector * 512, reinterpret_cast<char*>(v), sizeof(v), error)) return false;
    if (Le64(v) != kVolatileMagic) {
      *error = Where() + ": no volatile header at sector " + std::to_string(volatileSector);
      return false;
    }
    if (Le64(v + 24) != 0) {
      *error = Where() + ": its journal must be replayed first (the extent was not closed cleanly)";
      return false;
    }
    if (!SetGeometry(field(2), kGrainSectors, kTableSectors * 512 / 8, 8, error)) return false;
    const uint64_t gdSector = field(16), gdSectors = field(17);
    tablesSector_ = field(18);
    grainsSector_ = field(24);
    if (gdSectors > UINT64_MAX / 64 || gdSectors * 64 < TablesNeeded()) {
      *error = Where() + ": its grain directory of " + std::to_string(gdSectors) + " sectors does not cover its " +
               std::to_string(field(2)) + " sectors";
      return false;
    }
    if (gdSector > UINT64_MAX / 512 || tablesSector_ > UINT32_MAX || grainsSector_ > UINT64_MAX / 512) {
      *error = Where() + ": grain directory, tables or grains beyond the end of the file";
      return false;
    }
    return ReadDirectory(gdSector * 512, 8, directoryBudget, error);
  }

 protected:
  bool DecodeTable(uint64_t entry, uint64_t index, uint64_t* sector, std::string* error) const override {
    if (entry == 0) {
      *sector = 0;
      return true;
    }
    if ((entry >> 32) != 0x10000000) {
      *error = Where() + ": grain directory entry " + std::to_string(index) + " is " + Hex(entry) +
               ", not an allocated grain table";
      return false;
    }
    *sector = tablesSector_ + (entry & 0xffffffff) * kTableSectors;
    return true;
  }

  bool DecodeGrain(uint64_t entry, uint64_t grain, Grain* out, std::string* error) const override {
    switch (entry >> 60) {
      case 0:
        if (entry == 0) return true;
        break;
      case 1:  // unmapped
      case 2:  // zero
        out->state = BlockState::kZero;
        return true;
      case 3: {
        const uint64_t number = ((entry >> 48) & 0xfff) | (entry & 0xffffffffffff) << 12;
        if (number > (UINT64_MAX / 512 - grainsSector_) / kGrainSectors) break;
        out->state = BlockState::kData;
        out->sector = grainsSector_ + number * kGrainSectors;
        return true;
      }
    }
    *error = Where() + ": grain table entry " + Hex(entry) + " of grain " + std::to_string(grain) + " is not valid";
    return false;
  }

 private:
  uint64_t tablesSector_ = 0;
  uint64_t grainsSector_ = 0;
};

}  // namespace

std::shared_ptr<SparseExtent> OpenSeSparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                                 uint64_t* directoryBudget, std::string* error) {
  return SparseExtent::Make<SeSparseExtent>(std::move(file), cache, directoryBudget, error);
}

}  // namespace vdisk
