// Why a request failed, in the VM information service's own words: the
// service logs each failed operation to VMINFO.log as
// "<operation> failed: code [<n>] <reason>"; the first such line a request
// added is its cause (later ones follow from it).
#pragma once

#include <cstdint>
#include <string>

#include "host/job/JobRunner.h"

namespace dmhost {

class ServiceLogWatcher : public RequestWatcher {
 public:
  explicit ServiceLogWatcher(const std::string& logPath) : path_(logPath) {}
  void Begin(const std::string& srcPath) override;
  // "<reason> (<operation>, code <n>)", or "" when the service logged none.
  std::string FailureReason() override;

 private:
  std::string path_;
  uint64_t mark_ = 0;
  std::string thread_;  // of the request's Begin
};

}  // namespace dmhost
