#include "interfaces/PathTests.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace platform

namespace platform {

CZuError IsSymbolicLink(const std::string& path, bool* isLink) {
  struct stat st;
  *isLink = false;
  if (lstat(path.c_str(), &st) != 0) return CZuError::FromErrno(errno, "lstat " + path);
  *isLink = S_ISLNK(st.st_mode);
  return CZuError::Success();
}

}  // namespace platform
