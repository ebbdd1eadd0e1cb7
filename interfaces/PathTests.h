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

// The one name rule of every stream (docs/stream-format.md): no level of a
// name holds a control character (a byte below 0x20, or 0x7f). Readers pass
// such an entry over and say so; verify and restore refuse such a name.
// The restore's own temporary names hold one, so no restored entry can
// take their place.
bool HoldsControlCharacter(const std::string& name);
// `name` with each control character written as \xNN, for a log line or
// the terminal: a crafted name can neither forge a line nor drive a terminal.
std::string PrintableName(const std::string& name);

}  // namespace platform
