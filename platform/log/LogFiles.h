// Where log lines go: one file per component in the log folder.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

// The log folder: setting "sLogDir" of section "Logging", else a "logs"
// folder under the job results directory, else the current directory.
std::string LogDirectory();

// Full path of a component's log file ("<log folder>/<component>.log").
std::string LogFilePath(const std::string& component);

// Appends one line "<time> <pid> <tid> <job id> <text>\n" to the component's
// log with a single write(2) on an O_APPEND descriptor, so concurrent writers
// never interleave and a crash loses nothing already logged. Creates the
// folder when missing. Errors are ignored: logging never fails the caller.
void AppendLogLine(const std::string& component, long long jobId, unsigned long threadId, const std::string& text);
// The same with the calling thread's id.
void AppendLogLine(const std::string& component, long long jobId, const std::string& text);

// printf-style formatting of a whole line, however long; "" when the format
// is null or malformed.
std::string FormatLogText(const char* format, va_list args);

}  // namespace platform
