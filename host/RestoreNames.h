// Which item names a restore can write, and the temporary names it writes
// under. Shared by restore and verify, so that a stream verify accepts is
// one restore can write.
//
// A VM GUID must be one path component; a file or disk name one or more
// components joined by '/'. A component is refused when it is empty, "."
// or "..", or holds '/', NUL or a control character (0x01-0x1F, 0x7F).
// Control characters have no place in a VM's file names and would garble
// the messages that name them; refusing them also leaves names that no
// item can produce, which the restore's temporary files take.
#pragma once

#include <cstdint>
#include <string>

#include "host/ItemName.h"

namespace dmhost {

bool IsRestorableComponent(const std::string& name);
// "a", "sub/b.vmdk"; not "", "/a", "a//b", "a/../b".
bool IsRestorablePath(const std::string& name);

// Null when the restore can write the item `p` names, else what is wrong
// ("names a VM that is not a plain folder name", ...).
const char* RestoreNameProblem(const ItemPath& p);

// Where a level-2 item lands below the restore folder: "<vm>/<name>" for a
// configuration file, "<vm>/<name>.raw" for a disk.
std::string RestoreOutputPath(const ItemPath& p, bool disk);

// The name of temporary file number `serial` in a folder: it starts with a
// control character, so no item's output is ever called that.
std::string RestoreTempName(uint64_t serial);

}  // namespace dmhost
