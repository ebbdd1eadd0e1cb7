// A copy as a call: the run behind `dmhost copy`, for the command line and
// for the demo.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/copy/CopyRequest.h"
#include "host/job/JobSession.h"

namespace dmhost {

// Throws UsageError / InputError for bad arguments or inputs; returns the
// exit code of the job.
int RunCopy(const CopyRequest& request, SessionResult* result);

}  // namespace dmhost
