#include "platform/volumes/NtfsLibrary.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/volumes/NtfsHeaders.h"

namespace volumes {

namespace {

// A damaged volume can make the library complain about every entry it
// reads; a call keeps and logs this many lines and counts the rest.
constexpr size_t kMaxLinesPerCall = 8;
constexpr size_t kMaxLineBytes = 512;

std::mutex& LibraryMutex() {
  static std::mutex* mu = new std::mutex();  // never destroyed: readers may close at exit
  return *mu;
}

thread_local NtfsCall* currentCall = nullptr;

int HandleLibraryLine(const char*, const char*, int, u32 level, void*, const char* format, va_list args) {
  const int savedErrno = errno;
  if (!currentCall || !format) return 0;
  char text[kMaxLineBytes];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (n < 0) return 0;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '.' || line.back() == ' ')) line.pop_back();
  if ((level & NTFS_LOG_LEVEL_PERROR) != 0) line += std::string(": ") + std::strerror(savedErrno);
  if (!line.empty()) currentCall->Heard(line);
  errno = savedErrno;
  return n;
}

void InstallHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only what says something went wrong; progress and chatter are for
    // the library's own tools.
    ntfs_log_clear_levels(UINT32_MAX);
    ntfs_log_set_levels(NTFS_LOG_LEVEL_WARNING | NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR |
                        NTFS_LOG_LEVEL_CRITICAL);
    ntfs_log_set_handler(HandleLibraryLine);
  });
}

}  // namespace

NtfsCall::NtfsCall(_KyLogDef* log) : lock_(LibraryMutex()), log_(log) {
  InstallHandlerOnce();
  currentCall = this;
}

NtfsCall::~NtfsCall() {
  if (dropped_ > 0 && log_) {
    KYlog(log_, 1, "ntfs library: %zu more line%s of this request left out", dropped_, dropped_ == 1 ? "" : "s");
  }
  currentCall = nullptr;
}

void NtfsCall::Heard(const std::string& line) {
  try {
    if (heard_.size() >= kMaxLinesPerCall) {
      ++dropped_;
      return;
    }
    heard_.push_back(line);
    if (log_) KYlog(log_, 1, "ntfs library: %s", line.c_str());
  } catch (...) {
    ++dropped_;
  }
}

std::string NtfsCall::Messages() const {
  std::string joined;
  for (const std::string& line : heard_) joined += (joined.empty() ? "" : "; ") + line;
  return joined;
}

}  // namespace volumes
