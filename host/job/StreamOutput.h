// The output of `copy` and `run`: where the stream goes while the job runs.
//
// A regular file (or a name that does not exist yet) is written under a
// temporary name beside it (".<name>.dmhost-tmp-<pid>-<n>", created
// O_EXCL | O_NOFOLLOW) and renamed over the final name by Finish, so a
// crash never leaves a half stream under the final name; the temporary of
// a crashed run is left behind under its hidden name. The final name is
// locked for the run (flock on ".<name>.dmhost-lock" beside it), so a second
// run into the same output is refused at once.
//
// Anything else that exists (a FIFO, /dev/stdout, a character device) is
// opened as it is (through a link only with `followLink`: names the
// program makes up itself, like the later streams of a set, have a link
// at them replaced as a file is), without lock or rename; a FIFO or socket is switched to
// non-blocking on this run's own open file description, so a write that
// gets no room can be given up on after a stop (CPipelayer::SetCancelFd).
//
// Failures to open or lock throw InputError ("<path>: ..."); nothing else
// throws. The destructor removes a temporary that Finish did not rename
// and releases the lock.
#pragma once

#include <string>

namespace dmhost {

class StreamOutput {
 public:
  explicit StreamOutput(const std::string& path, bool followLink = true);
  // Whether `path` is opened as it is (a FIFO, a device), without a
  // temporary name or lock.
  static bool WrittenInPlace(const std::string& path, bool followLink);
  ~StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  int fd() const { return fd_; }

  // Closes the descriptor. With `keep`, a temporary is flushed to disk and
  // renamed over the final name; without, it is removed. False with the
  // reason in *error ("<path>: ...").
  [[nodiscard]] bool Finish(bool keep, std::string* error);

 private:
  void Lock();
  void Release();

  std::string path_;
  std::string tmpPath_;  // "" for an output written in place
  std::string lockPath_;
  int fd_ = -1;
  int lockFd_ = -1;
};

}  // namespace dmhost
