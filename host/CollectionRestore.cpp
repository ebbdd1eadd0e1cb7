/*
 * Turns the node items of a stream into files, folders and links below a target folder, one item
 * at a time. Begin checks the name, opens the parent folder and prepares the node's place; Data
 * writes or gathers the bytes; End applies owner, mode and times. All three share one State, which
 * the next Begin resets, so items cannot be interleaved. Folders are created in Begin, but their
 * attributes wait in a list until Finish, which has to come after the last item.
 */
#include "host/CollectionRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "host/FileUtil.h"
#include "host/ItemName.h"

namespace dmhost {

namespace {

// Node kinds of the header's p3.
const int64_t kNodeFile = 1;
const int64_t kNodeFolder = 2;
const int64_t kNodeLink = 3;

// Splits "a/b/c" into its components; false when one is empty, "." or ".."
// or the path is absolute.
bool SplitRelative(const std::string& path, std::vector<std::string>* parts) {
  // On false, *parts may still hold the components before the bad one. "a/b" gives {a, b}; "a//b"
  // stops at its empty middle and "a/" at its empty end. Success leaves at least one entry, which
  // Begin relies on when it takes the last one as the leaf.
  parts->clear();
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!IsSafeFileName(part)) return false;
    parts->push_back(part);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Owns one descriptor, -1 meaning none. A move leaves the source at -1, so two objects do not
// close the same number, which could by then belong to another open file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing, for a caller that has to see the result of close itself,
  // as End does.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens (creating when missing) the folder `name` below `parent`, never
// through a link.
bool OpenFolderAt(int parent, const std::string& name, Fd* out, std::string* why, const std::string& shown) {
  // EEXIST is no error here: the open below decides whether what exists is a folder. Mode 0700
  // lets the owner fill a new folder whatever mode its item asks for.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = shown + ": cannot create folder: " + ErrnoText(errno);
    return false;
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = shown + ": " + (errno == ELOOP || errno == ENOTDIR ? std::string("is not a folder (a link or a file)")
                                                              : "cannot open folder: " + ErrnoText(errno));
    return false;
  }
  out->Reset(fd);
  return true;
}

struct Times {
  struct timespec ts[2];  // access, modification
};

// The modulo keeps the nanoseconds below one second, since the time calls refuse larger values:
// 1500000000 becomes 500000000, and the surplus second is dropped rather than carried.
Times TimesOf(const vsstream::FCFileHeader& h) {
  Times t;
  t.ts[0].tv_sec = static_cast<time_t>(static_cast<int64_t>(h.attributes[5]));
  t.ts[0].tv_nsec = static_cast<long>(h.attributes[6] % 1000000000u);
  t.ts[1].tv_sec = static_cast<time_t>(static_cast<int64_t>(h.p9));
  t.ts[1].tv_nsec = static_cast<long>(h.attributes[3] % 1000000000u);
  return t;
}

}  // namespace

struct CollectionRestore::State {
  std::string toDir;
  bool root = ::geteuid() == 0;

  // The node being written.
  int64_t kind = 0;
  // Stays open from Begin to End, so the leaf is looked up in the same folder even if a path above
  // it is renamed meanwhile.
  Fd parent;             // the node's parent folder
  std::string leaf;      // its name in there
  std::string shown;     // DIR/... for messages
  Fd file;               // kNodeFile
  std::string linkTarget;
  vsstream::FCFileHeader header;
  bool active = false;

  // What Finish needs for one folder. No descriptor is held, so the number of folders in a stream
  // does not count against the limit of open files.
  struct FolderAttrs {
    std::string path;  // DIR/..., reached again component by component at Finish
    std::vector<std::string> parts;
    vsstream::FCFileHeader header;
  };
  std::vector<FolderAttrs> folders;

  // Opens DIR/<vm>/<disk parts...>/<parent parts...> into *out.
  bool OpenPath(const std::vector<std::string>& parts, Fd* out, std::string* why) {
    // DIR itself has to exist, as only the levels below it are created, and it may be a link:
    // O_NOFOLLOW applies from the first part on.
    Fd dir(::open(toDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
      *why = toDir + ": cannot open folder: " + ErrnoText(errno);
      return false;
    }
    std::string shownPath = toDir;
    for (const std::string& part : parts) {
      shownPath += "/" + part;
      Fd next;
      if (!OpenFolderAt(dir.get(), part, &next, why, shownPath)) return false;
      // The move closes the level above, so no more than two levels are open at once.
      dir = std::move(next);
    }
    *out = std::move(dir);
    return true;
  }

  // Removes what is at `leaf` unless it is a folder and `keepFolder`.
  bool ClearPlace(bool keepFolder, std::string* why) {
    struct stat st;
    // A failed lookup counts as a free place; if something else is wrong there, creating the node
    // reports it.
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
      if (keepFolder) return true;
      *why = shown + ": a folder is in the way of a " + (kind == kNodeLink ? "link" : "file");
      return false;
    }
    // Removes the entry, not what it leads to: the target of an old link, or other hard links to
    // an old file, keep their content.
    if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0) {
      *why = shown + ": cannot replace: " + ErrnoText(errno);
      return false;
    }
    return true;
  }
};

CollectionRestore::CollectionRestore(const std::string& toDir) : s_(new State) { s_->toDir = toDir; }

CollectionRestore::~CollectionRestore() = default;

bool CollectionRestore::Begin(const vsstream::Item& item, std::string* why) {
  State& s = *s_;
  s.active = false;
  s.file.Reset();
  s.parent.Reset();
  s.linkTarget.clear();
  const std::string& name = item.Name();
  auto refuse = [&](const std::string& what) {
    *why = "item \"" + name + "\" " + what;
    return false;
  };
  // "\<vm>\<disk>" (the container) or "\<vm>\<disk>\<node name>": the node
  // name is everything after the disk's level and may hold backslashes.
  size_t vmEnd = name.size() > 1 && name[0] == '\\' ? name.find('\\', 1) : std::string::npos;
  if (vmEnd == std::string::npos) return refuse("has a name that is not \\<VM GUID>\\<disk>[\\<node>]");
  // For "\V\d\a/b", vmEnd is 2 and diskEnd is 4, which gives vm "V", disk "d" and node "a/b". The
  // parent path becomes V/d/a and the leaf b.
  std::string vm = name.substr(1, vmEnd - 1);
  size_t diskEnd = name.find('\\', vmEnd + 1);
  std::string disk = name.substr(vmEnd + 1, diskEnd == std::string::npos ? std::string::npos : diskEnd - vmEnd - 1);
  std::string node = diskEnd == std::string::npos ? std::string() : name.substr(diskEnd + 1);
  std::vector<std::string> diskParts;
  std::vector<std::string> nodeParts;
  if (!IsSafeFileName(vm)) return refuse("names a VM that is not a plain folder name");
  if (!SplitRelative(disk, &diskParts)) return refuse("names a disk that is not a plain relative path");
  if (diskEnd != std::string::npos && !SplitRelative(node, &nodeParts)) {
    return refuse("names a node that is absolute or holds an empty, \".\" or \"..\" component");
  }

  std::vector<std::string> parts = {vm};
  parts.insert(parts.end(), diskParts.begin(), diskParts.end());
  // A container only needs its folder to exist. The item stays inactive, so Data and End pass over
  // it.
  if (diskEnd == std::string::npos) {  // the container: the collection's folder
    Fd root;
    if (!s.OpenPath(parts, &root, why)) return false;
    ++totals_.collections;
    return true;
  }

  const vsstream::FCFileHeader& h = item.fcHeader;
  if (h.p3 != kNodeFile && h.p3 != kNodeFolder && h.p3 != kNodeLink) {
    return refuse("is a node of unknown kind " + std::to_string(h.p3));
  }
  s.kind = h.p3;
  s.header = h;
  s.leaf = nodeParts.back();
  nodeParts.pop_back();
  parts.insert(parts.end(), nodeParts.begin(), nodeParts.end());
  if (!s.OpenPath(parts, &s.parent, why)) return false;
  s.shown = s.toDir;
  for (const std::string& p : parts) s.shown += "/" + p;
  s.shown += "/" + s.leaf;

  // An existing folder is kept with its contents, so a restore into a used DIR merges with what is
  // there.
  if (s.kind == kNodeFolder) {
    if (!s.ClearPlace(true, why)) return false;
    Fd folder;
    if (!OpenFolderAt(s.parent.get(), s.leaf, &folder, why, s.shown)) return false;
    parts.push_back(s.leaf);
    s.folders.push_back(State::FolderAttrs{s.shown, parts, h});
  } else if (s.kind == kNodeFile) {
    if (!s.ClearPlace(false, why)) return false;
    // The place was just cleared, so O_EXCL fails if something has appeared in it since. Mode 0600
    // holds until End sets the real one.
    int fd = ::openat(s.parent.get(), s.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *why = s.shown + ": cannot create: " + ErrnoText(errno);
      return false;
    }
    s.file.Reset(fd);
  } else if (!s.ClearPlace(false, why)) {
    return false;
  }
  // For a link nothing exists yet: its target comes through Data, and End creates it.
  s.active = true;
  return true;
}

bool CollectionRestore::Data(const vsstream::Item& item, uint64_t offset, const char* data, size_t size,
                             std::string* why) {
  State& s = *s_;
  if (!s.active) return true;
  if (s.kind == kNodeFolder) {
    *why = "item \"" + item.Name() + "\" is a folder that carries data";
    return false;
  }
  if (s.kind == kNodeLink) {
    // The pieces have to arrive without gaps, each starting where the last one ended. The stored
    // length never passes PATH_MAX, so the subtraction cannot wrap, while adding a huge size to it
    // could.
    if (offset != s.linkTarget.size() || size > PATH_MAX - s.linkTarget.size()) {
      *why = "item \"" + item.Name() + "\" is a link whose target is out of order or longer than " +
             std::to_string(PATH_MAX) + " bytes";
      return false;
    }
    s.linkTarget.append(data, size);
    return true;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(s.file.get(), data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as a full disk; going round again could loop forever.
    if (n <= 0) {
      *why = s.shown + ": write failed: " + ErrnoText(n == 0 ? ENOSPC : errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Only file content is counted; link targets returned earlier.
  totals_.dataBytes += size;
  return true;
}

bool CollectionRestore::End(const vsstream::Item& /*item*/, const vsstream::EndOfItem& end, std::string* why) {
  State& s = *s_;
  if (!s.active) return true;
  s.active = false;
  if (!end.complete) {
    // A node that did not arrive whole is not left behind looking whole.
    if (s.kind == kNodeFile) {
      // An incomplete link needs no removal, as it is created only further down.
      s.file.Reset();
      ::unlinkat(s.parent.get(), s.leaf.c_str(), 0);
    }
    ++totals_.failedNodes;
    return true;
  }
  const vsstream::FCFileHeader& h = s.header;
  Times t = TimesOf(h);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  mode_t mode = static_cast<mode_t>(h.attributes[0] & 07777);
  if (s.kind == kNodeFile) {
    int fd = s.file.get();
    // The owner goes before the mode, because changing the owner can clear the setuid and setgid
    // bits. The times go last, after all writes, which would change them.
    if (s.root && ::fchown(fd, static_cast<uid_t>(h.attributes[1]), static_cast<gid_t>(h.attributes[2])) != 0) {
      *why = s.shown + ": cannot set owner: " + ErrnoText(errno);
      return false;
    }
    if (::fchmod(fd, mode) != 0 || ::futimens(fd, t.ts) != 0) {
      *why = s.shown + ": cannot set mode or times: " + ErrnoText(errno);
      return false;
    }
    // Some file systems report a failed write only at close, so the result counts. Release comes
    // first so that the destructor does not close the number again.
    if (::close(s.file.Release()) != 0) {
      *why = s.shown + ": cannot write: " + ErrnoText(errno);
      return false;
    }
  } else if (s.kind == kNodeLink) {
    if (::symlinkat(s.linkTarget.c_str(), s.parent.get(), s.leaf.c_str()) != 0) {
      *why = s.shown + ": cannot create link: " + ErrnoText(errno);
      return false;
    }
    // Owner and times of a link are best effort: a failure here does not fail the node.
    if (s.root) {
      ::fchownat(s.parent.get(), s.leaf.c_str(), static_cast<uid_t>(h.attributes[1]),
                 static_cast<gid_t>(h.attributes[2]), AT_SYMLINK_NOFOLLOW);
    }
    ::utimensat(s.parent.get(), s.leaf.c_str(), t.ts, AT_SYMLINK_NOFOLLOW);
  }
  ++totals_.nodes;
  return true;
}

bool CollectionRestore::Finish(std::string* why) {
  State& s = *s_;
  // Deepest first: setting a folder's time before writing into it would
  // undo it, and a read-only folder must be filled before it gets its mode.
  for (auto it = s.folders.rbegin(); it != s.folders.rend(); ++it) {
    Fd folder;
    // Reached again from DIR, so a component that has become a link since Begin is refused here
    // too.
    if (!s.OpenPath(it->parts, &folder, why)) return false;
    const vsstream::FCFileHeader& h = it->header;
    Times t = TimesOf(h);
    if (s.root && ::fchown(folder.get(), static_cast<uid_t>(h.attributes[1]), static_cast<gid_t>(h.attributes[2])) != 0) {
      *why = it->path + ": cannot set owner: " + ErrnoText(errno);
      return false;
    }
    if (::fchmod(folder.get(), static_cast<mode_t>(h.attributes[0] & 07777)) != 0 ||
        ::futimens(folder.get(), t.ts) != 0) {
      *why = it->path + ": cannot set mode or times: " + ErrnoText(errno);
      return false;
    }
  }
  s.folders.clear();
  return true;
}

}  // namespace dmhost
