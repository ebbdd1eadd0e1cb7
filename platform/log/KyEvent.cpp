#include "interfaces/KyEvent.h"

#include <time.h>

int KyEvent::Wait(unsigned long timeoutMs) {
  if (signaled_.load(std::memory_order_acquire)) return kSignaled;
  // Short sleeps keep Set() a plain atomic store, usable from a signal handler.
  const unsigned long kStepMs = 5;
  unsigned long waited = 0;
  while (waited < timeoutMs) {
    unsigned long step = timeoutMs - waited < kStepMs ? timeoutMs - waited : kStepMs;
    struct timespec ts = {static_cast<time_t>(step / 1000), static_cast<long>((step % 1000) * 1000000L)};
    nanosleep(&ts, nullptr);
    waited += step;
    if (signaled_.load(std::memory_order_acquire)) return kSignaled;
  }
  return kTimeout;
}
