/*
 * Walks a folder tree with an explicit stack instead of recursion. Open pushes the root as the
 * first level, and each Next call takes one name from the top level, pops levels that are used up,
 * and returns the entry found. A folder is returned before its contents: Next pushes its listing
 * at once, so the following calls deliver what lies in it. Entries that vanish, change or cannot
 * be copied go to the callback and the loop goes on, while other errors end the call with false.
 */
#include "platform/filecollection/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace filecollection {

namespace {

const char* SkippedKind(mode_t mode) {
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

}  // namespace

FolderWalk::FolderWalk(std::function<void(const std::string&, const std::string&)> skipped)
    : skipped_(std::move(skipped)) {}

FolderWalk::~FolderWalk() {
  CloseCurrentFile();
  // Levels are still on the stack when the walk was given up or failed before its end.
  for (Level& level : levels_) {
    if (level.fd >= 0) ::close(level.fd);
  }
}

void FolderWalk::CloseCurrentFile() {
  if (currentFile_ >= 0) ::close(currentFile_);
  currentFile_ = -1;
}

CZuError FolderWalk::Open(const std::string& root) {
  root_ = root;
  visited_.clear();
  // O_NOFOLLOW concerns the last component only; links earlier in the root path are still
  // followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return CZuError(CZuError::kFile, err, "folder [" + root + "] is not a folder (a file or a symbolic link)");
    }
    return CZuError::FromErrno(err, "cannot open folder [" + root + "]");
  }
  struct stat st;
  // The root is marked too, so a bind mount of it further down is not walked again.
  if (::fstat(fd, &st) == 0) visited_.insert({st.st_dev, st.st_ino});
  return PushLevel(fd, "");
}

// Takes over `fd` in every case: it is closed here on failure and belongs to the new level on
// success, so callers must not close it.
CZuError FolderWalk::PushLevel(int fd, const std::string& prefix) {
  // The listing gets a descriptor of its own: closedir closes it, while
  // `fd` stays open for the openat/fstatat calls of the entries.
  int listFd = ::dup(fd);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    int err = errno;
    // fdopendir takes the descriptor over only when it succeeds.
    if (listFd >= 0) ::close(listFd);
    ::close(fd);
    return CZuError::FromErrno(err, "cannot list folder [" + root_ + "/" + prefix + "]");
  }
  Level level;
  level.fd = fd;
  level.prefix = prefix;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each name because the string work in the loop may set it.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") level.names.push_back(std::move(name));
    errno = 0;
  }
  // Read before closedir can change it. A listing that broke off is dropped whole, not used in
  // part.
  int err = errno;
  ::closedir(dir);
  if (err != 0) {
    ::close(fd);
    return CZuError::FromErrno(err, "cannot list folder [" + root_ + "/" + prefix + "]");
  }
  std::sort(level.names.begin(), level.names.end());
  levels_.push_back(std::move(level));
  return CZuError();
}

bool FolderWalk::Next(WalkEntry* entry, CZuError* error) {
  // Ends the life of the descriptor in the entry returned last, so its reader must be done by now.
  CloseCurrentFile();
  while (!levels_.empty()) {
    Level& top = levels_.back();
    if (top.next >= top.names.size()) {
      ::close(top.fd);
      levels_.pop_back();
      continue;
    }
    // Copied, since pushing a level may move the list that holds it. The index advances before the
    // entry is examined, so a failing entry is not tried twice.
    const std::string name = top.names[top.next++];
    const std::string path = top.prefix + name;
    const int parent = top.fd;  // `top` may move when a level is pushed

    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        skipped_(path, "it vanished while the folder was read");
        continue;
      }
      *error = CZuError::FromErrno(errno, "cannot examine [" + root_ + "/" + path + "]");
      return false;
    }

    entry->path = path;
    entry->linkTarget.clear();
    entry->fd = -1;
    if (S_ISLNK(st.st_mode)) {
      // The extra byte shows truncation: a target of PATH_MAX bytes still fits, while a count of
      // PATH_MAX + 1 may be a cut-off one and is refused.
      char target[PATH_MAX + 1];
      ssize_t n = ::readlinkat(parent, name.c_str(), target, sizeof target);
      if (n < 0 && errno == ENOENT) {
        skipped_(path, "it vanished while the folder was read");
        continue;
      }
      if (n < 0 || n > PATH_MAX) {
        *error = n < 0 ? CZuError::FromErrno(errno, "cannot read link [" + root_ + "/" + path + "]")
                       : CZuError(CZuError::kFile, ENAMETOOLONG, "link [" + root_ + "/" + path + "] is too long");
        return false;
      }
      entry->kind = EntryKind::kLink;
      entry->linkTarget.assign(target, static_cast<size_t>(n));
      entry->st = st;
      return true;
    }

    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      const bool folder = S_ISDIR(st.st_mode);
      int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
      int fd = ::openat(parent, name.c_str(), flags);
      if (fd < 0) {
        int err = errno;
        // ELOOP means a link has taken the entry's place, ENOTDIR that a folder became something
        // else.
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) {
          skipped_(path, "it was replaced or removed while the folder was read");
          continue;
        }
        *error = CZuError::FromErrno(err, "cannot open [" + root_ + "/" + path + "]");
        return false;
      }
      // What was opened is what gets described: the entry may have been
      // replaced between fstatat and openat.
      if (::fstat(fd, &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        ::close(fd);
        skipped_(path, "it was replaced while the folder was read");
        continue;
      }
      // Marked after fstat, so the mark belongs to the folder really opened. Files get no mark:
      // each hard link is returned as an entry of its own.
      if (folder && !visited_.insert({st.st_dev, st.st_ino}).second) {
        ::close(fd);
        skipped_(path, "it is a folder already copied, reached again (through a bind mount)");
        continue;
      }
      entry->st = st;
      if (folder) {
        entry->kind = EntryKind::kFolder;
        // On failure PushLevel has already closed fd. On success the level owns it, and entry->fd
        // stays -1.
        CZuError pushed = PushLevel(fd, path + "/");
        if (pushed.IsError()) {
          *error = pushed;
          return false;
        }
      } else {
        entry->kind = EntryKind::kFile;
        // The entry only borrows the descriptor; currentFile_ is what closes it.
        entry->fd = currentFile_ = fd;
      }
      return true;
    }

    skipped_(path, std::string("it is ") + SkippedKind(st.st_mode));
  }
  return false;
}

}  // namespace filecollection
