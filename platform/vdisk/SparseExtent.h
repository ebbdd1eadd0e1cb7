// A sparse extent: a grain directory of grain tables of grains, all in one
// file. Three formats share this walk and differ only in their headers and
// in what a table entry means: hosted sparse extents ("KDMV", also
// stream-optimized with compressed grains, HostedSparseExtent.cpp), VMFS
// sparse extents ("COWD", CowdExtent.cpp) and space-efficient sparse
// extents (seSparse, SeSparseExtent.cpp).
//
// Open validates the header and the grain directory against the file's size
// and refuses what it cannot read. Grain table entries are checked as they
// are used: a grain that lies beyond the file, or a compressed grain that
// does not inflate to its grain, is an error naming the file, the grain and
// its offset. Grain tables are read on demand into a cache of a fixed
// number of tables that all sparse extents of one image (its parents'
// included) share, so memory does not grow with the disk, the number of
// extent files or the depth of a chain beyond the grain directories, which
// an image may hold at most kMaxGrainDirectoryEntries of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/util/LittleEndian.h"
#include "platform/vdisk/ImageFile.h"
#include "platform/vdisk/ImageFormat.h"

namespace vdisk {

// Grain directory entries (4 bytes each, one per grain table) one image may
// hold over all its distinct sparse extent files: 16 MiB, enough for 128 TiB
// of 64 KiB grains.
constexpr uint64_t kMaxGrainDirectoryEntries = uint64_t{1} << 22;

// Recently used grain tables, and the last grain inflated, of the sparse
// extents of one image; must outlive them.
class GrainTableCache {
 public:
  struct Slot {
    const void* owner = nullptr;
    uint64_t table = UINT64_MAX;
    std::vector<uint64_t> entries;
  };
  struct Inflated {
    const void* owner = nullptr;
    uint64_t grain = UINT64_MAX;
    std::vector<char> bytes;            // the grain (its valid length is bytes.size())
    std::vector<unsigned char> stored;  // the compressed bytes being inflated
  };
  static constexpr size_t kSlots = 64;
  Slot& SlotFor(const void* owner, uint64_t table) {
    return slots_[static_cast<size_t>((reinterpret_cast<uintptr_t>(owner) / 64 + table) % kSlots)];
  }
  Inflated& inflated() { return inflated_; }

 private:
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  Inflated inflated_;
};

class SparseExtent {
 public:
  virtual ~SparseExtent() = default;

  // Whether `head` (the first bytes of a file) starts like any sparse
  // extent; like a hosted sparse extent, which may be a whole monolithic disk.
  static bool HasMagic(const char* head, size_t size);
  static bool IsHosted(const char* head, size_t size);

  // Opens the sparse extent in `file`, of whichever format its magic names.
  // `directoryBudget` is the number of grain directory entries the image
  // may still hold; this extent's are taken from it, and an extent needing
  // more is refused.
  static std::shared_ptr<SparseExtent> Open(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                            uint64_t* directoryBudget, std::string* error);

  const std::string& path() const { return file_->path(); }
  uint64_t capacityBytes() const { return capacity_ * 512; }
  // The embedded descriptor ("" when there is none).
  const std::string& descriptor() const { return descriptor_; }

  // As the format operations: `offset` within capacityBytes().
  [[nodiscard]] bool Status(uint64_t offset, uint64_t max, uint64_t* length, BlockState* state, std::string* error);
  bool Read(uint64_t offset, char* buffer, size_t length, std::string* error);

  // Makes and opens an extent of format T.
  template <typename T>
  static std::shared_ptr<SparseExtent> Make(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                            uint64_t* directoryBudget, std::string* error) {
    auto extent = std::make_shared<T>(std::move(file), cache);
    if (!extent->Open(directoryBudget, error)) return nullptr;
    return extent;
  }

 protected:
  SparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache);

  struct Grain {
    BlockState state = BlockState::kUnallocated;
    uint64_t sector = 0;  // of the grain's data (of its marker when compressed)
  };
  // What table entry `entry` of grain `grain` means; false when it is not
  // a valid entry.
  [[nodiscard]] virtual bool DecodeGrain(uint64_t entry, uint64_t grain, Grain* out, std::string* error) const = 0;
  // The sector of grain table `index` from directory entry `entry` (0: no
  // table); false when it is not a valid entry.
  [[nodiscard]] virtual bool DecodeTable(uint64_t entry, uint64_t index, uint64_t* sector, std::string* error) const;

  // Validates and takes the geometry: capacity and grain size in sectors,
  // entries per grain table and the size of one table entry (4 or 8).
  [[nodiscard]] bool SetGeometry(uint64_t capacity, uint64_t grainSize, uint64_t tableEntries, unsigned entryBytes,
                                 std::string* error);
  // The number of grain tables the capacity needs.
  uint64_t TablesNeeded() const;
  // Reads the grain directory: TablesNeeded() entries of `entryBytes` at
  // byte `offset`, each a table checked to lie in the file.
  [[nodiscard]] bool ReadDirectory(uint64_t offset, unsigned entryBytes, uint64_t* directoryBudget, std::string* error);

  std::string Where() const { return "sparse extent [" + file_->path() + "]"; }
  // Reads the first 512 bytes, refusing a shorter file; `what` names the header.
  [[nodiscard]] bool ReadHeader(unsigned char* header, const char* what, std::string* error);

  std::shared_ptr<ImageFile> file_;
  GrainTableCache* cache_;
  uint64_t capacity_ = 0;   // sectors
  uint64_t grainSize_ = 0;  // sectors
  uint64_t tableEntries_ = 0;
  unsigned entryBytes_ = 4;
  bool compressed_ = false;          // grains are deflated, each behind a grain marker
  std::vector<uint32_t> directory_;  // sector of each grain table, 0 when none
  std::string descriptor_;

 private:
  // The state and place of grain `grain`, checked against the file.
  [[nodiscard]] bool Lookup(uint64_t grain, Grain* out, std::string* error);
  const std::vector<uint64_t>* LoadTable(uint64_t table, std::string* error);
  // The bytes of compressed grain `grain` stored behind the marker at `sector`.
  const std::vector<char>* Inflate(uint64_t grain, uint64_t sector, std::string* error);
  uint64_t GrainBytes() const { return grainSize_ * 512; }
  // How many bytes of grain `grain` the extent uses (the last may be short).
  uint64_t NeededBytes(uint64_t grain) const;
};

// One opener per format; SparseExtent::Open picks by magic.
std::shared_ptr<SparseExtent> OpenHostedSparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                                     uint64_t* directoryBudget, std::string* error);
std::shared_ptr<SparseExtent> OpenCowdExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                             uint64_t* directoryBudget, std::string* error);
std::shared_ptr<SparseExtent> OpenSeSparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                                 uint64_t* directoryBudget, std::string* error);

// Little-endian numbers of on-disk headers.
using platform::Le16;
using platform::Le32;
using platform::Le64;

}  // namespace vdisk
