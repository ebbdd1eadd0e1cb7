// The file backup engine's entries in a stream: where an entry's
// client-side path "<VM GUID>\<volume>/<path inside the volume>" lands
// under a restore folder, and the counts `list` and `verify` show.
#pragma once

#include <string>
#include <vector>

#include "platform/stream/Records.h"

namespace dmhost {

// The restore path's components: VM GUID, volume, then the path inside the
// volume. False with the reason for a name that is absolute after mapping
// (no VM part), holds "." or ".." or an empty component, a NUL byte or
// another control character; a final "/" is allowed.
bool MapEntryName(const std::string& name, std::vector<std::string>* components, std::string* why);

struct FileEntryCounts {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t links = 0;
  uint64_t bytes = 0;  // the files' sizes
  uint64_t Total() const { return files + folders + links; }
  void Add(const vsstream::FileEntryHeader& entry);
};

}  // namespace dmhost
