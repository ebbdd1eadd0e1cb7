// What a job asks of each disk's copy, as the stream's disk information
// records carry it (CPipelayer::SetDiskCopyPlanner): the change id of a
// request's `diskInfo` entry is the base the copy sends the changes since,
// its `startExtent` the first extent sent. A change id whose state record
// is missing, unusable or of another extent size is no base: the reader
// then sends every extent, so the copy is full and the stream says so.
// A restore reads these to tell a
// full copy, which replaces an image whole, from one that applies only onto
// its base.
#pragma once

#include <functional>
#include <string>

#include "host/job/JobSpec.h"
#include "interfaces/CPipelayer.h"

namespace dmhost {

// The planner for the pipeline; a disk no request names reads as a whole
// full copy. VM GUIDs match in any spelling, disk names without case (as
// the extent reader matches them).
std::function<CPipelayer::DiskCopy(const std::string& vm, const std::string& disk)> DiskCopyPlanner(const JobSpec& job);

}  // namespace dmhost
