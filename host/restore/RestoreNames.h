// Where a restore writes an item, and the temporary names it writes under.
// Which names are accepted at all is ItemNameFault (host/ItemName.h), the
// one rule of verify and restore: it refuses control characters, so a name
// that starts with one is free for the restore's temporary files.
#pragma once

#include <cstdint>
#include <string>

#include "host/stream/ItemName.h"

namespace dmhost {

// Where a level-2 item lands below the restore folder: "<vm>/<name>" for a
// configuration file, "<vm>/<name>.raw" for a disk.
std::string RestoreOutputPath(const ItemPath& p, bool disk);

// The name of temporary file number `serial` in a folder: it starts with a
// control character, so no item's output is ever called that.
std::string RestoreTempName(uint64_t serial);

}  // namespace dmhost
