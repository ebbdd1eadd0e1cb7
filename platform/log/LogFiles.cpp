/*
 * Formats log text and appends it to one file per component. Every line works out the directory,
 * opens the file, writes and closes it again, so no descriptor is shared between threads. Logging
 * reports no failure: a line that cannot be written is lost.
 */
#include "platform/log/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/settings/Settings.h"

namespace platform {
namespace {

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
// slash. Results are ignored, since existing folders fail too.
void MakeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      mkdir(path.substr(0, i).c_str(), 0755);
    }
  }
}

}  // namespace

// An explicit log directory wins over the "logs" folder below the job results; the working
// directory is the last resort.
std::string LogDirectory() {
  std::string dir = Settings::GetString("Logging", "sLogDir", "");
  if (!dir.empty()) return Settings::ResolvePath(dir);
  std::string jobResults = Settings::GetString("Platform", "sJobResultsDir", "");
  if (!jobResults.empty()) {
    jobResults = Settings::ResolvePath(jobResults);
    if (jobResults.back() != '/') jobResults += '/';
    return jobResults + "logs";
  }
  return ".";
}

std::string LogFilePath(const std::string& component) { return LogDirectory() + "/" + component + ".log"; }

void AppendLogLine(const std::string& component, long long jobId, unsigned long threadId, const std::string& text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  char prefix[160];
  std::snprintf(prefix, sizeof(prefix), "%s %d %lu %lld ", stamp, static_cast<int>(getpid()), threadId, jobId);

  std::string line;
  line.reserve(sizeof(prefix) + text.size() + 1);
  line += prefix;
  line += text;
  // Text that already ends in a newline does not get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';

  std::string dir = LogDirectory();
  std::string path = dir + "/" + component + ".log";
  // O_APPEND and a single write keep lines of different threads and processes from overwriting
  // each other.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Folders are made only after a failed open, which spares the usual case the mkdir calls.
    MakeDirectories(dir);
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

void AppendLogLine(const std::string& component, long long jobId, const std::string& text) {
  // The id is that of the thread writing the line.
  AppendLogLine(component, jobId, static_cast<unsigned long>(syscall(SYS_gettid)), text);
}

std::string FormatLogText(const char* format, va_list args) {
  if (!format) return "";
  char text[8192];
  va_list copy;
  // vsnprintf uses up its va_list, so each of the two passes needs its own copy of `args`.
  va_copy(copy, args);
  int len = std::vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  if (len < 0) return "";
  // Up to 8191 characters fit beside the terminating zero. At 8192 the text is formatted again
  // into 8193 bytes, and the zero is trimmed off afterwards.
  if (static_cast<size_t>(len) < sizeof(text)) return std::string(text, static_cast<size_t>(len));
  std::string body(static_cast<size_t>(len) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(&body[0], body.size(), format, copy);
  va_end(copy);
  body.resize(static_cast<size_t>(len));
  return body;
}

}  // namespace platform
