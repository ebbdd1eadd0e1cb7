/*
 * Passes SIGINT and SIGTERM on to a stop event and a pipe. A signal handler gets no context of its
 * own, so the guard leaves the event and the pipe's write end in atomics at file scope, filled
 * before the handler is installed and cleared after the old handlers are back. As this state is
 * global, two guards must not overlap.
 */
#include "host/util/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "interfaces/KyEvent.h"

namespace dmhost {

namespace {

std::atomic<KyEvent*> g_stop{nullptr};
volatile sig_atomic_t g_signal = 0;
std::atomic<int> g_wakeFd{-1};  // write end of the guard's pipe
struct sigaction g_oldInt;
struct sigaction g_oldTerm;

static_assert(std::atomic<KyEvent*>::is_always_lock_free, "handler reads the event pointer lock-free");

extern "C" void OnStopSignal(int signo) {
  g_signal = signo;
  KyEvent* ev = g_stop.load(std::memory_order_acquire);
  if (ev != nullptr) ev->Set();
  int fd = g_wakeFd.load(std::memory_order_acquire);
  if (fd >= 0) {
    // The interrupted code may be about to read errno, so write must not change it.
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);  // full pipe: a byte is already there
    (void)ignored;
    errno = saved;
  }
}

}  // namespace

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

StopSignalGuard::StopSignalGuard(KyEvent* stop) {
  g_signal = 0;
  // O_NONBLOCK keeps the handler from hanging on a full pipe.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  g_wakeFd.store(wake_[1], std::memory_order_release);
  g_stop.store(stop, std::memory_order_release);
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_oldInt);
  sigaction(SIGTERM, &sa, &g_oldTerm);
}

StopSignalGuard::~StopSignalGuard() {
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
  g_stop.store(nullptr, std::memory_order_release);
  g_wakeFd.store(-1, std::memory_order_release);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

int StopSignalGuard::ReceivedSignal() { return g_signal; }

const char* SignalName(int signo) {
  if (signo == SIGINT) return "SIGINT";
  if (signo == SIGTERM) return "SIGTERM";
  // Shared by later calls, which overwrite the text returned earlier.
  static char buf[32];
  std::snprintf(buf, sizeof(buf), "signal %d", signo);
  return buf;
}

}  // namespace dmhost
