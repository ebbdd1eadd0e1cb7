#include "host/job/StreamOutput.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/job/StreamIndexOutput.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"

namespace dmhost {

namespace {

constexpr int kTempAttempts = 100;

std::string Beside(const std::string& path, const std::string& suffix) {
  std::string abs = AbsolutePath(path);
  return JoinPath(DirName(abs), "." + BaseName(abs) + suffix);
}

}  // namespace

bool StreamOutput::WrittenInPlace(const std::string& path, bool followLink) {
  struct stat st;
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
}

StreamOutput::StreamOutput(const std::string& path, bool followLink) : path_(path) {
  struct stat st;
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode)) {
    throw InputError(path + ": cannot create the stream: it is a folder");
  }
  if (WrittenInPlace(path, followLink)) {
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd_ < 0) throw InputError(path + ": cannot open the stream output: " + ErrnoText(errno));
    if (fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      // This open made a description of our own, so the flag is ours too.
      int flags = fcntl(fd_, F_GETFL);
      if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    return;
  }
  Lock();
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

bool StreamOutput::Finish(bool keep, std::string* error) {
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
  if (!tmpPath_.empty()) {
    if (ok && keep && rename(tmpPath_.c_str(), path_.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok || !keep) unlink(tmpPath_.c_str());
    tmpPath_.clear();
  }
  Release();
  if (!ok) *error = path_ + ": " + ErrnoText(err);
  return ok;
}

}  // namespace dmhost
