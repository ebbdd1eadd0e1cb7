/*
 * Takes paths apart and joins them purely as text, and creates missing folders from the top down.
 */
#include "platform/util/PathNames.h"

#include <sys/stat.h>

namespace platform {

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void MakeDirectories(const std::string& path) {
  // Starting at 1 skips the empty prefix: "/a/b" makes "/a", then "/a/b".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

}  // namespace platform
