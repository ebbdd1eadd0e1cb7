/*
 * Compares the phase with DMHOST_PAUSE_AT and flushes stdio before stopping, since a kill would
 * lose buffered output.
 */
#include "host/util/PhaseHook.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace dmhost {

void PhaseHook(const std::string& phase) {
  const char* wanted = std::getenv("DMHOST_PAUSE_AT");
  if (wanted == nullptr || phase != wanted) return;
  std::fflush(nullptr);
  raise(SIGSTOP);
}

}  // namespace dmhost
