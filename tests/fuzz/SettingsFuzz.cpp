// The settings file parser and the lookups every component makes of it:
// flat values, numbers, structured sections and paths.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "platform/settings/Settings.h"

// Each input that loads is queried through static calls, so the settings are state of the process
// and not of one object.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  if (!platform::Settings::LoadFromString(vsfuzz::AsText(data, size), "fuzz.xml", &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  static const char* const kSections[] = {"VirtualServer", "Platform", "Pipeline", "Logging", "Snapshots", ""};
  static const char* const kNames[] = {"sProxyESX",      "sJobResultsDir", "nFailAtDataRecord",
                                       "nMaxBufferSize", "sLogDir",        ""};
  // Six sections by six names make 36 pairs. Each pair is read both as text and as a number, so a
  // text value also reaches the number conversion, and the empty strings try a lookup without a
  // name.
  for (const char* section : kSections) {
    for (const char* name : kNames) {
      std::string text;
      long long number = 0;
      platform::Settings::GetString(section, name, &text);
      platform::Settings::GetNumber(section, name, &number);
      platform::Settings::ResolvePath(platform::Settings::GetString(section, name, std::string("x")));
    }
    for (pugi::xml_node child : platform::Settings::Section(section).children()) {
      (void)child.name();
    }
  }
  // Keeps one input's settings from reaching the next run.
  platform::Settings::Reset();
  return 0;
}
