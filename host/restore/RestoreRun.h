// A restore as a call: the run behind `dmhost restore`, for the command line
// and for the demo.
#pragma once

#include <string>

#include "host/restore/RestoreRequest.h"
#include "host/restore/RestoreWriter.h"

namespace dmhost {

// Verifies, then restores. Throws InputError when STREAM cannot be opened;
// returns the exit code (1: refused or failed, with the message printed).
int RunRestore(const RestoreRequest& request, RestoreResult* result);

}  // namespace dmhost
