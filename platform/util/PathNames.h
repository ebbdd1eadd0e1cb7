// Names of paths as text, the same in every part: the last component, a
// name joined to its folder, and a folder made with its parents. None of
// them looks at the file system except MakeDirectories, which makes what
// it can and leaves reporting to the open that follows.
#pragma once

#include <string>

namespace platform {

// The text after the last '/' ("a/b.vmdk" -> "b.vmdk"); all of `path`
// when it holds none.
std::string BaseName(const std::string& path);

// `dir` + "/" + `name`, without doubling a trailing '/'; `name` alone when
// `dir` is empty.
std::string JoinPath(const std::string& dir, const std::string& name);

// Creates `path` and the folders above it (mode 0755), ignoring failures:
// a folder that cannot be made shows when a file in it is opened.
void MakeDirectories(const std::string& path);

}  // namespace platform
