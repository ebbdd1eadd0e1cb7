// VMFS sparse extents ("COWD", the grain format of vmfsSparse delta disks):
// a header of 32-bit little-endian fields after the magic (version, flags,
// capacity in sectors, grain size in sectors, grain directory sector, grain
// directory entries, ...), a grain directory of 32-bit sector offsets of
// grain tables of 4096 32-bit sector offsets of grains. Entry 0 is a grain
// the extent does not hold; there are no zeroed grains.
#include "platform/vdisk/SparseExtent.h"

namespace vdisk {
namespace {

constexpr uint64_t kTableEntries = 4096;

class CowdExtent : public SparseExtent {
 public:
  CowdExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache) : SparseExtent(std::move(file), cache) {}

  bool Open(uint64_t* directoryBudget, std::string* error) {
    unsigned char h[512];
    if (!ReadHeader(h, "COWD header", error)) return false;
    const uint32_t capacity = Le32(h + 12);
    const uint32_t grainSize = Le32(h + 16);
    const uint32_t gdSector = Le32(h + 20);
    const uint32_t gdEntries = Le32(h + 24);
    if (!SetGeometry(capacity, grainSize, kTableEntries, 4, error)) return false;
    if (gdEntries < TablesNeeded()) {
      *error = Where() + ": its grain directory of " + std::to_string(gdEntries) + " entries does not cover its " +
               std::to_string(capacity) + " sectors (" + std::to_string(TablesNeeded()) + " needed)";
      return false;
    }
    if (gdSector == 0 && TablesNeeded() != 0) {
      *error = Where() + ": no grain directory";
      return false;
    }
    return ReadDirectory(uint64_t{gdSector} * 512, 4, directoryBudget, error);
  }

 protected:
  bool DecodeGrain(uint64_t entry, uint64_t, Grain* out, std::string*) const override {
    if (entry != 0) {
      out->state = BlockState::kData;
      out->sector = entry;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<SparseExtent> OpenCowdExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                             uint64_t* directoryBudget, std::string* error) {
  return SparseExtent::Make<CowdExtent>(std::move(file), cache, directoryBudget, error);
}

}  // namespace vdisk
