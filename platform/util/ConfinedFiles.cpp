/*
 * Opens files and folders only when their resolved path lies at or under a resolved root. Both
 * paths go through realpath and are compared as text, then the part below the root is walked again
 * one component at a time from a handle on the root, following no links. The second walk is needed
 * because the tree can change after the comparison. The check-only and whole-file read functions
 * go through the same open, so its refusals and messages apply to them too.
 */
#include "platform/util/ConfinedFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/util/ScopedFd.h"

namespace platform {
namespace {

bool Resolve(const std::string& path, std::string* out) {
  char buffer[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), buffer)) return false;
  *out = buffer;
  return true;
}

bool IsKind(const struct stat& st, EntryKind kind) {
  return kind == EntryKind::kDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

const char* KindName(EntryKind kind) { return kind == EntryKind::kDirectory ? "a folder" : "a regular file"; }

std::string WhatItIs(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return "of an unknown kind";
}

// Empty components are dropped, so "/a//b" gives "a" and "b", and an empty string or "/" gives an
// empty list, which the caller takes as the root itself.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

int OpenInside(const std::string& root, const std::string& path, EntryKind kind, std::string* resolved,
               std::string* error) {
  std::string realRoot, realPath;
  if (!Resolve(root, &realRoot)) {
    *error = "cannot resolve the folder [" + root + "]: " + std::strerror(errno);
    return -1;
  }
  if (!Resolve(path, &realPath)) {
    *error = "cannot open [" + path + "]: " + std::strerror(errno);
    return -1;
  }
  const bool atRoot = realPath == realRoot;
  // A shared prefix alone is not enough: with root "/srv/a", the path "/srv/ab/x" matches six
  // characters, but the next one is 'b', not '/', so it is refused. Root "/" already ends in the
  // separator and skips that test.
  if (!atRoot &&
      (realPath.compare(0, realRoot.size(), realRoot) != 0 || (realRoot != "/" && realPath[realRoot.size()] != '/'))) {
    *error = "[" + path + "] resolves to [" + realPath + "], outside [" + realRoot + "]: refused";
    return -1;
  }
  // Set before the kind checks and the opens, so it can be filled even when the call returns -1.
  if (resolved) *resolved = realPath;
  const std::vector<std::string> parts = Components(realPath.substr(realRoot.size()));
  if (parts.empty() && kind != EntryKind::kDirectory) {
    *error = "[" + path + "] is a folder, not a regular file: refused";
    return -1;
  }

  ScopedFd dir(open(realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    *error = "cannot open the folder [" + realRoot + "]: " + std::strerror(errno);
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO takes the file's place.
  const int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (parts.empty()) {
    int fd = openat(dir.get(), ".", fileFlags | O_DIRECTORY);
    if (fd < 0) *error = "cannot open [" + path + "]: " + std::strerror(errno);
    return fd;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // The resolved path held no links, so one met here appeared since. With O_PATH, O_NOFOLLOW
    // alone would open the link itself; O_DIRECTORY makes that fail.
    int next = openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      *error = "cannot open [" + path + "]: " +
               (err == ELOOP || err == ENOTDIR ? std::string("it changed while being opened") : std::strerror(err));
      return -1;
    }
    dir.Reset(next);
  }
  const char* last = parts.back().c_str();
  struct stat st;
  // Checked before opening, since merely opening a device can have effects.
  if (fstatat(dir.get(), last, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = "cannot open [" + path + "]: " + std::strerror(errno);
    return -1;
  }
  if (!IsKind(st, kind)) {
    *error = "[" + path + "] is " + WhatItIs(st) + ", not " + KindName(kind) + ": refused";
    return -1;
  }
  ScopedFd fd(openat(dir.get(), last, fileFlags | (kind == EntryKind::kDirectory ? O_DIRECTORY : 0)));
  if (!fd.valid()) {
    *error = "cannot open [" + path + "]: " + std::strerror(errno);
    return -1;
  }
  // The name may have been replaced since fstatat, so the kind is checked again on the opened
  // object.
  if (fstat(fd.get(), &st) != 0 || !IsKind(st, kind)) {
    *error = "[" + path + "] changed while being opened: refused";
    return -1;
  }
  // Later reads by the caller should block normally.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The caller now owns the descriptor and must close it.
  return fd.Release();
}

bool CheckInside(const std::string& root, const std::string& path, EntryKind kind, std::string* resolved,
                 std::string* error) {
  ScopedFd fd(OpenInside(root, path, kind, resolved, error));
  return fd.valid();
}

bool ReadFileInside(const std::string& root, const std::string& path, size_t maxBytes, std::string* text,
                    std::string* error) {
  ScopedFd fd(OpenInside(root, path, EntryKind::kRegularFile, nullptr, error));
  if (!fd.valid()) return false;
  text->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read [" + path + "]: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
    // Tested after appending, so a file of exactly maxBytes passes, and on failure the text keeps
    // what was read, up to one buffer over the limit.
    if (text->size() > maxBytes) {
      *error = "[" + path + "] is larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
  }
  return true;
}

}  // namespace platform
