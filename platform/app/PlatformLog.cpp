#include "platform/app/PlatformLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/log/LogFiles.h"

namespace platform {

void LogPlatform(char const* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  int len = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (len < 0) return;
  AppendLogLine("VSPLATFORM", 0, static_cast<unsigned long>(syscall(SYS_gettid)), text);
}

}  // namespace platform
