// `dmhost restore` as a call, for the command line and for the demo.
#pragma once

#include <string>

#include "host/ProgressLine.h"
#include "host/RestoreWriter.h"

namespace dmhost {

struct RestoreRequest {
  std::string streamPath;
  std::string toDir;
  bool force = false;
  ProgressMode progress = ProgressMode::kAuto;
  bool quiet = false;
};

// Verifies, then restores. Throws InputError when STREAM cannot be opened;
// returns the exit code (1: refused or failed, with the message printed).
int RunRestore(const RestoreRequest& request, RestoreResult* result);

}  // namespace dmhost
