// The host's stop event: a manual-reset flag that another thread or a signal
// handler sets and the reader polls between units of work.
#pragma once

#include <atomic>

class KyEvent {
 public:
  enum WaitResult { kSignaled = 0, kTimeout = 1 };

  KyEvent() = default;
  KyEvent(const KyEvent&) = delete;
  KyEvent& operator=(const KyEvent&) = delete;

  // Sets the event. Async-signal-safe: a single lock-free atomic store.
  void Set() { signaled_.store(true, std::memory_order_release); }
  void Reset() { signaled_.store(false, std::memory_order_release); }

  // Waits up to `timeoutMs` milliseconds. A timeout of 0 only polls and never
  // blocks. Returns kSignaled when the event is set, kTimeout otherwise.
  int Wait(unsigned long timeoutMs);

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "stop event must be signal-safe");
  std::atomic<bool> signaled_{false};
};
