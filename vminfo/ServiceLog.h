// The service's log: lines of component "VMINFO" (file VMINFO.log in the log
// folder), level setting "nVMINFO" of section "Logging". One per object, so
// every line carries the job id the object was made for. Logging never fails
// the caller; no password may ever be handed to it.
#pragma once

#include "interfaces/KYlog.h"

namespace vminfo {

class ServiceLog {
 public:
  explicit ServiceLog(long long jobId);
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Operation and failure lines (level 1).
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Detail lines (level 2).
  void Detail(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  _KyLogDef def_;
};

}  // namespace vminfo
