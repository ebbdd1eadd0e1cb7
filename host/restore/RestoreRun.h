// A restore as a call: the run behind `dmhost restore`, for the command line
// and for the demo.
#pragma once

#include <string>

#include "host/restore/RestoreRequest.h"
#include "host/restore/RestoreWriter.h"

namespace dmhost {

// What `-` names: standard input, opened again by this path so that every
// reader of a stream path reads it alike.
extern const char kStandardInput[];  // "/dev/stdin"

// Verifies, then restores. Throws InputError when STREAM cannot be opened;
// returns the exit code (1: refused or failed, with the message printed).
int RunRestore(const RestoreRequest& request, RestoreResult* result);

}  // namespace dmhost
