// The one door into libntfs-3g. The library keeps process-wide state (its
// log handler and levels, its name encoding) and is not written for two
// threads at once, so every call into it, for any volume, runs inside an
// NtfsCall: it holds one process-wide lock for its life, and what the
// library logs meanwhile goes to the caller's log (component "DM_VOLUMES")
// and is kept for the caller's error text. Nothing of the library's ever
// reaches standard output or standard error: a stream may be on stdout.
//
// The lock is not recursive: an NtfsCall must not be opened inside another
// on the same thread. Nothing here throws.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "interfaces/KYlog.h"

namespace volumes {

class NtfsCall {
 public:
  // Takes the lock; `log` (may be null) receives the library's lines.
  explicit NtfsCall(_KyLogDef* log);
  ~NtfsCall();
  NtfsCall(const NtfsCall&) = delete;
  NtfsCall& operator=(const NtfsCall&) = delete;

  // What the library said during this call, on one line ("" when nothing).
  std::string Messages() const;
  // Called by the library's log handler (internal).
  void Heard(const std::string& line);

 private:
  std::lock_guard<std::mutex> lock_;
  _KyLogDef* log_;
  std::vector<std::string> heard_;
  size_t dropped_ = 0;
};

}  // namespace volumes
