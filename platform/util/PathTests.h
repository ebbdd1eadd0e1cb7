// The product's path tests. A symbolic link counts as what it points to,
// except in PathExists, which sees the link itself.
#pragma once

#include <string>

namespace platform {

bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// True for anything at `path`, a dangling symbolic link included.
bool PathExists(const std::string& path);

}  // namespace platform
