// Job manager: the options of a running job, loaded by job id.
//
// The local platform reads them from section "Jobs" of the settings file
// (docs/settings-application.md). Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The virtual-server part of a job's restore options.
struct vsVirtualServerRestoreOptions {
  int32_t instanceId = 0;  // 0 = none given
};

// The restore options of a job.
struct vsRestoreOptions {
  int32_t restoreFlag = 0;
  vsVirtualServerRestoreOptions virtualServer;
};

class vsJobMgr {
 public:
  vsJobMgr();
  ~vsJobMgr();
  vsJobMgr(const vsJobMgr&) = delete;
  vsJobMgr& operator=(const vsJobMgr&) = delete;

  // The job, as decimal text ("4711").
  void setJobId(std::string const& jobId);
  std::string const& getJobId() const;

  // Loads the job's options. False, with the reason in the platform log, when
  // the job id is not a number, the settings declare no such job, its
  // options are malformed or the job is set to fail the load.
  bool LoadJobOptions();

  // The options of the last successful load (defaults before one).
  vsRestoreOptions const& getRestoreOptions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
