/*
 * Lists a folder tree depth first, handing a folder to the callback before its entries, either
 * through the host's own calls or through a volumes::FileSystem. The entry points build one Walk,
 * open the start, read its entries and then recurse in WalkLevel or WalkSeamLevel. Both recursions
 * take the same steps for an entry: stop and bound, the visited test, the report, the depth tests,
 * then the descent. The Walk is shared by all levels, while the counts live in the caller's
 * WalkControl. A failure below the start is passed over, but an error returned by a level travels
 * up and ends the walk.
 */
#include "platform/util/DirectoryWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "interfaces/KyEvent.h"
#include "platform/app/PlatformLog.h"
#include "platform/settings/Settings.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace platform {

// The sign is tested before the cast: a setting of -1 would otherwise become the largest 64-bit
// number and lift the bound.
uint64_t MaxListedEntries() {
  long long configured = Settings::GetNumber("FileBackup", "nMaxListedEntries", 0LL);
  return configured > 0 ? static_cast<uint64_t>(configured) : kDefaultMaxListedEntries;
}

namespace {

// Bounds the recursion and, in WalkLevel, the descriptors held open, since each level keeps its
// folder's descriptor until its subfolders are done.
constexpr int kMaxDepth = 1024;

// One walk's state: what it was asked and the folders it entered, by
// device and inode (the seam's inode for a file system inside a partition).
struct Walk {
  void* context;
  // With 0 just the start's own entries are reported; with 1 those of its direct subfolders as
  // well.
  int limit;  // -1: none
  WalkCallback callback;
  WalkControl* control;
  uint64_t maxEntries;
  std::set<std::pair<uint64_t, uint64_t>> visited;

  // Before each entry: the stop and the bound; an error ends the walk.
  CZuError BeforeEntry(const std::string& path) const {
    if (control->stop && control->stop->Wait(0) == KyEvent::kSignaled) {
      return CZuError(CZuError::kFile, ECANCELED, "the walk of " + path + " was stopped");
    }
    // Entries passed over count too, so a tree of unreadable entries also reaches the bound. The
    // test comes before an entry is handled: with a bound of 3, three entries pass and a fourth
    // ends the walk with E2BIG. The counts go on from what the control already holds.
    if (control->listed + control->leftOut >= maxEntries) {
      return CZuError(CZuError::kFile, E2BIG,
                      "the listing stopped at " + std::to_string(maxEntries) + " entries, in folder " + path +
                          ": a request may list no more (setting nMaxListedEntries of section FileBackup)");
    }
    return CZuError::Success();
  }

  CZuError Report(const std::string& path, const std::string& name, bool isDir) {
    // Counted before the callback runs, so an entry whose callback fails is included.
    ++control->listed;
    return callback(path.c_str(), name.c_str(), isDir, context);
  }

  void PassOver(const std::string& dir, const std::string& name, const std::string& why) {
    // A folder already reported whose entries then cannot be listed adds to both counts.
    ++control->leftOut;
    if (control->logPassedOver) {
      LogPlatform("directory walk: passing over [%s/%s]: %s", dir.c_str(), name.c_str(), why.c_str());
    }
    if (control->passedOver) control->passedOver(dir, name, why);
  }

  // True the first time a folder is met; a folder met again is one the walk
  // has listed (or is listing) through another path.
  bool FirstVisit(uint64_t device, uint64_t inode) { return visited.insert({device, inode}).second; }
};

const char kReachedAgain[] =
    "a folder already listed through another path (a hard link to a folder, or a damaged folder tree); it is "
    "listed once";

// Reads the names of the open folder `fd` (which it consumes) in byte order.
CZuError ReadNames(int fd, const std::string& path, std::vector<std::string>* names) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close. The error is saved first because close may change errno.
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    close(fd);
    return CZuError::FromErrno(err, "open folder " + path);
  }
  // readdir returns null both at the end and on an error, and just errno tells them apart. It is
  // cleared again after each name because the string work in the loop may set it.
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

CZuError NamesOf(int dirFd, const std::string& path, std::vector<std::string>* names) {
  // The stream closes the copy, which leaves dirFd open for the fstatat and openat calls of
  // WalkLevel. Both share one read position, so a second call on the same descriptor would start
  // where the first ended.
  int own = dup(dirFd);
  if (own < 0) return CZuError::FromErrno(errno, "open folder " + path);
  return ReadNames(own, path, names);
}

// Walks the folder `dirFd` at `path` whose `names` were read.
CZuError WalkLevel(Walk& w, int dirFd, const std::string& path, const std::vector<std::string>& names, int depth) {
  CZuError e;
  for (const std::string& name : names) {
    e = w.BeforeEntry(path);
    if (e.IsError()) return e;
    struct stat st;
    // A link is looked at itself, so a link to a folder is reported as no folder and never
    // entered.
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Neither counted nor told to the caller, unlike an entry that exists but cannot be
      // examined.
      if (errno == ENOENT) continue;  // gone since the folder was read
      w.PassOver(path, name, std::string("cannot stat it: ") + std::strerror(errno));
      continue;
    }
    bool isDir = S_ISDIR(st.st_mode);
    // Only folders are remembered; a file with several hard links is reported under each name. The
    // folder is marked before the depth tests, so one that is reported but not entered also counts
    // as met.
    if (isDir && !w.FirstVisit(st.st_dev, st.st_ino)) {
      w.PassOver(path, name, kReachedAgain);
      continue;
    }
    e = w.Report(path, name, isDir);
    if (e.IsError()) return e;
    if (!isDir || (w.limit >= 0 && depth >= w.limit)) continue;
    // The folder itself has been reported by now; only its entries are left out. Entries at depth
    // 1024 are still listed, as 1023 + 1 is not above the bound, but a folder found among them is
    // not entered.
    if (depth + 1 > kMaxDepth) {
      w.PassOver(path, name, "its entries lie more than 1024 folders deep and are not listed");
      continue;
    }
    // Opening relative to dirFd keeps the walk in the folder it has open, even if a folder higher
    // up is renamed meanwhile.
    int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (sub < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile: not entered
      w.PassOver(path, name, std::string("cannot open the folder: ") + std::strerror(errno));
      continue;
    }
    struct stat opened;
    if (fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      close(sub);  // replaced since it was looked at: not the folder counted as visited
      continue;
    }
    const std::string below = path + "/" + name;
    std::vector<std::string> inner;
    e = NamesOf(sub, below, &inner);
    if (e.IsError()) {
      close(sub);
      w.PassOver(path, name, std::string("its entries cannot be listed: ") + e.c_str());
      continue;
    }
    // Errors from below are a stop, the bound or a callback error, so they end the whole walk once
    // the descriptor is closed.
    e = WalkLevel(w, sub, below, inner, depth + 1);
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
    // Repeated and trailing slashes give empty pieces, which are skipped: "a//b/" yields "a" and
    // "b".
    size_t j = below.find('/', i);
    if (j == std::string::npos) j = below.size();
    if (j > i) parts.push_back(below.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The same walk over a file system of the seam (platform/volumes), whose
// listings come sorted and with each entry's type and inode.
CZuError WalkSeamLevel(Walk& w, volumes::FileSystem* fs, const std::string& inner, const std::string& path,
                       const std::vector<volumes::DirectoryEntry>& entries, int depth) {
  // The recursion carries two paths that grow together: `inner` addresses the file system, `path`
  // is what the callback sees.
  CZuError e;
  std::string error;
  for (const volumes::DirectoryEntry& entry : entries) {
    e = w.BeforeEntry(path);
    if (e.IsError()) return e;
    bool isDir = entry.attributes.type == volumes::FileType::kDirectory;
    // One walk stays within one file system here, so the device is a constant 0 and the inode
    // alone tells folders apart.
    if (isDir && !w.FirstVisit(0, entry.attributes.inode)) {
      w.PassOver(path, entry.name, kReachedAgain);
      continue;
    }
    e = w.Report(path, entry.name, isDir);
    if (e.IsError()) return e;
    if (!isDir || (w.limit >= 0 && depth >= w.limit)) continue;
    if (depth + 1 > kMaxDepth) {
      w.PassOver(path, entry.name, "its entries lie more than 1024 folders deep and are not listed");
      continue;
    }
    const std::string innerBelow = inner + "/" + entry.name;
    const std::string below = path + "/" + entry.name;
    std::vector<volumes::DirectoryEntry> sub;
    std::vector<volumes::PassedOverEntry> passed;
    if (!fs->ListDirectoryPassingOver(innerBelow, &sub, &passed, &error)) {
      w.PassOver(path, entry.name, "its entries cannot be listed: " + error);
      continue;
    }
    // These entries lie in the subfolder, so they are told with its path, and they count towards
    // the bound before its first entry is handled.
    for (const volumes::PassedOverEntry& p : passed) w.PassOver(below, p.name, p.why);
    e = WalkSeamLevel(w, fs, innerBelow, below, sub, depth + 1);
    if (e.IsError()) return e;
  }
  return CZuError::Success();
}

CZuError WalkSeamStart(Walk& w, volumes::FileSystem* fs, const std::string& inner, const std::string& path) {
  std::string error;
  volumes::FileAttributes attributes;
  if (!fs->Stat(inner, &attributes, &error))
    return CZuError(CZuError::kFile, ENOENT, "open folder " + path + ": " + error);
  if (attributes.type != volumes::FileType::kDirectory) {
    return CZuError(CZuError::kFile, ENOTDIR, "folder " + path + " is a link or no folder");
  }
  // Marks the start as met, so a folder entry that leads back to it is passed over instead of
  // listed again.
  w.FirstVisit(0, attributes.inode);
  std::vector<volumes::DirectoryEntry> entries;
  std::vector<volumes::PassedOverEntry> passed;
  if (!fs->ListDirectoryPassingOver(inner, &entries, &passed, &error)) return CZuError(CZuError::kFile, EIO, error);
  for (const volumes::PassedOverEntry& p : passed) w.PassOver(path, p.name, p.why);
  return WalkSeamLevel(w, fs, inner, path, entries, 0);
}

CZuError WalkPartitionVolume(Walk& w, const std::string& root, const volumes::VolumePathParts& parts,
                             const std::string& below) {
  std::string error;
  // The walk borrows the file system, which must therefore live until WalkSeamStart returns.
  std::unique_ptr<volumes::FileSystem> fs = volumes::OpenVolume(volumes::VolumeRootPath(parts), &error);
  if (!fs) return CZuError(CZuError::kFile, EIO, "open folder " + root + ": " + error);
  std::string path = root;
  std::string inner = parts.inner;
  for (const std::string& part : FoldersBelow(below)) {
    path += "/" + part;
    // Refused rather than resolved, as on the host side, so `below` cannot climb above the root.
    if (part == "." || part == "..") return CZuError::FromErrno(EINVAL, "open folder " + path);
    inner += "/" + part;
  }
  return WalkSeamStart(w, fs.get(), inner, path);
}

// Any negative level becomes -1, and a bound of 0 is replaced by the setting once, at the start of
// the walk.
Walk MakeWalk(void* context, int subDirLevel, WalkCallback callback, WalkControl* control) {
  return Walk{context,
              subDirLevel < 0 ? -1 : subDirLevel,
              callback,
              control,
              control->maxEntries > 0 ? control->maxEntries : MaxListedEntries(),
              {}};
}

}  // namespace

CZuError WalkFileSystem(volumes::FileSystem* fs, const std::string& inner, const std::string& path, void* context,
                        int subDirLevel, WalkCallback callback, WalkControl* control) {
  if (!callback || !fs || !control) return CZuError(CZuError::kFile, EINVAL, "no callback for the walk");
  Walk w = MakeWalk(context, subDirLevel, callback, control);
  return WalkSeamStart(w, fs, inner, path);
}

CZuError WalkDirectoryBelow(const std::string& root, const std::string& below, void* context, int subDirLevel,
                            WalkCallback callback, WalkControl* control) {
  if (!callback || !control) return CZuError(CZuError::kFile, EINVAL, "no callback for the walk");
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Walk w = MakeWalk(context, subDirLevel, callback, control);
  volumes::VolumePathParts parts;
  // Trailing slashes are gone by now, so both kinds of volume report paths without a doubled '/'.
  if (volumes::SplitVolumePath(path, &parts)) return WalkPartitionVolume(w, path, parts, below);
  // A trusted root may be reached through a link; a walk's own start not.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (below.empty() ? O_NOFOLLOW : 0));
  if (fd < 0) return CZuError::FromErrno(errno, "open folder " + path);
  // Names are appended as "/" + name, so an empty path gives "/etc" where "/" would give "//etc".
  if (path == "/") path.clear();
  // Each folder on the way is opened in its parent without following a link,
  // so a link below `root` cannot carry the walk out of it.
  for (const std::string& part : FoldersBelow(below)) {
    path += "/" + part;
    int next = part == ".." || part == "."
                   ? -1
                   : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Saved before the parent is closed, which may change errno; it is read only if the open
    // failed.
    int err = part == ".." || part == "." ? EINVAL : errno;
    close(fd);
    if (next < 0) {
      return err == ELOOP || err == ENOTDIR
                 ? CZuError(CZuError::kFile, err, "folder " + path + " is a link or no folder")
                 : CZuError::FromErrno(err, "open folder " + path);
    }
    fd = next;
  }
  struct stat st;
  std::vector<std::string> names;
  CZuError e = fstat(fd, &st) == 0 ? NamesOf(fd, path, &names) : CZuError::FromErrno(errno, "stat folder " + path);
  // Unlike a folder further down, a start that cannot be read fails the walk.
  if (e.IsSuccess()) {
    w.FirstVisit(st.st_dev, st.st_ino);
    e = WalkLevel(w, fd, path, names, 0);
  }
  close(fd);
  return e;
}

}  // namespace platform

// The product's walk: the same, bounded by the settings, with no stop event;
// what it passes over is logged.
namespace platform {

CZuError WalkDirectoryBelow(const std::string& root, const std::string& below, void* context, int subDirLevel,
                            bool followLinks, WalkCallback callback) {
  if (followLinks) return CZuError(CZuError::kFile, EINVAL, "a walk that follows links is not offered");
  WalkControl control;
  return WalkDirectoryBelow(root, below, context, subDirLevel, callback, &control);
}

// The empty `below` makes the start itself the folder to list, so a start that is a link is
// refused.
CZuError WalkDirectory(const std::string& start, void* context, int subDirLevel, bool followLinks,
                       WalkCallback callback) {
  return WalkDirectoryBelow(start, std::string(), context, subDirLevel, followLinks, callback);
}

}  // namespace platform
