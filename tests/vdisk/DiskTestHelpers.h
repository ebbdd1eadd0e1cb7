// Helpers of the virtual disk tests: images built with truncate/pwrite and
// with qemu-img/qemu-io, full passes over a disk, byte comparisons against
// a raw reference.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "interfaces/CArchiveVirtualDiskFile.h"

namespace vdisktest {

constexpr uint64_t kMiB = 1 << 20;

// Runs a shell command; gtest-fails (non-fatally) with its output when it
// does not exit 0. Returns whether it did.
bool Sh(const std::string& command);

// A file of `size` bytes with no data (all hole).
void MakeSparseFile(const std::string& path, uint64_t size);
// Writes `length` bytes of `value` at `offset` (allocates them, zeros too).
void Fill(const std::string& path, uint64_t offset, uint64_t length, unsigned char value);
// Deallocates [offset, offset + length) keeping the size.
void PunchHole(const std::string& path, uint64_t offset, uint64_t length);
std::string ReadRange(const std::string& path, uint64_t offset, uint64_t length);
uint64_t FileSize(const std::string& path);
// Patches a little-endian number into a file.
void Patch32(const std::string& path, uint64_t offset, uint32_t value);
void Patch64(const std::string& path, uint64_t offset, uint64_t value);
uint32_t Read32(const std::string& path, uint64_t offset);
uint64_t Read64(const std::string& path, uint64_t offset);
// Whether the file holds any data in [offset, offset + length).
bool HasData(const std::string& path, uint64_t offset, uint64_t length);

// The extents in [first, last] (1-based) that [offset, offset + length) touches.
void AddTouched(std::set<uint64_t>* extents, uint64_t offset, uint64_t length, uint64_t extentSize);

struct Returned {
  uint64_t number = 0;
  std::string data;  // the buffer's valid bytes
};

// GetNextBlock until it fails; `end` is that failure.
std::vector<Returned> ReadAll(CArchiveVirtualDiskFile& disk, CArchiveVirtualDiskFile::Context_t& ctx, CZuError* end);

// Numbers of the returned extents.
std::set<uint64_t> Numbers(const std::vector<Returned>& extents);

// Full pass from a fresh context compared with the raw image `reference`:
// the returned extents are exactly `expected`, in ascending order, each
// equal to the reference's bytes (short last extent included), the pass ends
// with the end-of-disk error, GetAllocatedExtentCount agrees, and no extent
// left out holds data in the reference.
void ExpectRoundTrip(CArchiveVirtualDiskFile& disk, const std::string& reference, uint64_t extentSize,
                     const std::set<uint64_t>& expected);

// qemu-img convert to a raw file next to `image`; returns its path.
std::string ConvertToRaw(const std::string& image);

}  // namespace vdisktest
