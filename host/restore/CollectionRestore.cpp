/*
 * Turns file-collection items into files, folders and symbolic links below the output folder. One
 * node is active at a time: Begin prepares it, Data fills it and End hands a file or link to the
 * temporary outputs for renaming, while kind_ tells whether a node is active and Drop returns to
 * none. Folders are only noted in folders_, because their attributes must wait until Finish.
 * Finish comes after the last item: it first removes entries that are not in nodes_, then sets the
 * folders' owners, modes and times.
 */
#include "host/restore/CollectionRestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "host/util/FileUtil.h"
#include "interfaces/KyEvent.h"

namespace dmhost {

namespace {

// Node kinds of the header's p3.
const int64_t kNodeFile = 1;
const int64_t kNodeFolder = 2;
const int64_t kNodeLink = 3;

struct Times {
  struct timespec ts[2];  // access, modification
};

// Seconds are read as signed, so times before 1970 survive. Nanoseconds are reduced below one
// second, because futimens refuses larger values or takes two of them as special requests:
// 1000000005 becomes 5.
Times TimesOf(const vsstream::FCFileHeader& h) {
  Times t;
  t.ts[0].tv_sec = static_cast<time_t>(static_cast<int64_t>(h.attributes[5]));
  t.ts[0].tv_nsec = static_cast<long>(h.attributes[6] % 1000000000u);
  t.ts[1].tv_sec = static_cast<time_t>(static_cast<int64_t>(h.p9));
  t.ts[1].tv_nsec = static_cast<long>(h.attributes[3] % 1000000000u);
  return t;
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
mode_t ModeOf(const vsstream::FCFileHeader& h) { return static_cast<mode_t>(h.attributes[0] & 07777); }
uid_t OwnerOf(const vsstream::FCFileHeader& h) { return static_cast<uid_t>(h.attributes[1]); }
gid_t GroupOf(const vsstream::FCFileHeader& h) { return static_cast<gid_t>(h.attributes[2]); }

}  // namespace

CollectionRestore::CollectionRestore(const OutputFolder& out, OutputClaims* claims, TempOutputs* temps,
                                     RestoreResult* result)
    : out_(out), claims_(claims), temps_(temps), result_(result), root_(geteuid() == 0) {}

CollectionRestore::~CollectionRestore() { Drop(); }

// Returns true because one item left out does not end the restore; Drop has cleared kind_, so
// active() is false and the item's data is not wanted.
bool CollectionRestore::LeaveOut(const vsstream::Item& item, const std::string& why) {
  Drop();
  result_->leftOut.push_back("item \"" + item.Name() + "\" " + why);
  return true;
}

// A container item opens its disk's folder, and a node item goes on to BeginNode. Problems leave
// out the item or disk rather than end the restore, so the result is true on every path.
bool CollectionRestore::Begin(const vsstream::Item& item, const CollectionItemPath& p, std::string* /*error*/) {
  Drop();
  std::string diskRel = p.vm + "/" + p.disk;
  if (p.container) {
    std::string why;
    ++result_->collections;
    leftOutDisks_.erase(diskRel);
    // A refused claim is already reported and leaves `why` empty, so only a failure to open the
    // folder is reported below.
    if (!claims_->ClaimOrReport(diskRel, true, item.Name(), out_.Display(diskRel), &result_->leftOut) ||
        !out_.OpenFolder(diskRel, &why).valid()) {
      leftOutDisks_.insert(diskRel);
      if (!why.empty()) LeaveOut(item, "is not restored: " + why);
    } else {
      disks_.push_back(diskRel);
    }
    return true;
  }
  // Noted even if the node is then skipped or left out, so PruneExtra does not take an earlier
  // entry at this path for an extra one.
  nodes_[diskRel + "/" + p.node] = item.fcHeader.p3 == kNodeFolder;
  if (leftOutDisks_.count(diskRel)) {
    ++result_->skippedNodes;
    return true;
  }
  return BeginNode(item, diskRel + "/" + p.node);
}

bool CollectionRestore::BeginNode(const vsstream::Item& item, const std::string& rel) {
  const vsstream::FCFileHeader& h = item.fcHeader;
  if (h.p3 != kNodeFile && h.p3 != kNodeFolder && h.p3 != kNodeLink) {
    return LeaveOut(item, "is a node of unknown kind " + std::to_string(h.p3));
  }
  // Bounds the memory linkTarget_ can take, as the target is gathered whole before the link is
  // made.
  if (h.p3 == kNodeLink && h.size > PATH_MAX) {
    return LeaveOut(item, "is a link whose target of " + std::to_string(h.size) + " bytes is longer than " +
                              std::to_string(PATH_MAX));
  }
  std::string display = out_.Display(rel);
  if (!claims_->ClaimOrReport(rel, h.p3 == kNodeFolder, item.Name(), display, &result_->leftOut)) return true;
  std::string why;
  if (h.p3 == kNodeFolder) {
    if (!out_.OpenFolder(rel, &why).valid()) return LeaveOut(item, "is not restored: " + why);
    folders_.push_back(Folder{rel, h});
    kind_ = kNodeFolder;
    return true;
  }
  ScopedFd dir = out_.OpenFolder(DirName(rel), &why);
  if (!dir.valid()) return LeaveOut(item, "is not restored: " + why);
  std::string leaf = BaseName(rel);
  why = FileOrLinkPlaceProblem(dir.get(), leaf, display);
  if (!why.empty()) return LeaveOut(item, "is not restored: " + why);
  std::string temp = temps_->NextName();
  // A link has nothing to create yet: its target arrives through Data, and PlaceNode makes it.
  if (h.p3 == kNodeFile) {
    file_ = CreateFresh(dir.get(), temp, display + " (its temporary file)", &why);
    if (!file_.valid()) return LeaveOut(item, "is not restored: " + why);
  }
  // Set only after every check has passed, so the early returns above leave no node active.
  kind_ = h.p3;
  header_ = h;
  dir_ = std::move(dir);
  dirRel_ = DirName(rel);
  leaf_ = leaf;
  temp_ = temp;
  display_ = display;
  linkTarget_.clear();
  return true;
}

// File bytes are written at their own offset. Link bytes are appended without looking at `at`, so
// they must arrive in order.
bool CollectionRestore::Data(uint64_t at, const char* data, size_t size, std::string* error) {
  if (kind_ == kNodeLink) {
    linkTarget_.append(data, size);  // bounded: the caller keeps it within the node's size
    return true;
  }
  if (kind_ != kNodeFile) return true;
  if (!WriteAllAt(file_.get(), at, data, size)) {
    *error = display_ + ": write failed: " + ErrnoText(errno);
    // Comes after the message is built, since the calls in Drop may change errno.
    Drop();
    return false;
  }
  return true;
}

bool CollectionRestore::End(const vsstream::Item& item, std::string* error) {
  if (kind_ == 0) return true;
  if (kind_ == kNodeFolder) {
    kind_ = 0;
    ++result_->nodes;
    return true;
  }
  return PlaceNode(item, error);
}

// Gives the active file or link node its attributes under its temporary
// name, then its own name.
bool CollectionRestore::PlaceNode(const vsstream::Item& item, std::string* error) {
  const vsstream::FCFileHeader& h = header_;
  Times t = TimesOf(h);
  if (kind_ == kNodeFile) {
    int fd = file_.get();
    // The owner first: changing it clears the set-id bits the mode then sets.
    bool set =
        (!root_ || fchown(fd, OwnerOf(h), GroupOf(h)) == 0) && fchmod(fd, ModeOf(h)) == 0 && futimens(fd, t.ts) == 0;
    // Saved before close, which may overwrite it; the message below needs the error of whichever
    // step failed.
    int err = errno;
    // Release gives up ownership, so file_ does not close the descriptor again. The result counts
    // because close can report a late write error.
    bool closed = close(file_.Release()) == 0;
    if (!set || !closed) {
      *error = display_ + (set ? ": cannot write: " + ErrnoText(errno)
                               : ": cannot set its owner, mode or times: " + ErrnoText(err));
      Drop();
      return false;
    }
  } else {
    unlinkat(dir_.get(), temp_.c_str(), 0);  // left from a stopped run, or planted
    // A target no file system takes (empty, NUL bytes, too long) leaves
    // this one node out, named; the rest of the folder disk is restored.
    const bool unusable = linkTarget_.empty() || linkTarget_.find('\0') != std::string::npos;
    if (unusable || symlinkat(linkTarget_.c_str(), dir_.get(), temp_.c_str()) != 0) {
      const int err = unusable ? EINVAL : errno;
      // These errors blame the target text, so only this node is left out. Others, such as ENOSPC,
      // concern the file system and end the restore.
      const bool entryAtFault = unusable || err == ENAMETOOLONG || err == EINVAL || err == ENOENT;
      const std::string why = unusable ? "its target is empty or holds a NUL byte" : ErrnoText(err);
      temp_.clear();
      Drop();
      if (entryAtFault) {
        result_->leftOut.push_back("item \"" + item.Name() + "\" is not restored: " + display_ +
                                   ": cannot create the link: " + why);
        return true;
      }
      *error = display_ + ": cannot create link: " + why;
      return false;
    }
    // AT_SYMLINK_NOFOLLOW makes both calls change the link itself and not what it points at.
    if (root_) fchownat(dir_.get(), temp_.c_str(), OwnerOf(h), GroupOf(h), AT_SYMLINK_NOFOLLOW);
    utimensat(dir_.get(), temp_.c_str(), t.ts, AT_SYMLINK_NOFOLLOW);
  }
  StagedOutput staged{dirRel_, temp_, leaf_, display_, item.Name(), PlaceRule::kFileOrLink, &result_->nodes};
  temps_->Stage(dir_, std::move(staged), &result_->leftOut);
  // The temporary now belongs to temps_; with the name still set, Drop would delete it before its
  // rename.
  temp_.clear();
  Drop();
  return true;
}

// The temporary is removed through dir_, so this must happen before dir_ is closed. Calling it
// with no active node does no harm.
void CollectionRestore::Drop() {
  file_.Reset();
  if (dir_.valid() && !temp_.empty()) unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
  dir_.Reset();
  linkTarget_.clear();
  kind_ = 0;
}

// Without `keep`, nothing is pruned and no folder gets attributes; the lists are only cleared.
void CollectionRestore::Finish(bool keep, bool prune, KyEvent* stop, std::vector<std::string>* errors) {
  Drop();
  // Before the folders' times: removing an entry changes its folder's.
  for (const std::string& disk : disks_) {
    // A disk that was left out is not pruned.
    if (keep && prune && !leftOutDisks_.count(disk)) PruneExtra(disk, stop, errors);
  }
  disks_.clear();
  nodes_.clear();
  // Deepest first: setting a folder's time before writing into it would
  // undo it, and a read-only folder must be filled before it gets its mode.
  for (auto it = folders_.rbegin(); keep && it != folders_.rend(); ++it) {
    std::string why;
    ScopedFd folder = out_.OpenFolder(it->rel, &why);
    const vsstream::FCFileHeader& h = it->header;
    Times t = TimesOf(h);
    // A folder that fails is added to the errors, and the loop goes on to the next one.
    if (!folder.valid()) {
      errors->push_back(why);
    } else if ((root_ && fchown(folder.get(), OwnerOf(h), GroupOf(h)) != 0) || fchmod(folder.get(), ModeOf(h)) != 0 ||
               futimens(folder.get(), t.ts) != 0) {
      errors->push_back(out_.Display(it->rel) + ": cannot set mode or times: " + ErrnoText(errno));
    }
  }
  folders_.clear();
}

namespace {

// Wait(0) asks without blocking; a null event means no stop can be asked for.
bool StopAsked(KyEvent* stop) { return stop != nullptr && stop->Wait(0) == KyEvent::kSignaled; }

// The names in the folder `fd` (its own descriptor stays open), "." and ".."
// left out.
bool ListFolderAt(int fd, std::vector<std::string>* names, std::string* why) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open.
  int copy = dup(fd);
  DIR* d = copy < 0 ? nullptr : fdopendir(copy);
  if (d == nullptr) {
    *why = "cannot list it: " + ErrnoText(errno);
    if (copy >= 0) close(copy);
    return false;
  }
  // The duplicate shares its read position with `fd`, so an earlier listing could have left it at
  // the end.
  rewinddir(d);
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) {
    *why = "cannot list it: " + ErrnoText(err);
    return false;
  }
  return true;
}

// Folders deeper than this below a folder disk are not walked: no file
// system a copy came from nests that far, and each level holds a descriptor.
const int kMaxDepth = 256;

}  // namespace

// Walks with its own stack instead of recursion and enters only folders the stream holds. If it
// lists "vm/d/a" as a folder and "vm/d/a/f" as a file, then "vm/d/a/g" is removed and "vm/d/a/f"
// stays.
void CollectionRestore::PruneExtra(const std::string& diskRel, KyEvent* stop, std::vector<std::string>* errors) {
  struct Pending {
    std::string rel;
  };
  std::vector<Pending> stack{{diskRel}};
  std::set<std::pair<dev_t, ino_t>> visited;
  while (!stack.empty() && !StopAsked(stop)) {
    const std::string rel = stack.back().rel;
    stack.pop_back();
    std::string why;
    bool missing = false;
    ScopedFd dir = out_.OpenFolder(rel, &why, &missing);  // no link followed on the way
    if (!dir.valid()) {
      // A folder that does not exist has nothing to remove, so that is no error.
      if (!missing) errors->push_back(why + " (entries the stream does not hold were not removed below it)");
      continue;
    }
    struct stat st;
    if (fstat(dir.get(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) continue;
    std::vector<std::string> names;
    if (!ListFolderAt(dir.get(), &names, &why)) {
      errors->push_back(out_.Display(rel) + ": " + why);
      continue;
    }
    for (const std::string& name : names) {
      if (StopAsked(stop)) return;
      const std::string child = rel + "/" + name;
      auto node = nodes_.find(child);
      if (node == nodes_.end()) {
        RemoveEntry(dir.get(), name, out_.Display(child), stop, 0, errors);
      } else if (node->second && KindAt(dir.get(), name) == EntryKind::kFolder) {
        stack.push_back({child});
      }
    }
  }
}

// True only if the entry and everything below it are gone. A failure or a stop gives false, which
// keeps the folders above it from being removed.
bool CollectionRestore::RemoveEntry(int dirFd, const std::string& name, const std::string& display, KyEvent* stop,
                                    int depth, std::vector<std::string>* errors) {
  if (KindAt(dirFd, name) != EntryKind::kFolder) {
    if (unlinkat(dirFd, name.c_str(), 0) != 0) {
      errors->push_back(display + ": cannot remove it (the stream does not hold it): " + ErrnoText(errno));
      return false;
    }
    ++result_->extraRemoved;
    return true;
  }
  // The entry PruneExtra passes has depth 0, so folders at depths 0 to 255 are opened and one at
  // 256 is reported.
  if (depth >= kMaxDepth) {
    errors->push_back(display + ": folders nest deeper than " + std::to_string(kMaxDepth) + "; not removed");
    return false;
  }
  // O_NOFOLLOW makes the open fail if a link has taken the folder's place since KindAt looked.
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    errors->push_back(display + ": cannot remove it (the stream does not hold it): " + ErrnoText(errno));
    return false;
  }
  ScopedFd folder(fd);
  std::vector<std::string> names;
  std::string why;
  if (!ListFolderAt(folder.get(), &names, &why)) {
    errors->push_back(display + ": " + why);
    return false;
  }
  bool all = true;
  for (const std::string& child : names) {
    if (StopAsked(stop)) return false;
    // The call stands before `&& all`, so the remaining entries are still tried after one has
    // failed.
    all = RemoveEntry(folder.get(), child, display + "/" + child, stop, depth + 1, errors) && all;
  }
  // Removing a folder that still has entries would fail and add a second error for the same cause.
  if (!all) return false;
  if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
    errors->push_back(display + ": cannot remove it (the stream does not hold it): " + ErrnoText(errno));
    return false;
  }
  // The folder counts as well: one with three files adds 4 in total.
  ++result_->extraRemoved;
  return true;
}

}  // namespace dmhost
