// Named points of a long operation where a test can stop the process to
// kill it there: with DMHOST_PAUSE_AT=<name> in the environment, reaching
// the point prints "dmhost: paused at <name>" on standard error and stops
// the process (SIGSTOP), so a test that waits for the stop knows exactly
// what has been done. Without the variable a point costs one getenv, read
// once. Nothing throws.
#pragma once

namespace dmhost {

// True when the environment asks to pause at `name` (so a caller can make
// what it did so far durable first).
bool PauseWanted(const char* name);
void PausePoint(const char* name);

}  // namespace dmhost
