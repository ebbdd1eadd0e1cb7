// Named points in a run where a test can stop the process, to kill it
// there and look at what it left: with DMHOST_PAUSE_AT set to a phase's
// name, the process stops itself (SIGSTOP) on reaching that phase; its
// parent sees the stop (waitpid WUNTRACED) and may kill it or let it go on.
// Without the variable a phase costs one getenv. Nothing throws.
#pragma once

#include <string>

namespace dmhost {

void PhaseHook(const std::string& phase);

}  // namespace dmhost
