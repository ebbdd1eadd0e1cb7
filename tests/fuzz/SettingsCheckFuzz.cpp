// What `dmhost run` checks in a settings file beyond its XML form (names,
// kinds, line numbers) reads a file from outside: any input gives an answer,
// and a refusal names the file and a line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "host/job/SettingsCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = vsfuzz::WriteInputFile("settings.xml", data, size);
  if (path.empty()) return 0;
  std::string error;
  if (!dmhost::CheckSettingsFile(path, &error) && error.compare(0, path.size() + 1, path + ":") != 0) std::abort();
  return 0;
}
