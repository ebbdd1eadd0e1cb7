/*
 * Loads the restore options of one job from its settings entry. setJobId only stores the id as
 * text; LoadJobOptions then parses it, finds the job and replaces the options that
 * getRestoreOptions hands out. A failed load keeps the earlier options.
 */
#include "interfaces/vsJobMgr.h"

#include <cstdint>

#include "platform/app/PlatformLog.h"
#include "platform/app/SettingsEntries.h"
#include "platform/jobs/JobEntries.h"
#include "platform/strings/TextNumbers.h"

struct vsJobMgr::Impl {
  std::string jobIdText;
  vsRestoreOptions options;
};

namespace {

// A 32-bit attribute; false when present but malformed or out of range.
bool ReadInt32(pugi::xml_node const& node, char const* name, int32_t* value) {
  // A missing attribute is no error and leaves *value at its default; the same holds for an empty
  // node, so both option elements may be absent.
  if (!node.attribute(name)) return true;
  int64_t v = 0;
  // The range is checked before narrowing: 2147483648 is refused instead of turning negative.
  if (!platform::EntryInt64(node, name, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

vsJobMgr::vsJobMgr() : impl_(new Impl) {}
vsJobMgr::~vsJobMgr() = default;

void vsJobMgr::setJobId(std::string const& jobId) { impl_->jobIdText = jobId; }
std::string const& vsJobMgr::getJobId() const { return impl_->jobIdText; }
// Refers to the stored options themselves, so a later successful load changes what the caller
// sees.
vsRestoreOptions const& vsJobMgr::getRestoreOptions() const { return impl_->options; }

bool vsJobMgr::LoadJobOptions() {
  int64_t jobId = 0;
  if (!platform::ParseInt64(impl_->jobIdText, &jobId)) {
    platform::LogPlatform("job manager: job id [%s] is not a number", impl_->jobIdText.c_str());
    return false;
  }
  pugi::xml_node job = platform::FindJob(jobId);
  if (!job) {
    platform::LogPlatform("job manager: job [%lld] is not declared", static_cast<long long>(jobId));
    return false;
  }
  bool fail = false;
  if (platform::EntryBool(job, "failLoadOptions", &fail) && fail) {
    platform::LogPlatform("job manager: job [%lld] set to fail loading its options", static_cast<long long>(jobId));
    return false;
  }
  // Filled apart and stored only when both values were read, so a malformed entry cannot leave a
  // half-updated set.
  vsRestoreOptions options;
  pugi::xml_node restore = job.child("restoreOptions");
  if (!ReadInt32(restore, "flag", &options.restoreFlag) ||
      !ReadInt32(restore.child("virtualServer"), "instanceId", &options.virtualServer.instanceId)) {
    platform::LogPlatform("job manager: job [%lld] has malformed restore options", static_cast<long long>(jobId));
    return false;
  }
  impl_->options = options;
  return true;
}
