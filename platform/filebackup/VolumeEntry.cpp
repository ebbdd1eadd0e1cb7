/*
 * Opens one entry given by a root and a path below it, and returns its attributes with an open
 * descriptor, a file reader or a link target where the kind has one. Open splits the path and
 * refuses dot components, then either hands over to OpenInPartition, when the root names a whole
 * partition volume, or goes down the host folders with openat and ends in OpenIn. Both routes keep
 * what they opened last, the volume or the entry's parent folder, so that the next call for the
 * same one skips that work. Failed file calls come back as a state with a text.
 */
#include "platform/filebackup/VolumeEntry.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace filebackup {

namespace {

// Empty pieces are dropped: "/a//b/" gives "a" and "b", while "" and "/" give an empty list, which
// stands for the root itself.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    if (j > i) parts.push_back(relative.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

VolumeEntry Fail(EntryState state, const std::string& why) {
  VolumeEntry e;
  e.state = state;
  e.why = why;
  return e;
}

// Only ENOENT counts as gone; a link, a non-folder or a refused permission on the way all count as
// unreachable.
EntryState StateOf(int err) { return err == ENOENT ? EntryState::kVanished : EntryState::kUnreachable; }

}  // namespace

// The entry `last` of the open folder `dir`, which stays open.
VolumeEntry OpenIn(int dir, const std::string& last);

VolumeOpener::~VolumeOpener() { Forget(); }

// Each field goes back to its unset value, so a second call, or the destructor after it, closes no
// descriptor twice.
void VolumeOpener::Forget() {
  if (folderFd_ >= 0) close(folderFd_);
  folderFd_ = -1;
  folderKey_.clear();
  volume_.reset();
  volumeRoot_.clear();
}

namespace {

// Fields not set here, such as st_dev and st_blocks, stay zero for entries of a partition volume.
struct stat StatOf(const volumes::FileAttributes& a) {
  struct stat st = {};
  st.st_mode = a.mode;
  st.st_size = static_cast<off_t>(a.size);
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_nlink = static_cast<nlink_t>(a.links);
  st.st_ino = static_cast<ino_t>(a.inode);
  st.st_atim = {static_cast<time_t>(a.accessed.seconds), static_cast<long>(a.accessed.nanoseconds)};
  st.st_mtim = {static_cast<time_t>(a.modified.seconds), static_cast<long>(a.modified.nanoseconds)};
  st.st_ctim = {static_cast<time_t>(a.changed.seconds), static_cast<long>(a.changed.nanoseconds)};
  return st;
}

}  // namespace

VolumeEntry VolumeOpener::OpenInPartition(const std::string& root, const std::vector<std::string>& parts) {
  if (!volume_ || volumeRoot_ != root) {
    Forget();
    std::string error;
    volume_ = volumes::OpenVolume(root, &error);
    if (!volume_) return Fail(EntryState::kUnreachable, "volume " + root + ": " + error);
    // Recorded only once the volume is open: after a failure volume_ is null and the next call
    // tries again.
    volumeRoot_ = root;
  }
  std::string inner;
  // "a" and "b" become "/a/b"; with no parts the path stays empty and means the volume's root.
  for (const std::string& p : parts) inner += "/" + p;
  volumes::FileAttributes attributes;
  std::string error;
  if (!volume_->Stat(inner, &attributes, &error)) return Fail(EntryState::kVanished, error);
  VolumeEntry e;
  e.st = StatOf(attributes);
  e.state = EntryState::kReady;
  switch (attributes.type) {
    case volumes::FileType::kDirectory:
      return e;
    case volumes::FileType::kSymlink:
      if (!volume_->ReadLink(inner, &e.linkTarget, &error)) return Fail(EntryState::kUnreadable, error);
      if (e.linkTarget.empty()) return Fail(EntryState::kUnreadable, "link target too long or empty");
      // A damaged link can hold NUL bytes, which no link can be made of: a
      // restore would fail at it.
      if (e.linkTarget.find('\0') != std::string::npos) {
        return Fail(EntryState::kUnreadable, "its link target holds a NUL byte, which no link can hold");
      }
      return e;
    case volumes::FileType::kRegular:
      e.reader = volume_->OpenFile(inner, &error);
      if (!e.reader) return Fail(EntryState::kUnreadable, error);
      // What was opened is what is sent: the size the reader holds.
      e.st.st_size = static_cast<off_t>(e.reader->Size());
      return e;
    case volumes::FileType::kOther:
      break;
  }
  return Fail(EntryState::kSpecial, "a socket, device or FIFO");
}

VolumeEntry VolumeOpener::Open(const std::string& root, const std::string& relative) {
  std::vector<std::string> parts = Components(relative);
  for (const std::string& p : parts) {
    // O_NOFOLLOW would not stop "..", which is a real folder entry and no link, so it is refused
    // by name before anything is opened.
    if (p == "." || p == "..") return Fail(EntryState::kOutside, "the path holds a \"" + p + "\" component");
  }
  volumes::VolumePathParts partition;
  if (volumes::SplitVolumePath(root, &partition) && partition.inner.empty()) return OpenInPartition(root, parts);
  std::string key = root;
  // The key leaves out the last component: root "/mnt/v" with "a/b/c" gives "/mnt/v/a/b", the same
  // key as for "a/b/d".
  for (size_t i = 0; i + 1 < parts.size(); ++i) key += "/" + parts[i];
  if (!parts.empty() && folderFd_ >= 0 && key == folderKey_) {
    return OpenIn(folderFd_, parts.back());
  }
  // Drops the old folder first; folderFd_ is set again only after the whole way down succeeded, so
  // a failure halfway leaves nothing kept.
  Forget();
  // The mount folder is the service's; only what lies below it is checked.
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dir < 0) return Fail(StateOf(errno), "mount folder " + root + ": " + std::strerror(errno));
  VolumeEntry e;
  // The root itself yields attributes only, and its descriptor is not kept for later calls.
  if (parts.empty()) {
    if (fstat(dir, &e.st) != 0) {
      int err = errno;
      close(dir);
      return Fail(EntryState::kUnreachable, std::string("mount folder: ") + std::strerror(err));
    }
    close(dir);
    e.state = EntryState::kReady;
    return e;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Saved before close, which may overwrite errno. The parent is closed on success and failure
    // alike, so one descriptor is held at a time.
    int err = errno;
    close(dir);
    if (next < 0) {
      return Fail(StateOf(err), "folder \"" + parts[i] + "\" on the way: " +
                                    (err == ELOOP || err == ENOTDIR ? "a link or no folder" : std::strerror(err)));
    }
    dir = next;
  }
  // From here the opener owns dir; OpenIn only borrows it.
  folderFd_ = dir;
  folderKey_ = key;
  return OpenIn(folderFd_, parts.back());
}

VolumeEntry OpenIn(int dir, const std::string& last) {
  VolumeEntry e;
  if (fstatat(dir, last.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return Fail(StateOf(err), std::strerror(err));
  }
  e.state = EntryState::kReady;
  if (S_ISLNK(e.st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlinkat(dir, last.c_str(), target, sizeof(target));
    int err = errno;
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) {
      return Fail(EntryState::kUnreadable, n < 0 ? std::strerror(err) : "link target too long or empty");
    }
    e.linkTarget.assign(target, static_cast<size_t>(n));
    return e;
  }
  if (S_ISDIR(e.st.st_mode)) {
    return e;
  }
  if (!S_ISREG(e.st.st_mode)) {
    return Fail(EntryState::kSpecial, "a socket, device or FIFO");
  }
  // Should a FIFO have taken the file's place since fstatat, O_NONBLOCK keeps this open from
  // waiting for a writer.
  e.fd = openat(dir, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  int err = errno;
  if (e.fd < 0) return Fail(err == ENOENT ? EntryState::kVanished : EntryState::kUnreadable, std::strerror(err));
  // What was opened is what is sent: stat the descriptor, not the name.
  if (fstat(e.fd, &e.st) != 0 || !S_ISREG(e.st.st_mode)) {
    // Fail builds a fresh entry with fd -1, so the caller never receives the closed descriptor.
    close(e.fd);
    return Fail(EntryState::kUnreachable, "the entry changed into no regular file");
  }
  return e;
}

}  // namespace filebackup
