// Which ranges of a stream's disk hold data and which read as zeros,
// answered from the index alone (no payload is read): what an NBD server
// reports as its block status, so that qemu-img and nbdcopy skip the holes.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/streamsource/StreamDiskSource.h"

namespace streamsource {

// The most runs one call reports; a client asks again from where it ended.
constexpr size_t kMaxAllocationRuns = 4096;

// Calls `run(offset, length, zero)` for consecutive runs covering
// [offset, offset + length) from `offset` on, clipped to the disk's size,
// until the range is covered or kMaxAllocationRuns runs were reported.
// `zero` is true for a run that reads as zeros: a hole record, an extent a
// full copy does not hold, or a byte past a base's size. A run whose
// extent's item did not end complete is reported as data (reading it
// fails). Neighbouring runs of the same kind are joined.
void MapAllocation(const StreamDiskSource& disk, uint64_t offset, uint64_t length,
                   const std::function<void(uint64_t offset, uint64_t length, bool zero)>& run);

}  // namespace streamsource
