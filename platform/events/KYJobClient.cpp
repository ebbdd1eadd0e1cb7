// Job events of the local platform: one line per raised event, appended with
// a single write to "JobEvents_<job id>.txt" in the job results directory:
//
//   <YYYY-MM-DD hh:mm:ss> job <id> server [<host>] event 0x<CODE> args <n> [<arg>]... fixed [<ten values>]
//
// Arguments are printed inside brackets with '\', '[', ']' and line breaks
// escaped as \\, \[, \], \n and \r; a non-text argument is printed as
// <type>:[value].
#include "interfaces/KYJobClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "interfaces/KYPlatformInfo.h"
#include "platform/app/PlatformLog.h"
#include "platform/settings/Settings.h"

namespace {

// Works in one pass over the input, so the backslashes it adds are not escaped again: "a[1]"
// becomes "a\[1\]". Since line breaks are replaced too, a value can neither close its bracket
// early nor split the event over two lines.
std::string Escaped(std::string const& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '[':
        out += "\\[";
        break;
      case ']':
        out += "\\]";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JobResultsDir() {
  KYPlatformInfo info;
  return KYCommClient::getJobResultsDir(info.getPhysicalMachineName());
}

// True only when the whole line was written and the close succeeded. The loop usually runs once;
// it goes on after a short write or an interrupting signal. O_APPEND puts each write at the
// current end of the file, also when others append to it.
bool AppendAll(std::string const& path, std::string const& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 also ends the loop, which would otherwise spin without progress; the size
    // comparison below then reports the failure.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == line.size();
  // Some file systems report a failed write only at close.
  if (close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

// With the directory "/r" and job 42 the path is "/r/JobEvents_42.txt". It is empty when there is
// no job results directory, which callers must check for.
std::string KYJobClient::EventsFilePath(long long jobId) {
  std::string dir = JobResultsDir();
  if (dir.empty()) return "";
  if (dir.back() != '/') dir += '/';
  return dir + "JobEvents_" + std::to_string(jobId) + ".txt";
}

bool KYJobClient::init(std::string const& serverHostName, long long jobId, int /*platformType*/, bool /*flag*/,
                       char const* /*text*/) {
  // Cleared first, so a failed repeat of init leaves the client refusing events instead of going
  // on with the previous job and server.
  initialised_ = false;
  if (platform::Settings::GetNumber("JobClient", "nFailInit", 0LL) != 0) {
    platform::LogPlatform("job client: initialisation for job [%lld] set to fail (nFailInit)", jobId);
    return false;
  }
  if (serverHostName.empty()) {
    platform::LogPlatform("job client: no management server host name for job [%lld]", jobId);
    return false;
  }
  // Checked here so that a missing directory shows at start, not at the first event. The path
  // itself is not kept: each event works it out again.
  if (JobResultsDir().empty()) {
    platform::LogPlatform("job client: no job results directory for job [%lld]", jobId);
    return false;
  }
  serverHostName_ = serverHostName;
  jobId_ = jobId;
  initialised_ = true;
  return true;
}

// Returns 0 once the line is in the file and -1 otherwise. The collected arguments are used up in
// either case, so those of a dropped event cannot turn up in the next one.
int KYJobClient::setPendingCauseAndEvent(unsigned int eventCode, int severity, int category, bool notify,
                                         int messageType, bool alert, int alertColourLevel, int pendingCauseFlags1,
                                         int pendingCauseFlags2, int pendingCauseFlags3) {
  if (!initialised_) {
    platform::LogPlatform("job client: event 0x%08X dropped: the client is not initialised", eventCode);
    clearArguments();
    return -1;
  }
  // Stays empty when the local time cannot be worked out; the event is still written, without its
  // time.
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

  // Holds only fixed text and a number. The host name, whose length is not bounded here, is
  // appended to the string separately so that it cannot be cut off.
  char head[128];
  std::snprintf(head, sizeof(head), " job %lld server [", jobId_);
  std::string line = std::string(stamp) + head + Escaped(serverHostName_) + "] event ";
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", eventCode);
  line += code;
  line += " args " + std::to_string(arguments().size());
  for (Argument const& argument : arguments()) {
    line += ' ';
    if (argument.type != kArgText) line += std::to_string(argument.type) + ":";
    line += "[" + Escaped(argument.value) + "]";
  }
  // Large enough for the extremes: seven ints of up to 11 characters, two words of up to 5 and the
  // fixed text come to 105 characters. The line break that ends the record is part of this text,
  // so cutting it short would join two events.
  char fixed[160];
  std::snprintf(fixed, sizeof(fixed), " fixed [%d %d %s %d %s %d %d %d %d]\n", severity, category,
                notify ? "true" : "false", messageType, alert ? "true" : "false", alertColourLevel, pendingCauseFlags1,
                pendingCauseFlags2, pendingCauseFlags3);
  line += fixed;
  clearArguments();

  std::string path = EventsFilePath(jobId_);
  if (path.empty() || !AppendAll(path, line)) {
    platform::LogPlatform("job client: event 0x%08X of job [%lld] cannot be written to [%s]", eventCode, jobId_,
                          path.c_str());
    return -1;
  }
  return 0;
}
