// Task options and task flags of a job, from its <job> entry.
#include <cstring>
#include <mutex>
#include <string>

#include "interfaces/EvTask.h"
#include "interfaces/SchedularInterfaceNet.h"
#include "platform/app/PlatformLog.h"
#include "platform/app/SettingsEntries.h"
#include "platform/jobs/JobEntries.h"
#include "platform/strings/TextNumbers.h"

namespace {

// Fault injection "failOnRead": the reads of an option entry are counted in
// the loaded settings document itself (an attribute "_reads" on the entry),
// so loading the settings again starts the count afresh.
int CountRead(pugi::xml_node entry) {
  // Makes the read, increment and store of the attribute one step for threads that count at the
  // same time.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (!entry) return 0;
  pugi::xml_attribute reads = entry.attribute("_reads");
  if (!reads) reads = entry.append_attribute("_reads");
  int count = reads.as_int(0) + 1;
  reads.set_value(count);
  return count;
}

}  // namespace

// Returns 1 on success and 0 on failure, the reverse of EvTask::getOptionBool. The buffer is
// written only on success.
int SchedularInterfaceNet::GetTaskOptionString(long long jobId, int option, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  pugi::xml_node job = platform::FindJob(jobId);
  if (!job) {
    platform::LogPlatform("task options: job [%lld] is not declared; option [%d] not read", jobId, option);
    return 0;
  }
  pugi::xml_node entry = platform::FindJobEntry(job, "taskOption", option);
  bool failing = platform::EntrySetToFail(entry);
  int64_t failOnRead = 0;
  // With failOnRead="2" the first read counts 1 and succeeds; the second counts 2 and fails, as do
  // all later ones. Zero or a negative value turns this off, and an entry already set to fail is
  // not counted.
  if (!failing && platform::EntryInt64(entry, "failOnRead", &failOnRead) && failOnRead > 0) {
    failing = CountRead(entry) >= failOnRead;
  }
  if (failing) {
    platform::LogPlatform("task options: job [%lld] option [%d] set to fail", jobId, option);
    return 0;
  }
  // A missing entry has an empty value, so an option that is not declared reads as "" with
  // success.
  std::string text = entry.child_value();
  // The extra one is for the terminating zero: a 16-byte buffer takes at most 15 characters.
  if (text.size() + 1 > static_cast<size_t>(size)) {
    platform::LogPlatform("task options: job [%lld] option [%d] holds %zu characters, more than the %d-byte buffer",
                          jobId, option, text.size(), size);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

EvTask::EvTask(long long jobId, int /*kind*/, void* /*data*/, bool /*refresh*/) : jobId_(jobId) {}

// Returns 0 on success and 1 on failure; `value` is left alone on failure. The job is looked up
// again on every call.
int EvTask::getOptionBool(int option, bool& value) {
  pugi::xml_node job = platform::FindJob(jobId_);
  if (!job) {
    platform::LogPlatform("task flags: job [%lld] is not declared; flag [%d] not read", jobId_, option);
    return 1;
  }
  pugi::xml_node entry = platform::FindJobEntry(job, "taskFlag", option);
  // A flag that is not declared counts as false, while a job that is not declared is an error.
  if (!entry) {
    value = false;
    return 0;
  }
  if (platform::EntrySetToFail(entry)) {
    platform::LogPlatform("task flags: job [%lld] flag [%d] set to fail", jobId_, option);
    return 1;
  }
  bool flag = false;
  if (!platform::ParseBool(entry.child_value(), &flag)) {
    platform::LogPlatform("task flags: job [%lld] flag [%d] value [%s] is not true or false", jobId_, option,
                          entry.child_value());
    return 1;
  }
  value = flag;
  return 0;
}
