// What `dmhost restore` is asked to do, as its options give it; the
// restores take it without the command.
#pragma once

#include <string>

#include "host/util/ProgressLine.h"

namespace dmhost {

struct RestoreRequest {
  std::string streamPath;
  std::string toDir;
  bool force = false;
  bool keepExtra = false;  // folder disks keep entries the stream does not hold
  ProgressMode progress = ProgressMode::kAuto;
  bool quiet = false;
};

}  // namespace dmhost
