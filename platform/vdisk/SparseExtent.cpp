/*
 * Reads sparse extents, where the disk is cut into grains found through a directory of grain
 * tables. Open picks a format by its magic, and the format's own opener checks the header with
 * ReadHeader, fixes the layout with SetGeometry and then calls ReadDirectory, which needs that
 * layout to count the tables. Later Status and Read both go through Lookup, which leaves the
 * meaning of an entry to the format's DecodeGrain. Loaded tables and the last inflated grain sit
 * in a cache handed in by the caller, so each held item is tagged with the extent it belongs to.
 */
#include "platform/vdisk/SparseExtent.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vdisk {
namespace {

constexpr uint32_t kHostedMagic = 0x564d444b;          // "KDMV"
constexpr uint32_t kCowdMagic = 0x44574f43;            // "COWD"
constexpr uint64_t kSeSparseMagic = 0xcafebabe;        // 64-bit, little-endian
constexpr uint64_t kMaxGrainSectors = 1u << 18;        // 128 MiB grains
constexpr uint64_t kMaxCompressedGrainSectors = 2048;  // 1 MiB: the inflated grain is held in memory
constexpr uint64_t kMaxTableEntries = 4096;
constexpr size_t kMarkerBytes = 12;  // sector (8), compressed size (4)
// Keeps every byte offset and rounding up to a grain table inside 64 bits.
constexpr uint64_t kMaxCapacitySectors = (uint64_t{1} << 62) / 512;

}  // namespace

bool SparseExtent::IsHosted(const char* head, size_t size) {
  return size >= 4 && Le32(reinterpret_cast<const unsigned char*>(head)) == kHostedMagic;
}

bool SparseExtent::HasMagic(const char* head, size_t size) {
  const auto* h = reinterpret_cast<const unsigned char*>(head);
  return IsHosted(head, size) || (size >= 4 && Le32(h) == kCowdMagic) || (size >= 8 && Le64(h) == kSeSparseMagic);
}

// A file with neither of the other two magics goes to the hosted opener, even one too short to
// hold a magic. Reading at most the file's size keeps such a file from failing here as truncated.
std::shared_ptr<SparseExtent> SparseExtent::Open(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                                 uint64_t* directoryBudget, std::string* error) {
  unsigned char head[8] = {0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(head), file->size()));
  if (!file->ReadAt(0, reinterpret_cast<char*>(head), n, error)) return nullptr;
  if (n >= 4 && Le32(head) == kCowdMagic) return OpenCowdExtent(std::move(file), cache, directoryBudget, error);
  if (n >= 8 && Le64(head) == kSeSparseMagic) return OpenSeSparseExtent(std::move(file), cache, directoryBudget, error);
  return OpenHostedSparseExtent(std::move(file), cache, directoryBudget, error);
}

SparseExtent::SparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache)
    : file_(std::move(file)), cache_(cache) {}

bool SparseExtent::ReadHeader(unsigned char* header, const char* what, std::string* error) {
  if (file_->size() < 512) {
    *error = Where() + " is " + std::to_string(file_->size()) + " bytes, shorter than its 512-byte " + what;
    return false;
  }
  return file_->ReadAt(0, reinterpret_cast<char*>(header), 512, error);
}

// The limit on the grain size depends on compressed_, so that must be set before this call. The
// fields change only once all checks have passed. The limits also keep products small: 2^18
// sectors times 4096 entries is 2^30 sectors per table.
bool SparseExtent::SetGeometry(uint64_t capacity, uint64_t grainSize, uint64_t tableEntries, unsigned entryBytes,
                               std::string* error) {
  if (capacity > kMaxCapacitySectors) {
    *error = Where() + ": capacity of " + std::to_string(capacity) + " sectors is beyond the 2^62 bytes supported";
    return false;
  }
  const uint64_t maxGrain = compressed_ ? kMaxCompressedGrainSectors : kMaxGrainSectors;
  if (grainSize == 0 || grainSize > maxGrain) {
    *error = Where() + ": grain size of " + std::to_string(grainSize) + " sectors is not 1 to " +
             std::to_string(maxGrain) + (compressed_ ? " (compressed grains)" : "");
    return false;
  }
  if (tableEntries == 0 || tableEntries > kMaxTableEntries) {
    *error = Where() + ": " + std::to_string(tableEntries) + " entries per grain table (1 to " +
             std::to_string(kMaxTableEntries) + " supported)";
    return false;
  }
  capacity_ = capacity;
  grainSize_ = grainSize;
  tableEntries_ = tableEntries;
  entryBytes_ = entryBytes;
  return true;
}

// Rounds up, so a partly used last table counts. With 128-sector grains and 512 entries a table
// covers 65536 sectors, and a capacity of 100000 sectors needs 2 tables. SetGeometry must have
// run, since it refuses the zeros that would make the divisor zero.
uint64_t SparseExtent::TablesNeeded() const {
  const uint64_t sectorsPerTable = grainSize_ * tableEntries_;
  return capacity_ / sectorsPerTable + (capacity_ % sectorsPerTable ? 1 : 0);
}

// By default an entry is the table's sector itself, with 0 for a missing table. Formats that
// number their tables override this.
bool SparseExtent::DecodeTable(uint64_t entry, uint64_t, uint64_t* sector, std::string*) const {
  *sector = entry;
  return true;
}

bool SparseExtent::ReadDirectory(uint64_t offset, unsigned entryBytes, uint64_t* directoryBudget, std::string* error) {
  const uint64_t tables = TablesNeeded();
  const uint64_t fileSize = file_->size();
  // The budget is checked before anything is allocated, so a header cannot demand an arbitrarily
  // large directory. It is reduced only when the whole directory has been accepted.
  if (tables > *directoryBudget) {
    *error = Where() + ": its grain directory of " + std::to_string(tables) + " entries (grain size " +
             std::to_string(grainSize_) + " sectors, " + std::to_string(tableEntries_) +
             " entries per table) exceeds what one image may hold (" + std::to_string(kMaxGrainDirectoryEntries) +
             " entries over all its sparse extents)";
    return false;
  }
  // Dividing the remaining bytes avoids an overflowing product, and testing the offset first keeps
  // the subtraction from wrapping. In a 1536-byte file an offset of 1024 leaves 512 bytes, room
  // for 128 four-byte entries.
  if (offset > fileSize || tables > (fileSize - offset) / entryBytes) {
    *error = Where() + ": grain directory at sector " + std::to_string(offset / 512) + " with " +
             std::to_string(tables) + " entries lies beyond the end of the file (" + std::to_string(fileSize) +
             " bytes)";
    return false;
  }
  std::vector<unsigned char> raw(static_cast<size_t>(tables) * entryBytes);
  if (!raw.empty() && !file_->ReadAt(offset, reinterpret_cast<char*>(raw.data()), raw.size(), error)) return false;
  directory_.assign(static_cast<size_t>(tables), 0);
  const uint64_t tableBytes = tableEntries_ * entryBytes_;
  for (uint64_t i = 0; i < tables; ++i) {
    const unsigned char* p = raw.data() + i * entryBytes;
    uint64_t sector = 0;
    if (!DecodeTable(entryBytes == 8 ? Le64(p) : Le32(p), i, &sector, error)) return false;
    if (sector == 0) continue;
    // Sectors are kept in 32 bits, so larger ones are refused before the narrowing below. The
    // second test must come before the third, which would wrap for a table starting past the end.
    if (sector > UINT32_MAX || sector > fileSize / 512 || fileSize - sector * 512 < tableBytes) {
      *error = Where() + ": grain table " + std::to_string(i) + " at offset " + std::to_string(sector * 512) +
               " lies beyond the end of the file (" + std::to_string(fileSize) + " bytes)";
      return false;
    }
    directory_[i] = static_cast<uint32_t>(sector);
  }
  *directoryBudget -= tables;
  return true;
}

// Needs a table whose directory entry is not 0. Different tables can share a slot, hence the
// comparison of both owner and number. The result points into the slot and may be overwritten by
// the next load.
const std::vector<uint64_t>* SparseExtent::LoadTable(uint64_t table, std::string* error) {
  GrainTableCache::Slot& slot = cache_->SlotFor(this, table);
  if (slot.owner == this && slot.table == table) return &slot.entries;
  std::vector<unsigned char> raw(static_cast<size_t>(tableEntries_ * entryBytes_));
  // The slot belongs to nobody until it is completely filled, so after a failed read the next
  // lookup reads the table again.
  slot.owner = nullptr;
  // The sector is widened before multiplying: in 32 bits, sector 8388608 times 512 would wrap to
  // 0.
  if (!file_->ReadAt(uint64_t{directory_[table]} * 512, reinterpret_cast<char*>(raw.data()), raw.size(), error)) {
    return nullptr;
  }
  slot.entries.resize(static_cast<size_t>(tableEntries_));
  for (size_t i = 0; i < slot.entries.size(); ++i) {
    slot.entries[i] = entryBytes_ == 8 ? Le64(raw.data() + 8 * i) : Le32(raw.data() + 4 * i);
  }
  slot.owner = this;
  slot.table = table;
  return &slot.entries;
}

// The last grain may reach past the capacity: with 200 sectors and 128-sector grains, grain 1
// needs only 72 sectors, 36864 bytes. The grain must start below the capacity or the subtraction
// wraps.
uint64_t SparseExtent::NeededBytes(uint64_t grain) const {
  return std::min(GrainBytes(), capacityBytes() - grain * GrainBytes());
}

// With 512 entries per table, grain 1000 is entry 488 of table 1. A missing table is no error: the
// result keeps its default state.
bool SparseExtent::Lookup(uint64_t grain, Grain* out, std::string* error) {
  const uint64_t table = grain / tableEntries_;
  *out = Grain();
  if (table >= directory_.size() || directory_[table] == 0) return true;
  const std::vector<uint64_t>* entries = LoadTable(table, error);
  if (!entries) return false;
  if (!DecodeGrain((*entries)[grain % tableEntries_], grain, out, error)) return false;
  if (out->state != BlockState::kData) return true;
  // The grain (or its marker) must lie in the file, at least as far as the disk uses it.
  const uint64_t needed = compressed_ ? kMarkerBytes : NeededBytes(grain);
  const uint64_t size = file_->size();
  if (out->sector > size / 512 || size - out->sector * 512 < needed) {
    *error = Where() + ": grain " + std::to_string(grain) + " at offset " + std::to_string(out->sector * 512) +
             " lies beyond the end of the file (" + std::to_string(size) + " bytes)";
    return false;
  }
  return true;
}

// Takes the state of the first grain and extends the run while the following grains match. The
// offset must lie below the capacity. An invalid entry met while extending fails the whole query,
// even if the first grain was fine.
bool SparseExtent::Status(uint64_t offset, uint64_t max, uint64_t* length, BlockState* state, std::string* error) {
  const uint64_t grainBytes = GrainBytes();
  const uint64_t end = offset + std::min(max, capacityBytes() - offset);
  uint64_t grain = offset / grainBytes;
  Grain g;
  if (!Lookup(grain, &g, error)) return false;
  *state = g.state;
  uint64_t runEnd = (grain + 1) * grainBytes;
  const uint64_t tableBytes = grainBytes * tableEntries_;
  while (runEnd < end) {
    const uint64_t table = runEnd / tableBytes;
    // Skips a missing table in one step, 32 MiB with 512 grains of 64 KiB. This may overshoot the
    // requested end, so the length is trimmed after the loop.
    if (*state == BlockState::kUnallocated && table < directory_.size() && directory_[table] == 0) {
      runEnd = (table + 1) * tableBytes;  // a whole missing grain table: unallocated
      continue;
    }
    if (!Lookup(runEnd / grainBytes, &g, error)) return false;
    if (g.state != *state) break;
    runEnd += grainBytes;
  }
  *length = std::min(runEnd, end) - offset;
  return true;
}

// Keeps one inflated grain per cache, so reading a grain in several pieces inflates it once. The
// result is valid until another grain is inflated through the same cache.
const std::vector<char>* SparseExtent::Inflate(uint64_t grain, uint64_t sector, std::string* error) {
  GrainTableCache::Inflated& held = cache_->inflated();
  if (held.owner == this && held.grain == grain) return &held.bytes;
  // The held bytes are about to be overwritten, and a failure halfway must not leave them labelled
  // as the earlier grain.
  held.owner = nullptr;
  const uint64_t at = sector * 512;
  const std::string what = Where() + ": compressed grain " + std::to_string(grain) + " at offset " + std::to_string(at);
  unsigned char marker[kMarkerBytes];
  if (!file_->ReadAt(at, reinterpret_cast<char*>(marker), sizeof(marker), error)) return nullptr;
  const uint64_t lba = Le64(marker);
  const uint32_t stored = Le32(marker + 8);
  // The marker must name the grain's first disk sector: grain 3 of 128 sectors is marked 384.
  if (lba != grain * grainSize_) {
    *error = what + " is marked as sector " + std::to_string(lba) + ", not " + std::to_string(grain * grainSize_) +
             " (damaged marker or grain table)";
    return nullptr;
  }
  // Deflate never grows data by more than a few bytes per block; twice the grain is generous.
  if (stored == 0 || stored > 2 * GrainBytes() || stored > file_->size() - at - kMarkerBytes) {
    *error = what + " claims " + std::to_string(stored) + " compressed bytes (1 to " +
             std::to_string(2 * GrainBytes()) + ", within the file)";
    return nullptr;
  }
  held.stored.resize(stored);
  if (!file_->ReadAt(at + kMarkerBytes, reinterpret_cast<char*>(held.stored.data()), stored, error)) return nullptr;
  held.bytes.resize(static_cast<size_t>(GrainBytes()));
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) {
    *error = what + ": cannot start inflating";
    return nullptr;
  }
  z.next_in = held.stored.data();
  z.avail_in = stored;
  z.next_out = reinterpret_cast<Bytef*>(held.bytes.data());
  z.avail_out = static_cast<uInt>(held.bytes.size());
  // All input and room for a full grain are supplied at once, so a single call must reach the end
  // of the stream.
  const int result = inflate(&z, Z_FINISH);
  const std::string message = z.msg ? z.msg : "";
  const uint64_t produced = z.total_out;
  inflateEnd(&z);
  if (result != Z_STREAM_END) {
    // zlib gives the same code for a full output and for exhausted input; the room left tells them
    // apart.
    if (result == Z_BUF_ERROR && z.avail_out == 0) {
      *error = what + " is damaged: it inflates past its grain size of " + std::to_string(GrainBytes()) + " bytes";
    } else if (result == Z_BUF_ERROR) {
      *error = what + " is damaged: its " + std::to_string(stored) + " compressed bytes end before the grain does";
    } else {
      *error = what + " is damaged: " + (message.empty() ? "zlib error " + std::to_string(result) : message);
    }
    return nullptr;
  }
  // Only the last grain may come out short, because NeededBytes stops at the capacity.
  if (produced < NeededBytes(grain)) {
    *error = what + " is damaged: it inflates to " + std::to_string(produced) + " bytes, short of its " +
             std::to_string(NeededBytes(grain));
    return nullptr;
  }
  held.owner = this;
  held.grain = grain;
  return &held.bytes;
}

// Cuts the range at grain boundaries and collects neighbouring uncompressed pieces into one
// pending file read.
bool SparseExtent::Read(uint64_t offset, char* buffer, size_t length, std::string* error) {
  const uint64_t grainBytes = GrainBytes();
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
    // With 64 KiB grains, offset 100000 is byte 34464 of grain 1, and the piece is at most 31072
    // bytes.
    const uint64_t inGrain = at - grain * grainBytes;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(grainBytes - inGrain, length - done));
    Grain g;
    if (!Lookup(grain, &g, error)) return false;
    if (g.state != BlockState::kData) {
      // The pending read must end here. If the next data grain followed the earlier one in the
      // file, it would be joined to it and land in the buffer where these zeros belong.
      if (!flush()) return false;
      std::memset(buffer + done, 0, piece);
    } else if (compressed_) {
      if (!flush()) return false;
      const std::vector<char>* bytes = Inflate(grain, g.sector, error);
      if (!bytes) return false;
      std::memcpy(buffer + done, bytes->data() + inGrain, piece);
    } else {
      const uint64_t fileAt = g.sector * 512 + inGrain;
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
  // The last run is still pending when the loop ends; without this its part of the buffer would
  // stay unfilled.
  return flush();
}

}  // namespace vdisk
