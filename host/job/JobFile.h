// The job file of `dmhost run` (docs/host.md has the format with complete
// examples). Parsing checks every element, attribute and number; a problem
// is a false return with "<file>:<line>: <problem>" in `error`.
#pragma once

#include <string>

#include "host/job/JobSpec.h"

namespace dmhost {

[[nodiscard]] bool ParseJobText(const std::string& text, const std::string& origin, JobSpec* job, std::string* error);
bool LoadJobFile(const std::string& path, JobSpec* job, std::string* error);

}  // namespace dmhost
