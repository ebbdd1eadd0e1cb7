#include "host/restore/FileEntryRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "host/restore/OutputFolder.h"
#include "host/stream/FileEntryScan.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/StopSignals.h"
#include "interfaces/KyEvent.h"
#include "platform/stream/StreamDecoder.h"

namespace dmhost {

namespace {

struct FolderTimes {
  std::vector<std::string> components;
  uint32_t mode = 0;
  timespec mtime = {};
  uint32_t uid = 0;
  uint32_t gid = 0;
};

std::string Joined(const std::vector<std::string>& components, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i ? "/" : "") + components[i];
  return path;
}

class EntryWriter : public vsstream::ItemVisitor {
 public:
  EntryWriter(int rootFd, const std::string& toDir, bool force, KyEvent* stop, ProgressLine* progress,
              FileEntryRestoreResult* result)
      : root_(rootFd), toDir_(toDir), force_(force), stopEvent_(stop), progress_(progress), r_(result) {}

  // A file still open here was cut short (a stop, a broken stream, a write
  // error): it is removed rather than left looking restored.
  ~EntryWriter() override { RemoveOpen(); }

  bool OnStart(const vsstream::StartInfo&) override { return !Stopped(); }
  bool OnIdentity(const vsstream::Identity&) override { return !Stopped(); }

  bool OnItemBegin(const vsstream::Item& item) override {
    if (Stopped()) return false;
    if (!item.fileEntry) return Stop(item, "is no file entry; a stream of entries holds nothing else");
    std::string why;
    if (!MapEntryName(item.Name(), &components_, &why)) return Stop(item, why);
    const vsstream::FileEntryHeader& e = item.entry;
    int parent = OpenParent();
    if (parent < 0) return false;
    const std::string& last = components_.back();
    bool ok = true;
    switch (e.kind) {
      case vsstream::FileEntryKind::kFolder:
        ok = MakeFolder(parent, last, e);
        break;
      case vsstream::FileEntryKind::kFile:
        ok = CreateFile(parent, last);
        break;
      case vsstream::FileEntryKind::kLink:
        ok = MakeLink(parent, last, e);
        break;
    }
    close(parent);
    return ok;
  }

  bool OnItemData(const vsstream::Item& item, uint64_t offset, const char* data, size_t size) override {
    if (Stopped() || !Fits(item, offset, size)) return false;
    if (fd_ < 0) return true;
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Target() + ": " + ErrnoText(n < 0 ? errno : ENOSPC));
      done += static_cast<size_t>(n);
    }
    r_->dataBytes += size;
    if (progress_) progress_->Update(item.streamOffset);
    return true;
  }

  // A hole is a run of zeros of the file: it takes room in the size like data.
  bool OnItemHole(const vsstream::Item& item, uint64_t offset, uint64_t size) override {
    return !Stopped() && Fits(item, offset, size);
  }

  bool OnItemEnd(const vsstream::Item& item, const vsstream::EndOfItem& end) override {
    if (Stopped()) return false;
    // An end that says complete after fewer bytes than the size is no
    // complete file either.
    bool shortFile = item.entry.kind == vsstream::FileEntryKind::kFile && item.position < item.entry.size;
    if (!end.complete || shortFile) ++r_->incomplete;
    if (fd_ < 0) return true;
    const vsstream::FileEntryHeader& e = item.entry;
    bool ok = true;
    // Holes at the end leave nothing written; the length says they are there.
    if (ftruncate(fd_, static_cast<off_t>(item.position)) != 0) ok = false;
    if (ok && geteuid() == 0 && fchown(fd_, e.uid, e.gid) != 0) ok = false;
    if (ok && fchmod(fd_, e.mode) != 0) ok = false;
    timespec times[2] = {{0, UTIME_OMIT}, {e.mtimeSeconds, static_cast<long>(e.mtimeNanoseconds)}};
    if (ok && futimens(fd_, times) != 0) ok = false;
    int err = errno;
    if (!ok) {
      RemoveOpen();
      return Fail(Target() + ": " + ErrnoText(err));
    }
    int closed = close(fd_);
    err = errno;
    fd_ = -1;
    if (closed != 0) {
      RemoveOpen();
      return Fail(Target() + ": " + ErrnoText(err));
    }
    ForgetParent();
    ++r_->files;
    return true;
  }

  std::string StopReason() const override { return stop_; }

  // Folder modes and times, deepest first.
  bool FinishFolders() {
    std::stable_sort(folders_.begin(), folders_.end(), [](const FolderTimes& a, const FolderTimes& b) {
      return a.components.size() > b.components.size();
    });
    for (const FolderTimes& f : folders_) {
      components_ = f.components;
      int parent = OpenParent();
      if (parent < 0) return false;
      int fd = openat(parent, components_.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(parent);
      if (fd < 0) return Fail(Target() + ": " + ErrnoText(errno));
      timespec times[2] = {{0, UTIME_OMIT}, f.mtime};
      bool ok =
          (geteuid() != 0 || fchown(fd, f.uid, f.gid) == 0) && fchmod(fd, f.mode) == 0 && futimens(fd, times) == 0;
      int err = errno;
      close(fd);
      if (!ok) return Fail(Target() + ": " + ErrnoText(err));
    }
    return true;
  }

  const std::string& Error() const { return stop_; }
  bool WasStopped() const { return stopped_; }
  // The file that was being written when the restore ended early and was
  // removed; "" when none was.
  const std::string& Removed() const { return removed_; }
  // Ends the entry being written when the stream ended early.
  void Abandon() { RemoveOpen(); }

 private:
  std::string Target() const { return toDir_ + "/" + Joined(components_, components_.size()); }

  bool Stop(const vsstream::Item& item, const std::string& why) {
    stop_ = "entry \"" + item.Name() + "\" " + why;
    return false;
  }
  bool Fail(const std::string& text) {
    stop_ = text;
    return false;
  }
  bool LeaveOut(const std::string& text) {
    r_->leftOut.push_back(text + "; the link is not restored");
    return true;
  }

  bool Stopped() {
    if (stopped_) return true;
    if (stopEvent_ == nullptr || stopEvent_->Wait(0) != KyEvent::kSignaled) return false;
    int signo = StopSignalGuard::ReceivedSignal();
    stopped_ = true;
    stop_ = signo != 0 ? std::string("stopped by ") + SignalName(signo) : std::string("stopped");
    return true;
  }

  // The data and holes of an entry stay within the size its header gives:
  // a folder or link has none, a file no byte past its end.
  bool Fits(const vsstream::Item& item, uint64_t offset, uint64_t size) {
    uint64_t limit = item.entry.kind == vsstream::FileEntryKind::kFile ? item.entry.size : 0;
    if (offset <= limit && size <= limit - offset) return true;
    return Stop(item, "holds more than its size of " + std::to_string(limit) + " bytes; it is not restored");
  }

  // Removes the file being written, through the folder it was made in.
  void RemoveOpen() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (fileParent_ >= 0 && unlinkat(fileParent_, components_.back().c_str(), 0) == 0) removed_ = Target();
    ForgetParent();
  }

  void ForgetParent() {
    if (fileParent_ >= 0) close(fileParent_);
    fileParent_ = -1;
  }

  // The folder that holds the last component, made where missing; -1 after
  // Fail. A link or a non-folder on the way is refused, never followed.
  int OpenParent() {
    int fd = dup(root_);
    if (fd < 0) {
      Fail(toDir_ + ": " + ErrnoText(errno));
      return -1;
    }
    for (size_t i = 0; i + 1 < components_.size(); ++i) {
      const char* name = components_[i].c_str();
      if (mkdirat(fd, name, 0755) != 0 && errno != EEXIST) {
        int err = errno;
        close(fd);
        Fail(toDir_ + "/" + Joined(components_, i + 1) + ": " + ErrnoText(err));
        return -1;
      }
      int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int err = errno;
      close(fd);
      if (next < 0) {
        Fail(toDir_ + "/" + Joined(components_, i + 1) + ": " +
             (err == ELOOP || err == ENOTDIR ? std::string("a link or no folder; not followed") : ErrnoText(err)));
        return -1;
      }
      fd = next;
    }
    return fd;
  }

  // Clears the way for a new file or link: nothing there, or (with --force)
  // an old file or link removed. A folder is never removed.
  bool ClearWay(int parent, const std::string& name) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? true : Fail(Target() + ": " + ErrnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) return Fail(Target() + ": a folder is in the way");
    if (!force_) return Fail(Target() + ": exists; give --force to replace it");
    if (unlinkat(parent, name.c_str(), 0) != 0) return Fail(Target() + ": " + ErrnoText(errno));
    return true;
  }

  bool CreateFile(int parent, const std::string& name) {
    if (!ClearWay(parent, name)) return false;
    fd_ = openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail(Target() + ": " + ErrnoText(errno));
    fileParent_ = dup(parent);
    return true;
  }

  // A link that cannot be made is left out, named, and the restore goes on:
  // its target is the one thing about it that comes from the source as it
  // is, and a damaged source may hold one that no file system takes (empty,
  // NUL bytes, too long). A failure of the folder itself still ends it.
  bool MakeLink(int parent, const std::string& name, const vsstream::FileEntryHeader& e) {
    if (e.linkTarget.empty() || e.linkTarget.find('\0') != std::string::npos) {
      return LeaveOut(Target() + ": the link's target is empty or holds a NUL byte");
    }
    if (!ClearWay(parent, name)) return false;
    if (symlinkat(e.linkTarget.c_str(), parent, name.c_str()) != 0) {
      const int err = errno;
      if (err == ENAMETOOLONG || err == EINVAL || err == ENOENT) return LeaveOut(Target() + ": " + ErrnoText(err));
      return Fail(Target() + ": " + ErrnoText(err));
    }
    if (geteuid() == 0) fchownat(parent, name.c_str(), e.uid, e.gid, AT_SYMLINK_NOFOLLOW);
    timespec times[2] = {{0, UTIME_OMIT}, {e.mtimeSeconds, static_cast<long>(e.mtimeNanoseconds)}};
    if (utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Target() + ": " + ErrnoText(errno));
    }
    ++r_->links;
    return true;
  }

  bool MakeFolder(int parent, const std::string& name, const vsstream::FileEntryHeader& e) {
    if (mkdirat(parent, name.c_str(), 0700) != 0) {
      struct stat st;
      if (errno != EEXIST) return Fail(Target() + ": " + ErrnoText(errno));
      if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(Target() + ": something that is no folder is in the way");
      }
    }
    FolderTimes f;
    f.components = components_;
    f.mode = e.mode;
    f.mtime = {e.mtimeSeconds, static_cast<long>(e.mtimeNanoseconds)};
    f.uid = e.uid;
    f.gid = e.gid;
    folders_.push_back(f);
    ++r_->folders;
    return true;
  }

  int root_;
  std::string toDir_;
  bool force_;
  KyEvent* stopEvent_;
  ProgressLine* progress_;
  FileEntryRestoreResult* r_;
  std::vector<std::string> components_;
  int fd_ = -1;
  std::vector<FolderTimes> folders_;
  std::string stop_;
  bool stopped_ = false;
  std::string removed_;
  int fileParent_ = -1;  // the folder of the open file, while fd_ is open
};

}  // namespace

FileEntryRestoreResult RestoreFileEntries(const std::string& streamPath, const std::string& toDir, bool force,
                                          KyEvent* stop, ProgressLine* progress, uint64_t streamBytes) {
  FileEntryRestoreResult result;
  std::string error;
  // Locked like any restore's folder: a second restore into it refuses at
  // once instead of replacing the files of the first while it writes them.
  OutputFolder folder;
  ScopedFd rootFd;
  if (folder.Open(toDir, &error)) rootFd = folder.OpenFolder("", &error);
  if (!rootFd.valid()) {
    result.error = error;
    return result;
  }
  int root = rootFd.get();
  if (progress) progress->SetTotal(streamBytes);
  EntryWriter writer(root, toDir, force, stop, progress, &result);
  bool ok = vsstream::DecodeFile(streamPath, &writer, &error);
  writer.Abandon();
  result.stopped = writer.WasStopped();
  result.removed = writer.Removed();
  // Folders done so far get their times even when the stream broke off.
  bool folders = writer.FinishFolders();
  if (!ok) {
    result.error = error;
  } else if (!folders) {
    result.error = writer.Error();
  }
  result.ok = ok && folders;
  return result;
}

int RunFileEntryRestore(const RestoreRequest& request, ProgressLine* progress, uint64_t streamBytes) {
  KyEvent stop;
  FileEntryRestoreResult r;
  {
    StopSignalGuard signals(&stop);
    r = RestoreFileEntries(request.streamPath, request.toDir, request.force, &stop, progress, streamBytes);
  }
  progress->Finish();
  if (r.stopped) {
    std::fprintf(stderr, "dmhost restore: %s: %s; the rest of the stream was not restored\n",
                 request.streamPath.c_str(), r.error.c_str());
    std::fprintf(stderr, "restore: restored before the stop: %llu files, %llu folders, %llu links into %s\n",
                 static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.folders),
                 static_cast<unsigned long long>(r.links), request.toDir.c_str());
    std::fprintf(stderr, "restore: not restored: the entries from the stop to the stream's end\n");
  }
  if (!r.removed.empty()) std::fprintf(stderr, "restore: removed: %s: it was not complete\n", r.removed.c_str());
  if (r.stopped) return kExitFailed;
  for (const std::string& line : r.leftOut) std::fprintf(stderr, "dmhost restore: left out: %s\n", line.c_str());
  if (!r.ok) {
    std::fprintf(stderr, "dmhost restore: %s: %s\n", request.streamPath.c_str(), r.error.c_str());
    return kExitFailed;
  }
  if (!request.quiet) {
    std::printf("restore: %llu files, %llu folders, %llu links into %s: %s data written\n",
                static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.folders),
                static_cast<unsigned long long>(r.links), request.toDir.c_str(), HumanBytes(r.dataBytes).c_str());
    if (r.incomplete > 0) {
      std::printf("restore: %llu entries were not read completely at the source; restored as far as they go\n",
                  static_cast<unsigned long long>(r.incomplete));
    }
  }
  if (!r.leftOut.empty()) {
    std::fprintf(stderr, "dmhost restore: %s: entries left out: %zu (named above)\n", request.streamPath.c_str(),
                 r.leftOut.size());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace dmhost
