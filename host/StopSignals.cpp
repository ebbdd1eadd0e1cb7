/*
 * Turns SIGINT and SIGTERM into a Set() on the caller's event while a StopSignalGuard lives. The
 * event pointer and the old handlers sit in single global slots, so two guards must not overlap.
 */
#include "host/StopSignals.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "interfaces/KyEvent.h"

namespace dmhost {

namespace {

std::atomic<KyEvent*> g_stop{nullptr};
volatile sig_atomic_t g_signal = 0;
struct sigaction g_oldInt;
struct sigaction g_oldTerm;

static_assert(std::atomic<KyEvent*>::is_always_lock_free, "handler reads the event pointer lock-free");

extern "C" void OnStopSignal(int signo) {
  g_signal = signo;
  KyEvent* ev = g_stop.load(std::memory_order_acquire);
  if (ev != nullptr) ev->Set();
}

}  // namespace

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

StopSignalGuard::StopSignalGuard(KyEvent* stop) {
  g_signal = 0;
  // The event is stored before the handlers go in, so the first signal already finds it.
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
  // Cleared last, once the old handlers are back.
  g_stop.store(nullptr, std::memory_order_release);
}

// Still answers after the guard is gone; only a new guard resets it.
int StopSignalGuard::ReceivedSignal() { return g_signal; }

const char* SignalName(int signo) {
  if (signo == SIGINT) return "SIGINT";
  if (signo == SIGTERM) return "SIGTERM";
  static char buf[32];
  std::snprintf(buf, sizeof(buf), "signal %d", signo);
  return buf;
}

}  // namespace dmhost
