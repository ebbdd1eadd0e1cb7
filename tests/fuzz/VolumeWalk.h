// What the volume targets do with a file system that opened: walk it a
// little as the file-level reader would (the root and a few folders listed,
// entries stat-ed, the start of files and link targets read), with steps
// capped so that a huge folder or file the metadata claims costs the fuzzer
// steps, not seconds. Aborts when the seam breaks its own promises.
#pragma once

#include "platform/volumes/FileSystem.h"

namespace vsfuzz {

void WalkVolume(volumes::FileSystem* fs);
// The volumes' notices of damaged images are not worth a log file per run.
void QuietVolumeLogs();

}  // namespace vsfuzz
