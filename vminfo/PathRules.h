// Names read from a VM's files (disk fileNames, volume folders) must stay
// inside the VM folder: these checks turn such a name into an absolute path
// or refuse it with a message.
#pragma once

#include <string>

namespace vminfo {

// `folder` (absolute) joined with the relative `name`, with "." and ".."
// components resolved. Refused: an empty name, an absolute name, a name
// whose ".." components climb above `folder`, and names that resolve to the
// folder itself. Symbolic links are not followed.
bool ResolveInside(const std::string& folder, const std::string& name, std::string* path,
                   std::string* error);

// The last component of `path`.
std::string BaseName(const std::string& path);

}  // namespace vminfo
