// Job manager: the options of a running job, loaded by job id.
#pragma once

#include <memory>
#include <string>

class vsJobMgr {
 public:
  vsJobMgr();
  ~vsJobMgr();
  vsJobMgr(const vsJobMgr&) = delete;
  vsJobMgr& operator=(const vsJobMgr&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
