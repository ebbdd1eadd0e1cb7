#include "host/job/ServiceLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include "platform/util/ScopedFd.h"

namespace dmhost {

namespace {

// A request's share of the log is small; more is not read.
const size_t kMaxRead = 256 * 1024;

// The thread a log line was written on: its fourth field ("<date> <time>
// <pid> <thread> <job> <text>").
std::string LineThread(const std::string& line) {
  std::istringstream in(line);
  std::string field;
  for (int i = 0; i < 4; ++i) {
    if (!(in >> field)) return "";
  }
  return field;
}

}  // namespace

void ServiceLogWatcher::Begin(const std::string&) {
  // The service runs on the reader's thread, which is the caller's: lines
  // of readers on other threads (other streams of the copy) are not this
  // request's.
  thread_ = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  struct stat st;
  mark_ = stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string ServiceLogWatcher::FailureReason() {
  platform::ScopedFd fd(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string text(kMaxRead, '\0');
  ssize_t n = pread(fd.get(), &text[0], text.size(), static_cast<off_t>(mark_));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string marker = " failed: code [";
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t at = line.find(marker);
    size_t close = at == std::string::npos ? at : line.find("] ", at + marker.size());
    if (close == std::string::npos || at == 0 || LineThread(line) != thread_) continue;
    size_t opStart = line.rfind(' ', at - 1);
    std::string op = line.substr(opStart == std::string::npos ? 0 : opStart + 1, at - (opStart + 1));
    std::string code = line.substr(at + marker.size(), close - at - marker.size());
    return line.substr(close + 2) + " (" + op + ", code " + code + ")";
  }
  return "";
}

}  // namespace dmhost
