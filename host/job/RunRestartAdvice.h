// What `dmhost run` tells the user after a stop: how to finish the job,
// from what the tracker saw of the stream. A folder disk has no extents to
// start from: it is sent whole, and a stopped one was not marked done, so
// the same request sends it again.
//
// Failure: none; the text is built, nothing is printed or thrown.
#pragma once

#include <string>

#include "host/job/CopyTracker.h"

namespace dmhost {

// The advice, one line ending with "\n".
std::string RunRestartAdvice(const std::string& jobPath, const CopyTracker& tracker);

}  // namespace dmhost
