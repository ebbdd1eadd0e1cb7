/*
 * Serves a host folder through descriptors instead of full path strings. Locate walks a path from
 * the root descriptor, opening each folder on the way without following links, and yields the
 * parent's descriptor plus the last name. The public operations act on that pair and treat an
 * empty name as the root itself. The root descriptor stays open for the object's life, while each
 * reader holds a descriptor of its own and the size seen when it was opened.
 */
#include "platform/volumes/HostFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/util/ScopedFd.h"

namespace volumes {

namespace {

using Fd = platform::ScopedFd;

Timestamp FromTimespec(const struct timespec& t) {
  return Timestamp{static_cast<int64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

FileAttributes FromStat(const struct stat& st) {
  FileAttributes a;
  a.type = FileTypeOfMode(st.st_mode);
  a.mode = st.st_mode;
  a.size = static_cast<uint64_t>(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.links = st.st_nlink;
  a.inode = st.st_ino;
  a.accessed = FromTimespec(st.st_atim);
  a.modified = FromTimespec(st.st_mtim);
  a.changed = FromTimespec(st.st_ctim);
  return a;
}

class HostFileReader : public FileReader {
 public:
  HostFileReader(int fd, uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got, std::string* error) override {
    *got = 0;
    char* out = static_cast<char*>(buffer);
    // pread may deliver less than asked, so the loop continues from *got until the request is
    // filled, the file ends or a read fails.
    while (*got < length) {
      const ssize_t n = pread(fd_.get(), out + *got, length - *got, static_cast<off_t>(offset + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = name_ + ": cannot read at offset " + std::to_string(offset + *got) + ": " + std::strerror(errno);
        return false;
      }
      // Zero is the end of the file as it is now, which can differ from size_ if the file changed
      // after it was opened.
      if (n == 0) break;
      *got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  Fd fd_;
  uint64_t size_;
  std::string name_;
};

}  // namespace

// A path split into the folder that holds its last name (opened) and that
// name; the root itself has no name.
class HostFileSystem::Located {
 public:
  Fd parent;
  std::string name;  // "" for the root
  std::string full;  // root + path, for messages
  // parent stays unset for the root and for a path of one name; both are then resolved against the
  // root descriptor.
  int ParentFd(int rootFd) const { return parent.get() >= 0 ? parent.get() : rootFd; }
};

std::unique_ptr<HostFileSystem> HostFileSystem::Open(const std::string& root, std::string* error) {
  // An O_PATH descriptor serves as a base for the *at calls and for fstat but cannot be read,
  // which is why ListDirectory opens the folder again.
  const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = root + ": cannot open as a folder: " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<HostFileSystem>(new HostFileSystem(fd, root));
}

HostFileSystem::~HostFileSystem() { close(rootFd_); }

bool HostFileSystem::Locate(const std::string& path, Located* located, std::string* error) {
  std::vector<std::string> names;
  if (!SplitSeamPath(path, &names, error)) {
    *error = root_ + ": " + *error;
    return false;
  }
  located->full = root_;
  // For "a/b/c" this opens a, then b inside a, and returns with b as parent and "c" as name,
  // leaving c itself unopened and unchecked. For the root the loop does not run and the name stays
  // empty.
  for (size_t i = 0; i < names.size(); ++i) {
    located->full += "/" + names[i];
    if (i + 1 == names.size()) {
      located->name = names[i];
      return true;
    }
    const int next =
        openat(located->ParentFd(rootFd_), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      *error = located->full + ": " + (errno == ENOTDIR || errno == ELOOP ? "not a folder" : std::strerror(errno));
      return false;
    }
    // The old parent was needed for the openat above, so it is replaced only now.
    located->parent.Reset(next);
  }
  return true;
}

bool HostFileSystem::Stat(const std::string& path, FileAttributes* attributes, std::string* error) {
  Located at;
  if (!Locate(path, &at, error)) return false;
  struct stat st;
  const int rc =
      at.name.empty() ? fstat(rootFd_, &st) : fstatat(at.ParentFd(rootFd_), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    *error = at.full + ": " + std::strerror(errno);
    return false;
  }
  *attributes = FromStat(st);
  return true;
}

bool HostFileSystem::ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) {
  entries->clear();
  Located at;
  if (!Locate(path, &at, error)) return false;
  // "." reopens the root for reading.
  Fd dirFd(openat(at.ParentFd(rootFd_), at.name.empty() ? "." : at.name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (dirFd.get() < 0) {
    *error = at.full + ": " + (errno == ENOTDIR || errno == ELOOP ? "not a folder" : std::strerror(errno));
    return false;
  }
  DIR* dir = fdopendir(dirFd.get());
  if (!dir) {
    *error = at.full + ": " + std::strerror(errno);
    return false;
  }
  // From here closedir closes the descriptor, so dirFd must give it up or it would be closed
  // twice. After a failed fdopendir it is still dirFd's.
  dirFd.Release();
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error, and only an error sets errno, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* d = readdir(dir);
    if (!d) {
      if (errno != 0) {
        *error = at.full + ": cannot read the folder: " + std::strerror(errno);
        ok = false;
      }
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    struct stat st;
    // Looking the name up through the open folder keeps the result right even if the folder is
    // renamed meanwhile.
    if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while the folder was read
      *error = at.full + "/" + d->d_name + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    entries->push_back(DirectoryEntry{d->d_name, FromStat(st)});
  }
  closedir(dir);
  // A failure part way hands out no entries, so a partial listing cannot pass for a whole one.
  if (!ok) {
    entries->clear();
    return false;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

std::unique_ptr<FileReader> HostFileSystem::OpenFile(const std::string& path, std::string* error) {
  Located at;
  if (!Locate(path, &at, error)) return nullptr;
  struct stat before;
  if (at.name.empty()) {
    *error = at.full + ": not a regular file";
    return nullptr;
  }
  // The type is checked before opening because opening a device or FIFO can itself have effects.
  if (fstatat(at.ParentFd(rootFd_), at.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = at.full + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(before.st_mode)) {
    *error = at.full + ": not a regular file";
    return nullptr;
  }
  // If a FIFO has taken the name since the check, O_NONBLOCK keeps this open from waiting for a
  // writer.
  Fd fd(openat(at.ParentFd(rootFd_), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat after;
  if (fd.get() < 0 || fstat(fd.get(), &after) != 0) {
    *error = at.full + ": cannot open: " + std::strerror(errno);
    return nullptr;
  }
  // Device and inode together identify a file, so a difference means the name came to stand for
  // another one between the two calls.
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    *error = at.full + ": replaced while it was opened";
    return nullptr;
  }
  return std::unique_ptr<FileReader>(new HostFileReader(fd.Release(), static_cast<uint64_t>(after.st_size), at.full));
}

bool HostFileSystem::ReadLink(const std::string& path, std::string* target, std::string* error) {
  Located at;
  if (!Locate(path, &at, error)) return false;
  // readlinkat cuts a long target without an error. The spare byte reveals it: n = 4097 is refused
  // below, while 4096 is a whole target.
  char buffer[kMaxLinkTarget + 1];
  const ssize_t n = at.name.empty() ? -1 : readlinkat(at.ParentFd(rootFd_), at.name.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    *error = at.full + ": " + (at.name.empty() || errno == EINVAL ? "not a link" : std::strerror(errno));
    return false;
  }
  if (static_cast<size_t>(n) > kMaxLinkTarget) {
    *error = at.full + ": the link's target is longer than " + std::to_string(kMaxLinkTarget) + " bytes";
    return false;
  }
  // readlinkat writes no closing NUL, so the length has to come from n.
  target->assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace volumes
