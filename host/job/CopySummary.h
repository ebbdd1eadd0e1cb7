// The figures line at the end of a copy or run, in words a person reads
// right: counts with their singular or plural, what was sent, and why the
// other extents were not (not allocated in a full copy, unchanged since a
// change id, before the start extent).
#pragma once

#include <cstdint>
#include <string>

#include "host/job/CopyTracker.h"
#include "host/job/JobSpec.h"
#include "host/stream/StreamCounts.h"
#include "interfaces/CPipelayer.h"

namespace dmhost {

// "1 VM", "2 VMs": `many` is used for every count but 1.
std::string CountOf(uint64_t n, const char* one, const char* many);

struct NotSent {
  uint64_t notAllocated = 0;  // full copies
  uint64_t unchanged = 0;     // copies since a change id
  uint64_t beforeStart = 0;   // before a start extent
};

// Sorts the extents each disk did not send by what its copy was asked.
NotSent ClassifyNotSent(const CopyTracker& tracker, const JobSpec& job);

// "copy: 1 VM, 2 disks, 3 configuration files; sent 1.2 MiB data and 64.0 KiB
// holes (all-zero extents) in 12 extents; not sent: 20 extents (18 not
// allocated, 2 before the start extent); 300.1 MiB/s".
std::string CopySummaryLine(const std::string& command, const StreamCounts& counts, uint64_t extentsSent,
                            const PipelineTotals& totals, const NotSent& notSent, double bytesPerSecond);

}  // namespace dmhost
