// The job file of `dmhost run`: every element, attribute and number check.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "host/job/JobFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dmhost::JobSpec job;
  std::string error;
  if (!dmhost::ParseJobText(vsfuzz::AsText(data, size), "fuzz-job.xml", &job, &error) && error.empty()) {
    std::abort();
  }
  return 0;
}
