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
// Anything else that exists (a FIFO, a character device) is opened as it
// is (through a link only with `followLink`: names the program makes up
// itself, like the later streams of a set, have a link at them replaced as
// a file is), without lock or rename; "-" and the names of this process's
// descriptors (/dev/stdout, /proc/self/fd/N) are written through that
// descriptor (OutputTarget.h). A FIFO or socket is switched to
// non-blocking on this run's own open file description, so a write that
// gets no room can be given up on after a stop (CPipelayer::SetCancelFd).
// When the stream is the process's standard output, standard output is
// pointed at standard error from then on: no line of text can reach it.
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

  // Finish in two steps, for a set whose streams must all be on disk
  // before any takes its name: Seal closes (with `keep`, a temporary is
  // flushed to disk and kept; without, removed), Publish renames a kept
  // temporary over the final name and syncs the folder. Discard removes a
  // sealed temporary that is not to be published.
  [[nodiscard]] bool Seal(bool keep, std::string* error);
  [[nodiscard]] bool Publish(std::string* error);
  void Discard();

 private:
  void OpenDescriptor(int descriptor);
  // Removes ".<name>.dmhost-tmp-<pid>-<n>" files beside the output whose
  // process is gone (the lock, held now, says no run writes this name),
  // naming each on standard error.
  void RemoveStaleTemporaries();
  void Lock();
  void Release();

  std::string path_;
  std::string tmpPath_;  // "" for an output written in place
  std::string lockPath_;
  int fd_ = -1;
  int lockFd_ = -1;
};

}  // namespace dmhost
