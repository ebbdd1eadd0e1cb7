/*
 * Stops the process at a named point when DMHOST_PAUSE_AT holds exactly that name, until a SIGCONT
 * resumes it.
 */
#include "host/util/PausePoint.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace dmhost {

bool PauseWanted(const char* name) {
  // Read once, at the first call; later changes go unseen.
  static const char* const kWanted = std::getenv("DMHOST_PAUSE_AT");
  return kWanted != nullptr && std::strcmp(kWanted, name) == 0;
}

void PausePoint(const char* name) {
  if (!PauseWanted(name)) return;
  const std::string line = std::string("dmhost: paused at ") + name + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  raise(SIGSTOP);
}

}  // namespace dmhost
