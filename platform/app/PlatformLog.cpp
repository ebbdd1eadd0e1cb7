/*
 * Formats printf-style arguments into one text and appends it to the log of the platform's own
 * component.
 */
#include "platform/app/PlatformLog.h"

#include <cstdarg>
#include <string>

#include "platform/log/LogFiles.h"

namespace platform {

void LogPlatform(char const* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatLogText(format, args);
  va_end(args);
  AppendLogLine("VSPLATFORM", 0, text);
}

}  // namespace platform
