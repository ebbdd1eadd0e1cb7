#include "platform/log/LogFiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/settings/Settings.h"
#include "platform/util/PathNames.h"
#include "platform/util/ThreadAnnotations.h"

namespace platform {

std::string LogDirectory();

namespace {

// The log files this process has open, kept open between lines: opening and
// closing the file for every line was the larger part of a line's cost. A
// line still reaches the kernel with one write(2) on an O_APPEND descriptor,
// so a crash loses nothing already logged. The descriptors are dropped when
// the settings change (the log folder may have moved), and one whose file was
// removed is opened anew, so a new file takes the lines that follow.
class OpenLogFiles {
 public:
  // Appends `line` to the component's file in the log folder.
  void Append(const std::string& component, const std::string& line) {
    uint64_t generation = Settings::Generation();
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_) {
      CloseAll();
      generation_ = generation;
      dir_ = LogDirectory();
    }
    int fd = Descriptor(dir_, dir_ + "/" + component + ".log");
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
  }

 private:
  int Descriptor(const std::string& dir, const std::string& path) {
    auto it = fds_.find(path);
    if (it != fds_.end()) {
      struct stat st;
      if (fstat(it->second, &st) == 0 && st.st_nlink > 0) return it->second;
      close(it->second);
      fds_.erase(it);
    }
    // A process writes a handful of component logs; a folder that changes
    // without a settings change (a test's working folder) must not pile up
    // descriptors.
    if (fds_.size() >= kMaxOpen) CloseAll();
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      MakeDirectories(dir);
      fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return -1;
    }
    fds_[path] = fd;
    return fd;
  }

  void CloseAll() {
    for (auto& entry : fds_) close(entry.second);
    fds_.clear();
  }

  static constexpr size_t kMaxOpen = 16;
  std::mutex mu_;
  uint64_t generation_ VS_GUARDED_BY(mu_) = 0;
  std::string dir_ VS_GUARDED_BY(mu_);  // LogDirectory() under generation_
  std::map<std::string, int> fds_ VS_GUARDED_BY(mu_);
};

OpenLogFiles& openLogFiles() {
  static OpenLogFiles* files = new OpenLogFiles;  // never destroyed: threads may log during exit
  return *files;
}

// getpid(2) and gettid(2) are system calls; both are asked once (the process
// id again in a forked child).
int cachedPid = 0;
void ForgetPid() { cachedPid = 0; }
int ProcessId() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, ForgetPid); });
  int pid = __atomic_load_n(&cachedPid, __ATOMIC_RELAXED);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    __atomic_store_n(&cachedPid, pid, __ATOMIC_RELAXED);
  }
  return pid;
}
unsigned long ThreadId() {
  thread_local unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid));
  return tid;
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
  std::snprintf(prefix, sizeof(prefix), "%s %d %lu %lld ", stamp, ProcessId(), threadId, jobId);

  std::string line;
  line.reserve(sizeof(prefix) + text.size() + 1);
  line += prefix;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';

  openLogFiles().Append(component, line);
}

void AppendLogLine(const std::string& component, long long jobId, const std::string& text) {
  AppendLogLine(component, jobId, ThreadId(), text);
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
