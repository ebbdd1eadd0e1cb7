// Debug events go to the component log "EvDebug".
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "interfaces/EvEvent.h"
#include "platform/log/LogFiles.h"

namespace {

void Write(char const* prefix, char const* origin, char const* format, va_list args) {
  char text[8192];
  int len = std::vsnprintf(text, sizeof(text), format ? format : "", args);
  if (len < 0) return;
  std::string line = std::string(prefix) + (origin ? origin : "") + ": " + text;
  platform::AppendLogLine("EvDebug", 0, static_cast<unsigned long>(syscall(SYS_gettid)), line);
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
