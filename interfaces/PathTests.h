// The product's path tests, as the readers, the service and the host call
// them; the local platform implements them (platform/util/PathTests.cpp).
// A symbolic link counts as what it points to, except in PathExists, which
// sees the link itself. Nothing here throws; a path that cannot be examined
// is reported as absent.
#pragma once

#include <string>

#include "interfaces/CZuError.h"

namespace platform {

bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// True for anything at `path`, a dangling symbolic link included.
bool PathExists(const std::string& path);

// Whether `path` itself is a symbolic link (never followed). An error (the
// path is missing or cannot be looked at) when it cannot be told.
CZuError IsSymbolicLink(const std::string& path, bool* isLink);

}  // namespace platform
