// Listings of one folder level, sorted by name, for the scanner and the
// guest volumes. Entries are classified with stat(), so a symbolic link
// counts as what it points to.
#pragma once

#include <string>
#include <vector>

#include "interfaces/PathTests.h"

namespace vminfo {

// Every entry name except "." and "..". `*openFailed` tells a folder that
// cannot be opened at all from one whose listing broke off.
[[nodiscard]] bool ListEntries(const std::string& folder, std::vector<std::string>* names, bool* openFailed,
                               std::string* error);
// Names of the regular files / of the folders directly inside `folder`.
[[nodiscard]] bool ListFolderFiles(const std::string& folder, std::vector<std::string>* names, std::string* error);
bool ListSubfolders(const std::string& folder, std::vector<std::string>* names, std::string* error);

using platform::IsDirectory;
using platform::IsRegularFile;

}  // namespace vminfo
