// Opening files named by outside input (snapshot folders, descriptors)
// so that nothing outside a root folder is ever read and nothing blocks.
//
// A path is resolved (symbolic links followed) and must then lie inside the
// root (itself resolved) and be of the expected kind: a regular file, or a
// folder. Links that stay inside the root are allowed. The file is then
// opened by walking down from the root one component at a time without
// following any link, so a link swapped in after the check is refused as
// well. FIFOs, sockets and devices are never opened for reading: the kind
// is checked before the open, and the open itself is non-blocking.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class EntryKind { kRegularFile, kDirectory };

// A read-only descriptor (close-on-exec, blocking mode) of `path`, or -1
// with `*error` naming the path and why. `resolved` (may be null) receives
// the resolved path. A folder may be the root itself; a file never is.
int OpenInside(const std::string& root, const std::string& path, EntryKind kind, std::string* resolved,
               std::string* error);

// The same checks; the descriptor is closed again.
[[nodiscard]] bool CheckInside(const std::string& root, const std::string& path, EntryKind kind, std::string* resolved,
                               std::string* error);

// The whole of a small regular file inside `root`, opened as OpenInside
// does; a file larger than `maxBytes` is refused.
[[nodiscard]] bool ReadFileInside(const std::string& root, const std::string& path, size_t maxBytes, std::string* text,
                                  std::string* error);

}  // namespace platform
