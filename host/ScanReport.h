// The lines list and verify both print about a scanned stream.
#pragma once

#include "host/StreamScan.h"

namespace dmhost {

// One line per disk: a full copy, or the changes since which base.
void PrintDiskCopies(const StreamScan& scan);

// The file backup engine's entries, when the stream holds any.
void PrintFileEntryCounts(const StreamScan& scan);

}  // namespace dmhost
