#include "interfaces/DirectoryWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace platform {

namespace {

constexpr int kMaxDepth = 1024;

struct Walk {
  void* context;
  int limit;  // -1: none
  WalkCallback callback;
};

// Reads the names of the open folder `fd` (which it consumes) in byte order.
CZuError ReadNames(int fd, const std::string& path, std::vector<std::string>* names) {
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    close(fd);
    return CZuError::FromErrno(err, "open folder " + path);
  }
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return CZuError::FromErrno(err, "read folder " + path);
  std::sort(names->begin(), names->end());
  return CZuError::Success();
}

CZuError WalkLevel(const Walk& w, int dirFd, const std::string& path, int depth) {
  if (depth > kMaxDepth) return CZuError(CZuError::kFile, ELOOP, "folder " + path + " is nested too deep");
  std::vector<std::string> names;
  int own = dup(dirFd);
  if (own < 0) return CZuError::FromErrno(errno, "open folder " + path);
  CZuError e = ReadNames(own, path, &names);
  if (e.IsError()) return e;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      return CZuError::FromErrno(errno, "stat " + path + "/" + name);
    }
    bool isDir = S_ISDIR(st.st_mode);
    e = w.callback(path.c_str(), name.c_str(), isDir, w.context);
    if (e.IsError()) return e;
    if (!isDir || (w.limit >= 0 && depth >= w.limit)) continue;
    int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (sub < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile: not entered
      return CZuError::FromErrno(errno, "open folder " + path + "/" + name);
    }
    e = WalkLevel(w, sub, path + "/" + name, depth + 1);
    close(sub);
    if (e.IsError()) return e;
  }
  return CZuError::Success();
}

// The names of `below`, empty ones left out.
std::vector<std::string> FoldersBelow(const std::string& below) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < below.size()) {
    size_t j = below.find('/', i);
    if (j == std::string::npos) j = below.size();
    if (j > i) parts.push_back(below.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The same walk over a file system inside a partition (platform/volumes),
// whose listings come sorted and with each entry's type.
CZuError WalkSeamLevel(const Walk& w, volumes::FileSystem* fs, const std::string& inner, const std::string& path,
                       int depth) {
  if (depth > kMaxDepth) return CZuError(CZuError::kFile, ELOOP, "folder " + path + " is nested too deep");
  std::vector<volumes::DirectoryEntry> entries;
  std::string error;
  if (!fs->ListDirectory(inner, &entries, &error)) return CZuError(CZuError::kFile, EIO, error);
  for (const volumes::DirectoryEntry& entry : entries) {
    bool isDir = entry.attributes.type == volumes::FileType::kDirectory;
    CZuError e = w.callback(path.c_str(), entry.name.c_str(), isDir, w.context);
    if (e.IsError()) return e;
    if (!isDir || (w.limit >= 0 && depth >= w.limit)) continue;
    e = WalkSeamLevel(w, fs, inner + "/" + entry.name, path + "/" + entry.name, depth + 1);
    if (e.IsError()) return e;
  }
  return CZuError::Success();
}

CZuError WalkPartitionVolume(const Walk& w, const std::string& root, const volumes::VolumePathParts& parts,
                             const std::string& below) {
  std::string error;
  std::unique_ptr<volumes::FileSystem> fs = volumes::OpenVolume(volumes::VolumeRootPath(parts), &error);
  if (!fs) return CZuError(CZuError::kFile, EIO, "open folder " + root + ": " + error);
  std::string path = root;
  std::string inner = parts.inner;
  for (const std::string& part : FoldersBelow(below)) {
    path += "/" + part;
    if (part == "." || part == "..") return CZuError::FromErrno(EINVAL, "open folder " + path);
    inner += "/" + part;
  }
  volumes::FileAttributes attributes;
  if (!fs->Stat(inner, &attributes, &error))
    return CZuError(CZuError::kFile, ENOENT, "open folder " + path + ": " + error);
  if (attributes.type != volumes::FileType::kDirectory) {
    return CZuError(CZuError::kFile, ENOTDIR, "folder " + path + " is a link or no folder");
  }
  return WalkSeamLevel(w, fs.get(), inner, path, 0);
}

}  // namespace

CZuError WalkDirectoryBelow(const std::string& root, const std::string& below, void* context, int subDirLevel,
                            bool followLinks, WalkCallback callback) {
  if (followLinks) return CZuError(CZuError::kFile, EINVAL, "a walk that follows links is not offered");
  if (!callback) return CZuError(CZuError::kFile, EINVAL, "no callback for the walk");
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Walk w{context, subDirLevel < 0 ? -1 : subDirLevel, callback};
  volumes::VolumePathParts parts;
  if (volumes::SplitVolumePath(path, &parts)) return WalkPartitionVolume(w, path, parts, below);
  // A trusted root may be reached through a link; a walk's own start not.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (below.empty() ? O_NOFOLLOW : 0));
  if (fd < 0) return CZuError::FromErrno(errno, "open folder " + path);
  if (path == "/") path.clear();
  // Each folder on the way is opened in its parent without following a link,
  // so a link below `root` cannot carry the walk out of it.
  for (const std::string& part : FoldersBelow(below)) {
    path += "/" + part;
    int next = part == ".." || part == "."
                   ? -1
                   : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    int err = part == ".." || part == "." ? EINVAL : errno;
    close(fd);
    if (next < 0) {
      return err == ELOOP || err == ENOTDIR
                 ? CZuError(CZuError::kFile, err, "folder " + path + " is a link or no folder")
                 : CZuError::FromErrno(err, "open folder " + path);
    }
    fd = next;
  }
  CZuError e = WalkLevel(w, fd, path, 0);
  close(fd);
  return e;
}

CZuError WalkDirectory(const std::string& start, void* context, int subDirLevel, bool followLinks,
                       WalkCallback callback) {
  return WalkDirectoryBelow(start, std::string(), context, subDirLevel, followLinks, callback);
}

}  // namespace platform
