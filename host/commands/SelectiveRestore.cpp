// dmhost restore STREAM --to DIR --include PATTERN... [--exclude PATTERN...]:
// only what the patterns choose, by the paths ls shows, read through the
// stream's index (StreamCatalog.h). A VM or a disk chosen whole is written
// as the restore writes it (configuration files, raw disk images); below a
// disk, the files, folders and links of its guest volumes; folder-disk
// nodes and file entries by their paths.
//
// Everything is written under DIR/<path>, with the rules of every restore:
// each folder on the way is opened without following a link (a link where
// a folder should be is refused), each file is written under a temporary
// name (O_EXCL | O_NOFOLLOW) and renamed over its name once whole, links
// are made as links and never followed, modes and times are set, and every
// name is checked to be one component. One entry that fails (a damaged
// record of the stream, a name that is not safe) is reported with its
// path and the rest go on; the exit is then 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "host/browse/PathPattern.h"
#include "host/browse/StreamCatalog.h"
#include "host/commands/Commands.h"
#include "host/stream/ItemName.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "platform/volumes/FileSystem.h"

namespace dmhost {

namespace {

constexpr int kMaxDepth = 4096;

class ScopedDir {
 public:
  explicit ScopedDir(int fd = -1) : fd_(fd) {}
  ~ScopedDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Counts {
  uint64_t files = 0, folders = 0, links = 0, images = 0, bytes = 0;
  int failures = 0;
};

class Restorer {
 public:
  Restorer(StreamCatalog* catalog, std::vector<PathPattern> include, std::vector<PathPattern> exclude, int rootFd)
      : catalog_(catalog), include_(std::move(include)), exclude_(std::move(exclude)), rootFd_(rootFd) {}

  void Walk(const BrowseNode& node, const std::string& path, const std::vector<std::string>& names, int depth);
  const Counts& counts() const { return counts_; }

 private:
  bool Included(const std::string& path) const {
    bool in = false;
    for (const PathPattern& p : include_) in = in || p.Matches(path);
    if (!in) return false;
    for (const PathPattern& p : exclude_) {
      if (p.Matches(path)) return false;
    }
    return true;
  }
  bool MayInclude(const std::string& path) const {
    for (const PathPattern& p : exclude_) {
      if (p.Matches(path)) return false;
    }
    for (const PathPattern& p : include_) {
      if (p.MayMatchBelow(path)) return true;
    }
    return false;
  }
  void Fail(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "dmhost restore: %s: %s\n", path.c_str(), why.c_str());
    ++counts_.failures;
  }
  // The folder DIR/names[0]/.../names[n-1], made as needed; -1 with *why.
  int OpenFolder(const std::vector<std::string>& names, std::string* why);
  void Write(const BrowseNode& node, const std::string& path, const std::vector<std::string>& names);
  bool WriteFileAt(int dir, const std::string& name, const BrowseEntry& e, const BrowseNode& node, std::string* why);
  bool WriteImageAt(int dir, const std::string& name, const BrowseNode& node, std::string* why);
  void SetTimes(int dir, const std::string& name, const BrowseEntry& e, int flags);

  StreamCatalog* catalog_;
  std::vector<PathPattern> include_, exclude_;
  int rootFd_;
  Counts counts_;
  unsigned temp_ = 0;
};

int Restorer::OpenFolder(const std::vector<std::string>& names, std::string* why) {
  int fd = ::dup(rootFd_);
  for (const std::string& n : names) {
    if (!IsSafeFileName(n)) {
      ::close(fd);
      *why = "\"" + n + "\" cannot be a file name here";
      return -1;
    }
    if (::mkdirat(fd, n.c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "cannot make the folder " + n + ": " + ErrnoText(errno);
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      *why = n + " is not a folder (a link is not followed): " + ErrnoText(err);
      return -1;
    }
    fd = next;
  }
  return fd;
}

void Restorer::SetTimes(int dir, const std::string& name, const BrowseEntry& e, int flags) {
  if (!e.hasAttributes) return;
  struct timespec times[2];
  times[0].tv_sec = e.mtime;
  times[0].tv_nsec = e.mtimeNanos;
  times[1] = times[0];
  (void)::utimensat(dir, name.c_str(), times, flags);
}

bool Restorer::WriteFileAt(int dir, const std::string& name, const BrowseEntry& e, const BrowseNode& node,
                           std::string* why) {
  const std::string temp = ".dmhost-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_++);
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create a temporary file: " + ErrnoText(errno);
    return false;
  }
  bool ok = catalog_->WriteFile(node, fd, why);
  if (ok && ::fchmod(fd, e.hasAttributes ? e.mode & 07777 : 0644) != 0) {
    *why = "cannot set its mode: " + ErrnoText(errno);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    *why = "cannot write it: " + ErrnoText(errno);
    ok = false;
  }
  if (ok) SetTimes(dir, temp, e, 0);
  if (ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    *why = "cannot rename it into place: " + ErrnoText(errno);
    ok = false;
  }
  if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  return ok;
}

// A disk chosen whole: its raw image, sparse where the disk reads as zeros.
bool Restorer::WriteImageAt(int dir, const std::string& name, const BrowseNode& node, std::string* why) {
  const std::string temp = ".dmhost-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_++);
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "cannot create a temporary file: " + ErrnoText(errno);
    return false;
  }
  bool ok = catalog_->WriteDiskImage(node, fd, why);
  if (::close(fd) != 0 && ok) {
    *why = "cannot write it: " + ErrnoText(errno);
    ok = false;
  }
  if (ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    *why = "cannot rename it into place: " + ErrnoText(errno);
    ok = false;
  }
  if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  return ok;
}

void Restorer::Write(const BrowseNode& node, const std::string& path, const std::vector<std::string>& names) {
  std::vector<std::string> parent(names.begin(), names.end() - 1);
  const std::string& name = names.back();
  std::string why;
  const BrowseEntry& e = node.self;
  if (!IsSafeFileName(name)) return Fail(path, "\"" + name + "\" cannot be a file name here");
  ScopedDir dir(OpenFolder(parent, &why));
  if (dir.fd() < 0) return Fail(path, why);
  if (node.kind == BrowseNode::kDisk) {
    if (!WriteImageAt(dir.fd(), name + ".raw", node, &why)) return Fail(path, why);
    ++counts_.images;
    counts_.bytes += e.size;
    return;
  }
  switch (e.type) {
    case EntryType::kFile:
      if (!WriteFileAt(dir.fd(), name, e, node, &why)) return Fail(path, why);
      ++counts_.files;
      counts_.bytes += e.size;
      return;
    case EntryType::kLink: {
      const std::string temp = ".dmhost-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_++);
      if (e.linkTarget.empty() || e.linkTarget.size() > volumes::kMaxLinkTarget ||
          e.linkTarget.find('\0') != std::string::npos) {
        return Fail(path, "the link's target cannot be made");
      }
      if (::symlinkat(e.linkTarget.c_str(), dir.fd(), temp.c_str()) != 0) {
        return Fail(path, "cannot make the link: " + ErrnoText(errno));
      }
      SetTimes(dir.fd(), temp, e, AT_SYMLINK_NOFOLLOW);
      if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
        ::unlinkat(dir.fd(), temp.c_str(), 0);
        return Fail(path, "cannot rename the link into place: " + ErrnoText(errno));
      }
      ++counts_.links;
      return;
    }
    default:
      return Fail(path, "neither a file, a folder nor a link: not restored");
  }
}

void Restorer::Walk(const BrowseNode& node, const std::string& path, const std::vector<std::string>& names, int depth) {
  std::vector<BrowseEntry> entries;
  std::string why;
  if (!catalog_->List(node, &entries, &why)) return Fail(path.empty() ? "." : path, why);
  for (const BrowseEntry& e : entries) {
    const std::string childPath = path.empty() ? e.name : path + "/" + e.name;
    const bool in = Included(childPath);
    if (!in && !MayInclude(childPath)) continue;
    BrowseNode child;
    if (!catalog_->Child(node, e.name, &child, &why)) {
      Fail(childPath, why);
      continue;
    }
    std::vector<std::string> childNames = names;
    childNames.push_back(e.name);
    // A disk chosen whole is its image; its volumes are in it.
    if (in && child.kind == BrowseNode::kDisk) {
      Write(child, childPath, childNames);
      continue;
    }
    if (e.type == EntryType::kFolder) {
      if (depth >= kMaxDepth) {
        Fail(childPath, "deeper than " + std::to_string(kMaxDepth) + " folders: not walked");
        continue;
      }
      if (in) {
        ScopedDir made(OpenFolder(childNames, &why));
        if (made.fd() < 0) {
          Fail(childPath, why);
          continue;
        }
        ++counts_.folders;
      }
      Walk(child, childPath, childNames, depth + 1);
      // Its mode and time once what it holds is written.
      if (in && child.self.hasAttributes) {
        ScopedDir parent(OpenFolder(names, &why));
        if (parent.fd() >= 0) {
          (void)::fchmodat(parent.fd(), e.name.c_str(), child.self.mode & 07777, 0);
          SetTimes(parent.fd(), e.name, child.self, AT_SYMLINK_NOFOLLOW);
        }
      }
      continue;
    }
    if (in) Write(child, childPath, childNames);
  }
}

}  // namespace

int CmdRestoreSelected(const std::string& stream, const std::string& toDir, const std::vector<std::string>& includes,
                       const std::vector<std::string>& excludes, const std::vector<std::string>& bases,
                       const std::vector<std::string>& searchDirs) {
  if (includes.empty()) throw UsageError("restore", "--exclude needs at least one --include");
  StreamCatalog catalog(stream, bases, searchDirs);
  // The literal names a pattern starts with may give a VM by its display
  // name, a volume by its label or "p<N>": each becomes the name ls shows,
  // which every path has.
  auto canonical = [&catalog](const std::vector<std::string>& texts) {
    std::vector<PathPattern> out;
    for (const std::string& t : texts) {
      PathPattern p(t);
      BrowseNode node;
      for (size_t i = 0; i < p.Names().size() && p.Names()[i].find_first_of("*?") == std::string::npos; ++i) {
        BrowseNode child;
        std::string why;
        if (node.kind == BrowseNode::kVolume || !catalog.Child(node, p.Names()[i], &child, &why)) break;
        p.SetName(i, child.self.name);
        node = child;
      }
      out.push_back(p);
    }
    return out;
  };
  std::string why;
  if (!MakeDirs(toDir, &why)) throw InputError(toDir + ": " + why);
  ScopedDir root(::open(toDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd() < 0) throw InputError(toDir + ": cannot open the folder: " + ErrnoText(errno));
  Restorer restorer(&catalog, canonical(includes), canonical(excludes), root.fd());
  restorer.Walk(BrowseNode(), "", {}, 0);
  const Counts& c = restorer.counts();
  std::printf("restore: %llu files, %llu folders, %llu links, %llu disk images (%llu bytes) written under %s\n",
              static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.folders),
              static_cast<unsigned long long>(c.links), static_cast<unsigned long long>(c.images),
              static_cast<unsigned long long>(c.bytes), toDir.c_str());
  if (c.files + c.folders + c.links + c.images == 0 && c.failures == 0) {
    std::fprintf(stderr, "dmhost restore: no entry of %s matches the patterns\n", stream.c_str());
    return kExitFailed;
  }
  if (c.failures) {
    std::fprintf(stderr, "dmhost restore: %d entr%s could not be restored (named above)\n", c.failures,
                 c.failures == 1 ? "y" : "ies");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace dmhost
