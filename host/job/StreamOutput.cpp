#include "host/job/StreamOutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "host/job/OutputTarget.h"
#include "host/job/StreamIndexOutput.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/ProgressLine.h"
#include "host/util/ScopedFd.h"

namespace dmhost {

namespace {

constexpr int kTempAttempts = 100;
constexpr size_t kMaxPidDigits = 9;

std::string Beside(const std::string& path, const std::string& suffix) {
  std::string abs = AbsolutePath(path);
  return JoinPath(DirName(abs), "." + BaseName(abs) + suffix);
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// This open made a description of our own, so the flag is ours too.
void MakeNonBlocking(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

bool StreamOutput::WrittenInPlace(const std::string& path, bool followLink) {
  return ResolveOutput(path, followLink).kind != OutputKind::kFile;
}

StreamOutput::StreamOutput(const std::string& path, bool followLink) : path_(path) {
  const OutputTarget target = ResolveOutput(path, followLink);
  struct stat st;
  if (target.kind == OutputKind::kDescriptor) {
    OpenDescriptor(target.descriptor);
  } else if (target.kind == OutputKind::kInPlace) {
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd_ < 0) throw InputError(path + ": cannot open the stream output: " + ErrnoText(errno));
    MakeNonBlocking(fd_);
  }
  if (fd_ >= 0) {
    if (SameFile(fd_, STDOUT_FILENO)) SendTextToStandardError();
    return;
  }
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode)) {
    throw InputError(path + ": cannot create the stream: it is a folder");
  }
  Lock();
  RemoveStaleTemporaries();
  for (int attempt = 0; attempt < kTempAttempts && fd_ < 0; ++attempt) {
    tmpPath_ = Beside(path, ".dmhost-tmp-" + std::to_string(getpid()) + "-" + std::to_string(attempt));
    fd_ = open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    int err = errno;
    tmpPath_.clear();
    Release();
    throw InputError(path + ": cannot create the stream: " + ErrnoText(err));
  }
}

void StreamOutput::OpenDescriptor(int descriptor) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) {
    throw InputError(path_ + ": names descriptor " + std::to_string(descriptor) + ", which is not open");
  }
  if (S_ISDIR(st.st_mode)) throw InputError(path_ + ": cannot create the stream: it is a folder");
  if (S_ISFIFO(st.st_mode)) {
    // A pipe opened again through /proc is a description of this run's
    // own, which may then be made non-blocking without touching the
    // shell's. Anything else is duplicated, so it is written at the
    // offset (and with the append mode) the shell gave it.
    fd_ = open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ >= 0) {
      MakeNonBlocking(fd_);
      return;
    }
  }
  fd_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) throw InputError(path_ + ": cannot open the stream output: " + ErrnoText(errno));
}

StreamOutput::~StreamOutput() {
  if (fd_ >= 0) close(fd_);
  if (!tmpPath_.empty()) unlink(tmpPath_.c_str());
  Release();
}

void StreamOutput::Lock() {
  lockPath_ = Beside(path_, ".dmhost-lock");
  // The lock file is removed by the run that holds it; a run that locked a
  // file already unlinked tries again on the one now at the path.
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    lockFd_ = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
      int err = errno;
      lockPath_.clear();
      throw InputError(path_ + ": cannot create the stream: " + ErrnoText(err));
    }
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(lockFd_);
      lockFd_ = -1;
      lockPath_.clear();
      if (err == EWOULDBLOCK) {
        throw InputError(path_ + ": another dmhost run is writing this stream (its lock " +
                         Beside(path_, ".dmhost-lock") + " is held); wait for it or choose another --out");
      }
      throw InputError(path_ + ": cannot lock the stream output: " + ErrnoText(err));
    }
    struct stat held, now;
    if (fstat(lockFd_, &held) == 0 && lstat(lockPath_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return;
    }
    close(lockFd_);
    lockFd_ = -1;
  }
  lockPath_.clear();
  throw InputError(path_ + ": cannot lock the stream output: its lock file keeps changing");
}

void StreamOutput::Release() {
  if (lockFd_ < 0) return;
  unlink(lockPath_.c_str());  // while still held, so no other run holds this one
  close(lockFd_);
  lockFd_ = -1;
}

bool StreamOutput::Seal(bool keep, std::string* error) {
  if (fd_ < 0) return true;
  bool ok = true;
  int err = 0;
  if (!tmpPath_.empty() && keep && fsync(fd_) != 0) {
    ok = false;
    err = errno;
  }
  // The index goes in place before the stream it describes: a reader in
  // between finds it bound to another stream and rebuilds it.
  if (ok && keep && !tmpPath_.empty()) WriteStreamIndex(tmpPath_, path_);
  if (close(fd_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  fd_ = -1;
  if (!tmpPath_.empty() && (!ok || !keep)) {
    unlink(tmpPath_.c_str());
    tmpPath_.clear();
  }
  if (tmpPath_.empty()) Release();
  if (!ok) *error = path_ + ": " + ErrnoText(err);
  return ok;
}

bool StreamOutput::Publish(std::string* error) {
  if (tmpPath_.empty()) return true;
  bool ok = rename(tmpPath_.c_str(), path_.c_str()) == 0;
  int err = errno;
  if (ok) {
    // The new name is only as durable as the folder's own entry.
    int dir = open(DirName(AbsolutePath(path_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  } else {
    unlink(tmpPath_.c_str());
    *error = path_ + ": " + ErrnoText(err);
  }
  tmpPath_.clear();
  Release();
  return ok;
}

void StreamOutput::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tmpPath_.empty()) unlink(tmpPath_.c_str());
  tmpPath_.clear();
  Release();
}

bool StreamOutput::Finish(bool keep, std::string* error) {
  if (!Seal(keep, error)) return false;
  return !keep || Publish(error);
}

void StreamOutput::RemoveStaleTemporaries() {
  const std::string abs = AbsolutePath(path_);
  const std::string dir = DirName(abs);
  const std::string prefix = "." + BaseName(abs) + ".dmhost-tmp-";
  ScopedFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return;
  DIR* d = fdopendir(dup(dirFd.get()));
  if (d == nullptr) return;
  std::vector<std::pair<std::string, long>> stale;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // ".NAME.dmhost-tmp-<pid>-<n>": digits, a dash, digits; nothing else.
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    const bool digitsOnly = rest.find_first_not_of("0123456789-") == std::string::npos;
    const bool oneDash = dash != std::string::npos && rest.find('-', dash + 1) == std::string::npos;
    if (!digitsOnly || !oneDash || dash == 0 || dash > kMaxPidDigits || dash + 1 == rest.size()) continue;
    const long pid = std::stol(rest.substr(0, dash));
    // The lock is ours, so no run is writing this name now; a temporary of
    // a process that still lives is left to it all the same.
    if (pid == getpid() || pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(name, pid);
  }
  closedir(d);
  for (const auto& s : stale) {
    struct stat st;
    if (fstatat(dirFd.get(), s.first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dirFd.get(), s.first.c_str(), 0) != 0) continue;
    std::fprintf(stderr,
                 "dmhost: removed %s (%s), the temporary of an earlier run (process %ld) that ended before "
                 "its stream was complete\n",
                 JoinPath(dir, s.first).c_str(), HumanBytes(static_cast<uint64_t>(st.st_size)).c_str(), s.second);
  }
}

}  // namespace dmhost
