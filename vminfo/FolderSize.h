// Total size of the regular files below a folder (recursively, symbolic
// links not followed): the size of a file-collection disk or a guest volume.
#pragma once

#include <cstdint>
#include <string>

namespace vminfo {

[[nodiscard]] bool FolderSize(const std::string& folder, uint64_t* size, std::string* error);

}  // namespace vminfo
