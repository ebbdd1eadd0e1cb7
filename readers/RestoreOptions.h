// Working out a job's restore options: the server the service connects to,
// the ESX host that mounts the snapshot, and the login for that server.
//
// RestoreOptionsResolver walks the road one step per operation, each step
// returning what it found; the caller starts from the values it holds now
// and writes the result back once, whether the road succeeded or not (a
// failing step leaves what the steps before it found, as the log says).
// Passwords are never logged, in either form; only a length may be.
#pragma once

#include <string>

#include "interfaces/KYlog.h"
#include "interfaces/vsAppMgr.h"

namespace restoreoptions {

// A user with the password in both forms.
struct Login {
  std::string userName;
  std::string plainPassword;
  std::string storedPassword;
};

struct RestoreOptions {
  std::string vcName;
  std::string esxName;
  Login login;
};

// What the road reads of the reader. `app` must outlive the resolver; it is
// the reader's application manager, already set to the job's application.
struct ResolverInputs {
  _KyLogDef* logDef = nullptr;
  vsAppMgr* app = nullptr;
  long long jobId = 0;
  int instanceType = 0;
  unsigned int snapEngineId = 0;
  bool snapRestore = true;
  unsigned long long firstArchiveFileId = 0;
  unsigned long long realmId = 0;
  unsigned long long appId = 0;
};

class RestoreOptionsResolver {
 public:
  explicit RestoreOptionsResolver(ResolverInputs const& inputs) : in_(inputs), app_(*inputs.app) {}
  RestoreOptionsResolver(const RestoreOptionsResolver&) = delete;
  RestoreOptionsResolver& operator=(const RestoreOptionsResolver&) = delete;

  // Updates `options` along the road; false after the failing step's line.
  [[nodiscard]] bool Resolve(RestoreOptions& options);

 private:
  [[nodiscard]] bool LoadApplicationSettings();
  // The parent instance's manager (indexing version 2), loaded the first
  // time a step asks for it.
  vsAppMgr& ParentInstance();
  void LoadParentInstance();
  // The task option `option` into `text`, which a failed read leaves as it
  // was (`failureLine` logged at level -1).
  [[nodiscard]] bool ReadOption(int option, char const* failureLine, std::string& text);
  bool ReadFailbackFlag();

  [[nodiscard]] bool DefaultSettings(RestoreOptions& options);
  [[nodiscard]] bool ServerGiven(RestoreOptions& options);
  RestoreOptions SourceHostOptions();
  // The ESX host when option 82 is empty; true when it makes this a cross-vc
  // restore, whose server and login it then sets.
  bool CrossVcRestore(RestoreOptions& options, std::string const& sourceHost);
  [[nodiscard]] bool TaskLogin(std::string const& vcName, Login& login);
  [[nodiscard]] bool InstanceLogin(std::string const& vcName, Login& login);
  // The subclient's snap-mount ESX host, logged.
  std::string SubclientSnapMountHost();
  Login LoginFor(vsAppMgr& manager, std::string const& server);

  ResolverInputs in_;
  vsAppMgr& app_;
  vsAppMgr parent_;
  bool parentLoaded_ = false;
  bool indexingV2_ = false;
  bool failback_ = false;
};

}  // namespace restoreoptions
