// Hosted sparse extents ("KDMV"): a 512-byte header, a grain directory of
// 32-bit sector offsets of grain tables of 32-bit sector offsets of grains.
// Entry 0 is a grain the extent does not hold (its parent's, or zeros); 1
// is a zeroed grain when the header says so.
//
// Stream-optimized extents are hosted sparse extents whose grains are
// deflated (zlib) behind a grain marker (the grain's first sector, 8 bytes,
// and the compressed size, 4 bytes). Their grain directory may be written
// after the grains: the header then says "at the end" and the footer, a
// second header 1024 bytes before the end of the file between a footer
// marker and an end-of-stream marker, has the real offsets.
#include <cstring>

#include "platform/vdisk/SparseExtent.h"
#include "platform/vdisk/VmdkDescriptor.h"

namespace vdisk {
namespace {

constexpr uint64_t kGrainDirectoryAtEnd = UINT64_MAX;
constexpr uint32_t kFlagNewlineTest = 1u << 0;
constexpr uint32_t kFlagZeroedGrains = 1u << 2;
constexpr uint32_t kFlagMarkers = 1u << 17;
constexpr uint16_t kCompressionDeflate = 1;
constexpr uint32_t kMaxTableEntries = 512;
constexpr size_t kHeaderBytes = 512;
constexpr uint32_t kMarkerEndOfStream = 0, kMarkerFooter = 3;

class HostedSparseExtent : public SparseExtent {
 public:
  HostedSparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache) : SparseExtent(std::move(file), cache) {}
  bool Open(uint64_t* directoryBudget, std::string* error);

 protected:
  bool DecodeGrain(uint64_t entry, uint64_t, Grain* out, std::string*) const override {
    if (entry == kZeroedEntry && zeroedGrains_) {
      out->state = BlockState::kZero;
    } else if (entry != 0) {
      out->state = BlockState::kData;
      out->sector = entry;
    }
    return true;
  }

 private:
  static constexpr uint64_t kZeroedEntry = 1;
  // Replaces the header `h` with the footer's when the directory is at the end.
  bool ReadFooter(unsigned char* h, std::string* error);
  bool zeroedGrains_ = false;
};

bool HostedSparseExtent::ReadFooter(unsigned char* h, std::string* error) {
  const uint64_t size = file_->size();
  unsigned char tail[3 * 512];
  if (size < kHeaderBytes + sizeof(tail)) {
    *error = Where() + ": its grain directory is at the end, but the file of " + std::to_string(size) +
             " bytes has no room for a footer";
    return false;
  }
  if (!file_->ReadAt(size - sizeof(tail), reinterpret_cast<char*>(tail), sizeof(tail), error)) return false;
  const unsigned char* footerMarker = tail;
  const unsigned char* footer = tail + 512;
  const unsigned char* endMarker = tail + 1024;
  if (Le32(footerMarker + 8) != 0 || Le32(footerMarker + 12) != kMarkerFooter ||
      !IsHosted(reinterpret_cast<const char*>(footer), 512) || Le64(endMarker) != 0 || Le32(endMarker + 8) != 0 ||
      Le32(endMarker + 12) != kMarkerEndOfStream) {
    *error = Where() + ": its grain directory is at the end, but there is no valid footer at offset " +
             std::to_string(size - 1024) + " (footer marker, footer, end-of-stream marker)";
    return false;
  }
  std::memcpy(h, footer, kHeaderBytes);
  if (Le64(h + 56) == kGrainDirectoryAtEnd) {
    *error = Where() + ": the footer too puts the grain directory at the end";
    return false;
  }
  return true;
}

bool HostedSparseExtent::Open(uint64_t* directoryBudget, std::string* error) {
  unsigned char h[kHeaderBytes];
  if (!ReadHeader(h, "header", error)) return false;
  if (!IsHosted(reinterpret_cast<const char*>(h), sizeof(h))) {
    *error = Where() + " has no sparse extent magic";
    return false;
  }
  if (Le64(h + 56) == kGrainDirectoryAtEnd && !ReadFooter(h, error)) return false;
  const uint32_t version = Le32(h + 4);
  const uint32_t flags = Le32(h + 8);
  const uint64_t descriptorOffset = Le64(h + 28);
  const uint64_t descriptorSize = Le64(h + 36);
  const uint32_t tableEntries = Le32(h + 44);
  const uint64_t gdOffset = Le64(h + 56);
  const uint16_t compression = Le16(h + 77);

  if (version < 1 || version > 3) {
    *error = Where() + ": unsupported version " + std::to_string(version);
    return false;
  }
  if (compression != 0 && compression != kCompressionDeflate) {
    *error = Where() + ": compression algorithm " + std::to_string(compression) + " is not supported (deflate only)";
    return false;
  }
  compressed_ = compression == kCompressionDeflate;
  if (compressed_ && !(flags & kFlagMarkers)) {
    *error = Where() + ": compressed grains without grain markers are not supported";
    return false;
  }
  if ((flags & kFlagNewlineTest) && (h[73] != '\n' || h[74] != ' ' || h[75] != '\r' || h[76] != '\n')) {
    *error = Where() + ": header line-end test failed (file damaged by a text-mode transfer)";
    return false;
  }
  zeroedGrains_ = (flags & kFlagZeroedGrains) != 0;
  const uint64_t grainSize = Le64(h + 20);
  if (grainSize == 0 || (grainSize & (grainSize - 1)) != 0) {
    *error = Where() + ": grain size of " + std::to_string(grainSize) + " sectors is not a power of two";
    return false;
  }
  if (tableEntries > kMaxTableEntries) {
    *error = Where() + ": " + std::to_string(tableEntries) + " entries per grain table (1 to 512 supported)";
    return false;
  }
  if (!SetGeometry(Le64(h + 12), grainSize, tableEntries, 4, error)) return false;
  if (gdOffset == 0) {
    *error = Where() + ": no primary grain directory";
    return false;
  }
  if (gdOffset > UINT64_MAX / 512) {
    *error = Where() + ": grain directory at sector " + std::to_string(gdOffset) + " lies beyond the end of the file";
    return false;
  }
  if (!ReadDirectory(gdOffset * 512, 4, directoryBudget, error)) return false;

  const uint64_t fileSize = file_->size();
  if (descriptorOffset != 0 && descriptorSize != 0) {
    if (descriptorSize > kMaxDescriptorBytes / 512 || descriptorOffset > fileSize / 512 ||
        descriptorSize * 512 > fileSize - descriptorOffset * 512) {
      *error = Where() + ": embedded descriptor at sector " + std::to_string(descriptorOffset) + " (" +
               std::to_string(descriptorSize) + " sectors) lies beyond the file or exceeds " +
               std::to_string(kMaxDescriptorBytes) + " bytes";
      return false;
    }
    descriptor_.assign(static_cast<size_t>(descriptorSize * 512), '\0');
    if (!file_->ReadAt(descriptorOffset * 512, &descriptor_[0], descriptor_.size(), error)) return false;
    descriptor_.resize(std::strlen(descriptor_.c_str()));  // the text ends at its first NUL
  }
  return true;
}

}  // namespace

std::shared_ptr<SparseExtent> OpenHostedSparseExtent(std::shared_ptr<ImageFile> file, GrainTableCache* cache,
                                                     uint64_t* directoryBudget, std::string* error) {
  return SparseExtent::Make<HostedSparseExtent>(std::move(file), cache, directoryBudget, error);
}

}  // namespace vdisk
