/*
 * Forwards printf-style lines to KYlogV through a definition set up once, with the job id and the
 * id of the thread that constructed the object.
 */
#include "vminfo/ServiceLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

namespace vminfo {

ServiceLog::ServiceLog(long long jobId) {
  InitKYlog(&def_, "VMINFO", "nVMINFO", static_cast<unsigned long>(syscall(SYS_gettid)));
  KYlogSetJobID(&def_, jobId);
}

void ServiceLog::Line(const char* format, ...) {
  va_list args;
  // The list must be ended after use, hence no early return between va_start and va_end.
  va_start(args, format);
  KYlogV(&def_, 1, format, args);
  va_end(args);
}

void ServiceLog::Detail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  KYlogV(&def_, 2, format, args);
  va_end(args);
}

}  // namespace vminfo
