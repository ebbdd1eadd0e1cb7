// Names read from a VM's files (disk fileNames, volume folders) must stay
// inside the VM folder: these checks turn such a name into an absolute path
// or refuse it with a message.
#pragma once

#include <string>

#include "platform/util/PathNames.h"

namespace vminfo {

// `folder` (absolute) joined with the relative `name`, with "." and ".."
// components resolved. Refused: an empty name, an absolute name, a name
// whose ".." components climb above `folder`, and names that resolve to the
// folder itself. Symbolic links are not followed.
[[nodiscard]] bool ResolveInside(const std::string& folder, const std::string& name, std::string* path,
                                 std::string* error);

// What a disk path of the VM names once resolved: nothing (missing, not an
// error here), a folder or a regular file inside `vmFolder`. False with a
// message naming the path for anything else: a symbolic link that leads
// out of the VM folder, a FIFO, a device, a socket.
enum class DiskEntry { kMissing, kFolder, kFile };
[[nodiscard]] bool ClassifyDiskEntry(const std::string& vmFolder, const std::string& path, DiskEntry* entry,
                                     std::string* error);

// Stream item names are "\<VM GUID>\<name>[\<extent>]": a name holding a
// backslash could not be read back. True when `name` holds one, with a
// message saying so in `*error`.
[[nodiscard]] bool HoldsBackslash(const std::string& what, const std::string& name, std::string* error);

// The last component of `path`.
using platform::BaseName;

}  // namespace vminfo
