// Application manager: the application (subclient) identity of the job, its
// instance and backup-set settings, indexing version, credentials and
// password decryption. The local platform answers from the settings file.
#pragma once

#include <memory>
#include <string>
#include <vector>

class vsAppMgr {
 public:
  vsAppMgr();
  ~vsAppMgr();
  vsAppMgr(const vsAppMgr&) = delete;
  vsAppMgr& operator=(const vsAppMgr&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
