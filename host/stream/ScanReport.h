// The words for what a stream holds of each disk, and the lines list and
// verify both print about a scanned stream.
#pragma once

#include <string>

#include "host/stream/StreamScan.h"
#include "platform/stream/Records.h"

namespace dmhost {

// "a full copy", "the changes since change id X", "a copy from extent N of
// ...", "a copy of a stream without copy information (format 1.0)".
std::string DescribeDiskCopy(const vsstream::DiskInfo& info);

// One line per disk: a full copy, or the changes since which base.
void PrintDiskCopies(const StreamScan& scan);

// The file backup engine's entries, when the stream holds any.
void PrintFileEntryCounts(const StreamScan& scan);

}  // namespace dmhost
