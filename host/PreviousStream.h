// The change ids a stream's disk-completed notices carry, for
// `dmhost copy --since`. The stream must read back whole (a closed-as-failed
// stream is fine: the disks it completed carry their notices); a damaged or
// cut stream is refused with "<file>: offset N: <problem>".
#pragma once

#include <string>

#include "host/CopyJob.h"

namespace dmhost {

bool ReadChangeIds(const std::string& path, ChangeIdMap* changeIds, std::string* error);

}  // namespace dmhost
