/*
 * Builds output paths and temporary names as plain strings, without checking the item's name.
 */
#include "host/restore/RestoreNames.h"

namespace dmhost {

std::string RestoreOutputPath(const ItemPath& p, bool disk) { return p.vm + "/" + p.name + (disk ? ".raw" : ""); }

std::string RestoreTempName(uint64_t serial) { return "\x01restore-tmp." + std::to_string(serial); }

}  // namespace dmhost
