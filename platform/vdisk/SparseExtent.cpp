#include "platform/vdisk/SparseExtent.h"

#include <algorithm>
#include <cstring>

#include "platform/vdisk/VmdkDescriptor.h"

namespace vdisk {
namespace {

constexpr uint32_t kMagic = 0x564d444b;  // "KDMV" little-endian
constexpr uint64_t kGrainDirectoryAtEnd = UINT64_MAX;
constexpr uint32_t kFlagNewlineTest = 1u << 0;
constexpr uint32_t kFlagZeroedGrains = 1u << 2;
constexpr uint32_t kFlagCompressed = 1u << 16;
constexpr uint32_t kFlagMarkers = 1u << 17;
constexpr uint64_t kMaxGrainSectors = 1u << 18;  // 128 MiB grains
constexpr uint32_t kMaxTableEntries = 512;
constexpr size_t kHeaderBytes = 512;
// Keeps every byte offset and rounding up to a grain table inside 64 bits.
constexpr uint64_t kMaxCapacitySectors = (uint64_t{1} << 62) / 512;

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void DecodeEntries(const unsigned char* raw, size_t count, std::vector<uint32_t>* out) {
  out->resize(count);
  for (size_t i = 0; i < count; ++i) (*out)[i] = Le32(raw + 4 * i);
}

}  // namespace

bool SparseExtent::HasMagic(const char* head, size_t size) {
  return size >= 4 && Le32(reinterpret_cast<const unsigned char*>(head)) == kMagic;
}

bool SparseExtent::Open(std::shared_ptr<ImageFile> file, GrainTableCache* cache, uint64_t* directoryBudget,
                        std::string* error) {
  file_ = std::move(file);
  cache_ = cache;
  const std::string& path = file_->path();
  const std::string where = "sparse extent [" + path + "]";
  if (file_->size() < kHeaderBytes) {
    *error = where + " is " + std::to_string(file_->size()) + " bytes, shorter than its 512-byte header";
    return false;
  }
  unsigned char h[kHeaderBytes];
  if (!file_->ReadAt(0, reinterpret_cast<char*>(h), sizeof(h), error)) return false;
  if (Le32(h) != kMagic) {
    *error = where + " has no sparse extent magic";
    return false;
  }
  const uint32_t version = Le32(h + 4);
  const uint32_t flags = Le32(h + 8);
  capacity_ = Le64(h + 12);
  grainSize_ = Le64(h + 20);
  const uint64_t descriptorOffset = Le64(h + 28);
  const uint64_t descriptorSize = Le64(h + 36);
  tableEntries_ = Le32(h + 44);
  const uint64_t gdOffset = Le64(h + 56);
  const uint16_t compression = Le16(h + 77);

  if (version < 1 || version > 3) {
    *error = where + ": unsupported version " + std::to_string(version);
    return false;
  }
  if ((flags & kFlagCompressed) || (flags & kFlagMarkers) || compression != 0 || gdOffset == kGrainDirectoryAtEnd) {
    *error = where + ": compressed (stream-optimized) extents are not supported";
    return false;
  }
  if ((flags & kFlagNewlineTest) && (h[73] != '\n' || h[74] != ' ' || h[75] != '\r' || h[76] != '\n')) {
    *error = where + ": header line-end test failed (file damaged by a text-mode transfer)";
    return false;
  }
  zeroedGrains_ = (flags & kFlagZeroedGrains) != 0;
  if (capacity_ > kMaxCapacitySectors) {
    *error = where + ": capacity of " + std::to_string(capacity_) + " sectors is beyond the 2^62 bytes supported";
    return false;
  }
  if (grainSize_ == 0 || grainSize_ > kMaxGrainSectors || (grainSize_ & (grainSize_ - 1)) != 0) {
    *error = where + ": grain size of " + std::to_string(grainSize_) + " sectors is not a power of two up to " +
             std::to_string(kMaxGrainSectors);
    return false;
  }
  if (tableEntries_ == 0 || tableEntries_ > kMaxTableEntries) {
    *error = where + ": " + std::to_string(tableEntries_) + " entries per grain table (1 to 512 supported)";
    return false;
  }
  if (gdOffset == 0) {
    *error = where + ": no primary grain directory";
    return false;
  }

  // The grain directory: one entry per grain table, all inside the file.
  const uint64_t sectorsPerTable = grainSize_ * tableEntries_;
  const uint64_t tables = capacity_ / sectorsPerTable + (capacity_ % sectorsPerTable ? 1 : 0);
  const uint64_t fileSize = file_->size();
  if (tables > *directoryBudget) {
    *error = where + ": its grain directory of " + std::to_string(tables) + " entries (grain size " +
             std::to_string(grainSize_) + " sectors, " + std::to_string(tableEntries_) +
             " entries per table) exceeds what one image may hold (" + std::to_string(kMaxGrainDirectoryEntries) +
             " entries over all its sparse extents)";
    return false;
  }
  if (gdOffset > fileSize / 512 || tables > (fileSize - gdOffset * 512) / 4) {
    *error = where + ": grain directory at sector " + std::to_string(gdOffset) + " with " + std::to_string(tables) +
             " entries lies beyond the end of the file (" + std::to_string(fileSize) + " bytes)";
    return false;
  }
  std::vector<unsigned char> raw(static_cast<size_t>(tables) * 4);
  if (!raw.empty() && !file_->ReadAt(gdOffset * 512, reinterpret_cast<char*>(raw.data()), raw.size(), error)) {
    return false;
  }
  DecodeEntries(raw.data(), static_cast<size_t>(tables), &directory_);
  for (uint64_t i = 0; i < tables; ++i) {
    uint64_t at = static_cast<uint64_t>(directory_[i]) * 512;
    if (directory_[i] != 0 && (at > fileSize || fileSize - at < uint64_t{tableEntries_} * 4)) {
      *error = where + ": grain table " + std::to_string(i) + " at offset " + std::to_string(at) +
               " lies beyond the end of the file (" + std::to_string(fileSize) + " bytes)";
      return false;
    }
  }

  if (descriptorOffset != 0 && descriptorSize != 0) {
    if (descriptorSize > kMaxDescriptorBytes / 512 || descriptorOffset > fileSize / 512 ||
        descriptorSize * 512 > fileSize - descriptorOffset * 512) {
      *error = where + ": embedded descriptor at sector " + std::to_string(descriptorOffset) + " (" +
               std::to_string(descriptorSize) + " sectors) lies beyond the file or exceeds " +
               std::to_string(kMaxDescriptorBytes) + " bytes";
      return false;
    }
    descriptor_.assign(static_cast<size_t>(descriptorSize * 512), '\0');
    if (!file_->ReadAt(descriptorOffset * 512, &descriptor_[0], descriptor_.size(), error)) return false;
    descriptor_.resize(std::strlen(descriptor_.c_str()));  // the text ends at its first NUL
  }
  *directoryBudget -= tables;
  return true;
}

const std::vector<uint32_t>* SparseExtent::LoadTable(uint64_t table, std::string* error) {
  GrainTableCache::Slot& slot = cache_->SlotFor(this, table);
  if (slot.owner == this && slot.table == table) return &slot.entries;
  std::vector<unsigned char> raw(size_t{tableEntries_} * 4);
  slot.owner = nullptr;
  if (!file_->ReadAt(uint64_t{directory_[table]} * 512, reinterpret_cast<char*>(raw.data()), raw.size(), error)) {
    return nullptr;
  }
  DecodeEntries(raw.data(), tableEntries_, &slot.entries);
  slot.owner = this;
  slot.table = table;
  return &slot.entries;
}

bool SparseExtent::GrainSector(uint64_t grain, uint32_t* sector, std::string* error) {
  const uint64_t table = grain / tableEntries_;
  if (table >= directory_.size() || directory_[table] == 0) {
    *sector = kUnallocated;
    return true;
  }
  const std::vector<uint32_t>* entries = LoadTable(table, error);
  if (!entries) return false;
  *sector = (*entries)[grain % tableEntries_];
  if (!HasData(*sector)) return true;
  // The grain must lie in the file, at least as far as the disk uses it.
  const uint64_t grainBytes = grainSize_ * 512;
  const uint64_t needed = std::min(grainBytes, capacityBytes() - grain * grainBytes);
  const uint64_t at = uint64_t{*sector} * 512;
  if (at > file_->size() || file_->size() - at < needed) {
    *error = "sparse extent [" + file_->path() + "]: grain " + std::to_string(grain) + " at offset " +
             std::to_string(at) + " lies beyond the end of the file (" + std::to_string(file_->size()) + " bytes)";
    return false;
  }
  return true;
}

bool SparseExtent::Status(uint64_t offset, uint64_t max, uint64_t* length, bool* allocated, std::string* error) {
  const uint64_t grainBytes = grainSize_ * 512;
  const uint64_t end = offset + std::min(max, capacityBytes() - offset);
  uint64_t grain = offset / grainBytes;
  uint32_t sector = 0;
  if (!GrainSector(grain, &sector, error)) return false;
  *allocated = HasData(sector);
  uint64_t runEnd = (grain + 1) * grainBytes;
  const uint64_t tableBytes = grainBytes * tableEntries_;
  while (runEnd < end) {
    const uint64_t table = runEnd / tableBytes;
    if (!*allocated && table < directory_.size() && directory_[table] == 0) {
      runEnd = (table + 1) * tableBytes;  // a whole missing grain table: no data
      continue;
    }
    if (!GrainSector(runEnd / grainBytes, &sector, error)) return false;
    if (HasData(sector) != *allocated) break;
    runEnd += grainBytes;
  }
  *length = std::min(runEnd, end) - offset;
  return true;
}

bool SparseExtent::Read(uint64_t offset, char* buffer, size_t length, std::string* error) {
  const uint64_t grainBytes = grainSize_ * 512;
  // Contiguous grains are read with one pread.
  uint64_t pendingFile = 0;
  char* pendingBuffer = nullptr;
  size_t pendingLength = 0;
  auto flush = [&]() {
    if (pendingLength == 0) return true;
    bool ok = file_->ReadAt(pendingFile, pendingBuffer, pendingLength, error);
    pendingLength = 0;
    return ok;
  };
  size_t done = 0;
  while (done < length) {
    const uint64_t at = offset + done;
    const uint64_t grain = at / grainBytes;
    const uint64_t inGrain = at - grain * grainBytes;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(grainBytes - inGrain, length - done));
    uint32_t sector = 0;
    if (!GrainSector(grain, &sector, error)) return false;
    if (!HasData(sector)) {
      if (!flush()) return false;
      std::memset(buffer + done, 0, piece);
    } else {
      const uint64_t fileAt = uint64_t{sector} * 512 + inGrain;
      if (pendingLength != 0 && pendingFile + pendingLength == fileAt) {
        pendingLength += piece;
      } else {
        if (!flush()) return false;
        pendingFile = fileAt;
        pendingBuffer = buffer + done;
        pendingLength = piece;
      }
    }
    done += piece;
  }
  return flush();
}

}  // namespace vdisk
