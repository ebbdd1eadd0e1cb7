// Writers of the sparse formats qemu-img cannot create (VMFS sparse "COWD"
// and seSparse extents) and of stream-optimized disks with their grain
// directory in the footer, written from the formats' public descriptions.
// Tests check that qemu-img reads what these write as the block reader does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TestGrain {
  enum Kind { kData, kZero, kUnmapped } kind = kData;
  uint64_t index = 0;  // grain number
  std::string data;    // kData: the whole grain
};

// A COWD extent of `capacity` sectors, grains of `grainSectors`.
void WriteCowdExtent(const std::string& path, uint64_t capacity, uint64_t grainSectors,
                     const std::vector<TestGrain>& grains);
// A seSparse extent of `capacity` sectors (grains of 8 sectors).
void WriteSeSparseExtent(const std::string& path, uint64_t capacity, const std::vector<TestGrain>& grains);
// A monolithic stream-optimized disk of `capacity` sectors (grains of 128
// sectors, compressed with zlib, directory and tables after the grains, a
// footer). Data grains only, of any length (to make damaged ones). Returns
// the byte offset of each grain's marker.
std::vector<uint64_t> WriteStreamOptimized(const std::string& path, uint64_t capacity,
                                           const std::vector<TestGrain>& grains);

// A descriptor of one sparse extent: createType, CID, parent link (parentCid
// "ffffffff" and no hint for a base disk) and the extent line.
std::string SparseDescriptor(const std::string& createType, const std::string& cid, const std::string& parentCid,
                             const std::string& parentHint, uint64_t sectors, const std::string& extentType,
                             const std::string& extentFile);

// The CID a VMDK's descriptor (text, or embedded in a sparse file) gives.
std::string CidOf(const std::string& path);

}  // namespace testsupport
