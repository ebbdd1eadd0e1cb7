// Debug events go to the component log "EvDebug".
#include <cstdarg>
#include <string>

#include "interfaces/EvEvent.h"
#include "platform/log/LogFiles.h"

namespace {

// A null origin prints as nothing. Error("Scan", "code %d", 5) gives the line "ERROR Scan: code
// 5"; Debug gives the same without "ERROR ". The callers start and end the va_list, this function
// only uses it.
void Write(char const* prefix, char const* origin, char const* format, va_list args) {
  std::string line = std::string(prefix) + (origin ? origin : "") + ": " + platform::FormatLogText(format, args);
  platform::AppendLogLine("EvDebug", 0, line);
}

}  // namespace

void EvDebug::Debug(char const* origin, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Write("", origin, format, args);
  va_end(args);
}

void EvDebug::Error(char const* origin, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Write("ERROR ", origin, format, args);
  va_end(args);
}
