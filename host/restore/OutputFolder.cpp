/*
 * Opens, creates and renames restore outputs relative to folder descriptors, refusing symbolic
 * links on the way. OutputFolder::Open has to succeed first: it makes and locks the root, and the
 * other methods start from its descriptor. OpenFolder walks down from there one component at a
 * time, and the free functions then work on a single name inside the folder it returns. Failures
 * come back as false or an invalid descriptor, with a text that names the path.
 */
#include "host/restore/OutputFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/util/FileUtil.h"

namespace dmhost {

namespace {

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// Why `name` in `dirFd` could not be opened as asked, links and wrong kinds
// named as such.
std::string OpenProblem(int dirFd, const std::string& name, const std::string& display, int err, bool wantFolder) {
  switch (KindAt(dirFd, name)) {
    case EntryKind::kLink:
      return display + ": is a symbolic link; a restore never follows one";
    case EntryKind::kFolder:
      if (!wantFolder) return display + ": is a folder";
      break;
    case EntryKind::kFile:
    case EntryKind::kOther:
      if (wantFolder) return display + ": is not a folder";
      // The name is a special file or has changed since the open failed; open gives ENXIO for a
      // socket, for example.
      if (err == ELOOP || err == ENXIO || err == EWOULDBLOCK) return display + ": is not a regular file";
      break;
    case EntryKind::kNone:
      break;
  }
  return display + ": cannot open: " + ErrnoText(err);
}

}  // namespace

// Does not follow a link, so a dangling one is still kLink. A failed fstatat of whatever cause
// gives kNone, so callers still rely on the result of the operation that follows.
EntryKind KindAt(int dirFd, const std::string& name) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kNone;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

bool OutputFolder::Open(const std::string& root, std::string* error) {
  root_ = root;
  // A trailing slash would make the kernel follow a link as the last component.
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!MakeDirs(path, error)) return false;
  fd_.Reset(open(path.c_str(), kFolderFlags));
  if (!fd_.valid()) {
    // Saved before lstat can overwrite it. With O_DIRECTORY and O_NOFOLLOW together a link may be
    // reported as ENOTDIR, like a plain file, so lstat is needed to tell them apart.
    int err = errno;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(error, root + ": is a symbolic link; give the folder it points to");
    }
    return Fail(error, root + ": cannot open: " + ErrnoText(err));
  }
  // The lock belongs to the open folder and lasts until its last descriptor is closed. LOCK_NB
  // makes a second restore fail at once instead of waiting.
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return Fail(error, root + ": another restore is writing into this folder");
    return Fail(error, root + ": cannot lock: " + ErrnoText(err));
  }
  return true;
}

std::string OutputFolder::Display(const std::string& rel) const { return rel.empty() ? root_ : JoinPath(root_, rel); }

ScopedFd OutputFolder::OpenFolder(const std::string& rel, std::string* error) const {
  return OpenFolder(rel, error, nullptr);
}

ScopedFd OutputFolder::OpenFolder(const std::string& rel, std::string* error, bool* missing) const {
  if (missing) *missing = false;
  // Works on a duplicate, so closing it during the walk leaves fd_ open and the lock held. An
  // empty `rel` returns this duplicate of the root.
  ScopedFd cur(dup(fd_.get()));
  if (!cur.valid()) {
    *error = root_ + ": " + ErrnoText(errno);
    return cur;
  }
  std::string done;
  size_t start = 0;
  // Empty parts are skipped: "a//b/" opens "a", then "b", and `done` ends as "a/b".
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? rel.size() : slash + 1;
    if (part.empty()) continue;
    done = done.empty() ? part : done + "/" + part;
    // A null `missing` also selects the mode: folders are then created as needed. With a pointer
    // nothing is created, and an absent folder is reported through it.
    if (!missing) {
      if (mkdirat(cur.get(), part.c_str(), 0755) == 0) {
        // Only folders made here are recorded, parents before children; those that already existed
        // are not.
        if (created_) created_->push_back(done);
      } else if (errno != EEXIST) {
        *error = Display(done) + ": cannot create folder: " + ErrnoText(errno);
        return ScopedFd();
      }
    }
    // EEXIST above says only that the name is taken. This open is what refuses a file or a link
    // under that name.
    int next = openat(cur.get(), part.c_str(), kFolderFlags);
    if (next < 0 && missing && errno == ENOENT) {
      *missing = true;
      *error = Display(done) + ": does not exist";
      return ScopedFd();
    }
    if (next < 0) {
      *error = OpenProblem(cur.get(), part, Display(done), errno, true);
      return ScopedFd();
    }
    cur.Reset(next);
  }
  return cur;
}

void OutputFolder::RemoveEmptyFolders(const std::vector<std::string>& rels) const {
  // Goes backwards so that children go before parents: with "a" and "a/b" listed, "a/b" is removed
  // first, which may leave "a" empty. A folder that still holds something makes unlinkat fail, and
  // it stays.
  for (auto it = rels.rbegin(); it != rels.rend(); ++it) {
    std::string why;
    bool missing = false;
    ScopedFd parent = OpenFolder(DirName(*it), &why, &missing);
    if (parent.valid()) unlinkat(parent.get(), BaseName(*it).c_str(), AT_REMOVEDIR);
  }
}

ScopedFd OpenExistingFile(int dirFd, const std::string& name, const std::string& display, bool* missing,
                          std::string* error) {
  *missing = false;
  // O_NONBLOCK keeps the open from hanging on a special file such as a device; the fstat below
  // then rejects it. The check is made on the descriptor, so it concerns the very file that was
  // opened.
  ScopedFd fd(openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) {
      *missing = true;
      *error = display + ": does not exist";
    } else {
      *error = OpenProblem(dirFd, name, display, err, false);
    }
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = display + ": is not a regular file";
    return ScopedFd();
  }
  // Updating a file with other names in place would change them too.
  if (st.st_nlink > 1) {
    *error = display + ": has " + std::to_string(st.st_nlink) + " names (hard links); it is not updated in place";
    return ScopedFd();
  }
  return fd;
}

ScopedFd CreateFresh(int dirFd, const std::string& name, const std::string& display, std::string* error) {
  EntryKind kind = KindAt(dirFd, name);
  if (kind == EntryKind::kFolder) {
    *error = display + ": is a folder";
    return ScopedFd();
  }
  // unlinkat removes a link itself and leaves its target alone. ENOENT means the name went away in
  // the meantime, which is just as good.
  if (kind != EntryKind::kNone && unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    *error = display + ": cannot remove what is in the way: " + ErrnoText(errno);
    return ScopedFd();
  }
  // O_EXCL makes this fail if something took the name after the removal, so an existing file is
  // never opened here.
  ScopedFd fd(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) *error = display + ": cannot create: " + ErrnoText(errno);
  return fd;
}

bool MoveIntoPlace(int dirFd, const std::string& from, const std::string& to, bool replace, const std::string& display,
                   std::string* error) {
  if (replace) {
    EntryKind kind = KindAt(dirFd, to);
    if (kind == EntryKind::kLink) return Fail(error, display + ": is a symbolic link; a restore never replaces one");
    if (kind == EntryKind::kFolder) return Fail(error, display + ": is a folder");
    if (kind == EntryKind::kOther) return Fail(error, display + ": is not a regular file");
    // Should a link appear here now, renameat replaces the link itself,
    // never what it points to.
    if (renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0) {
      return Fail(error, display + ": cannot rename into place: " + ErrnoText(errno));
    }
    return true;
  }
  // The kernel checks for `to` and renames in one step, so a file that appears at the last moment
  // is not overwritten.
  if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without RENAME_NOREPLACE: a hard link fails the same way
    // when `to` exists.
    if (linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) == 0) {
      // Both names refer to the same file at this point; dropping `from` completes the move.
      unlinkat(dirFd, from.c_str(), 0);
      return true;
    }
    err = errno;
  }
  if (err == EEXIST) return Fail(error, display + ": appeared while the restore was writing it; left as it is");
  return Fail(error, display + ": cannot rename into place: " + ErrnoText(err));
}

bool OutputFolder::SyncFileSystem(std::string* error) const {
  // One call flushes the whole file system that holds the root, so the restored files need not be
  // synced one by one. Data on another file system mounted below the root is not covered.
  if (syncfs(fd_.get()) == 0) return true;
  *error = root_ + ": cannot sync its file system: " + ErrnoText(errno);
  return false;
}

}  // namespace dmhost
