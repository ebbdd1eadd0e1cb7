// SIGINT and SIGTERM during a job set the reader's stop event; SIGPIPE is
// ignored so that a closed output pipe is a write error (EPIPE), not death.
//
// The handler only calls KyEvent::Set (one lock-free atomic store) and
// records the signal number, both async-signal-safe. A second signal while
// the first is being handled is absorbed the same way: the reader stops at
// the next extent boundary whatever the count. The handler also writes a
// byte to a pipe of the guard (write is async-signal-safe), so a write of
// the stream blocked on a reader that took nothing can give up
// (CPipelayer::SetCancelFd).
#pragma once

class KyEvent;

namespace dmhost {

void IgnoreSigpipe();

// Routes SIGINT/SIGTERM to `stop` until the guard is destroyed, then puts
// back the handlers that were in place.
class StopSignalGuard {
 public:
  explicit StopSignalGuard(KyEvent* stop);
  ~StopSignalGuard();
  StopSignalGuard(const StopSignalGuard&) = delete;
  StopSignalGuard& operator=(const StopSignalGuard&) = delete;

  // The signal that set the event, 0 when none came.
  static int ReceivedSignal();
  // Readable once a stop signal came; -1 when no pipe could be made.
  int WakeFd() const { return wake_[0]; }

 private:
  int wake_[2] = {-1, -1};
};

// "SIGINT", "SIGTERM" or "signal N".
const char* SignalName(int signo);

}  // namespace dmhost
