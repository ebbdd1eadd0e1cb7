/*
 * Holds the frame that the service's operations share: logging the call, injected failures,
 * catching exceptions and recording the last error code. An operation passes its body to Guarded,
 * the body asks first whether a failure is injected, and failures go through Fail, which yields
 * the 0 the operation returns. The mount lists and the id counter live in the object, so ids from
 * NextId are what tie a caller's context to its mount.
 */
#include "vminfo/LocalVMInfo.h"

#include <exception>

#include "vminfo/ErrorCodes.h"
#include "vminfo/FaultInjection.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

const char LocalVMInfo::kInjectedReason[] = "injected by sFailOperation";

LocalVMInfo::LocalVMInfo(int32_t instanceType, long long jobId)
    : instanceType_(instanceType), jobId_(jobId), log_(jobId) {}

LocalVMInfo::~LocalVMInfo() = default;

int LocalVMInfo::Fail(const char* operation, int code, const std::string& reason) {
  lastError_ = code;
  log_.Line("%s failed: code [%d] %s", operation, code, reason.c_str());
  return 0;
}

bool LocalVMInfo::InjectionFor(const char* operation, int* code) {
  std::string malformed;
  bool hit = InjectedFailure(operation, code, &malformed);
  // Reported whether or not the operation was hit, since a malformed entry can stand beside a
  // valid one.
  if (!malformed.empty()) {
    log_.Line("sFailOperation entry [%s] ignored: expected Operation:code", malformed.c_str());
  }
  return hit;
}

bool LocalVMInfo::Injected(const char* operation) {
  int code = 0;
  if (!InjectionFor(operation, &code)) return false;
  Fail(operation, code, kInjectedReason);
  return true;
}

// Without the catch-all branch, something thrown that is not a std::exception would leave the
// operation.
int LocalVMInfo::Guarded(const char* operation, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Fail(operation, kInternal, std::string("unexpected error: ") + e.what());
  } catch (...) {
    return Fail(operation, kInternal, "unexpected error");
  }
}

// The counter is shared by all prefixes: with job 42, a first call for "snap" gives "snap-42-1"
// and the next call gives number 2 whatever its prefix.
std::string LocalVMInfo::NextId(const char* prefix) {
  return std::string(prefix) + "-" + std::to_string(jobId_) + "-" + std::to_string(nextId_++);
}

// The pointer leads into vmMounts_ and is valid only until that vector grows, erases or is
// cleared.
LocalVMInfo::VMMount* LocalVMInfo::FindVMMount(const MountCtx& ctx) {
  if (ctx.svcMountId.empty()) return nullptr;
  for (VMMount& mount : vmMounts_) {
    if (mount.id == ctx.svcMountId) return &mount;
  }
  return nullptr;
}

int LocalVMInfo::Init(int mode) {
  log_.Line("Init(%d)", mode);
  return Guarded("Init", [&] {
    if (Injected("Init")) return 0;
    log_.Detail("Service for instanceType [%d] jobId [%lld] ready", instanceType_, jobId_);
    return 1;
  });
}

int LocalVMInfo::UnInit(int mode) {
  log_.Line("UnInit(%d)", mode);
  return Guarded("UnInit", [&] {
    if (!vmMounts_.empty() || !snapMounts_.empty()) {
      log_.Detail("Forgetting [%zu] VM mounts and [%zu] snapshot mounts", vmMounts_.size(), snapMounts_.size());
    }
    // Clearing comes before the injection check, so an injected UnInit failure still forgets the
    // mounts.
    vmMounts_.clear();
    snapMounts_.clear();
    if (Injected("UnInit")) return 0;
    return 1;
  });
}

int LocalVMInfo::SetConnectionPurpose(std::string const& purpose, int flags) {
  log_.Line("SetConnectionPurpose [%s]", purpose.c_str());
  return Guarded("SetConnectionPurpose", [&] {
    if (Injected("SetConnectionPurpose")) return 0;
    log_.Detail("Connection purpose flags [%d]", flags);
    return 1;
  });
}

int LocalVMInfo::Connect(std::string const& server, std::string const& user, std::string const& password,
                         std::vector<SHostCredentials>& credentials) {
  // Only the length of the password is logged, never its text.
  log_.Line("Connect server [%s] user [%s] password length [%zu] credentials [%zu]", server.c_str(), user.c_str(),
            password.size(), credentials.size());
  return Guarded("Connect", [&] {
    if (Injected("Connect")) return 0;
    return DoConnect(server, user, password);
  });
}

int LocalVMInfo::Disconnect() {
  log_.Line("Disconnect");
  return Guarded("Disconnect", [&] {
    if (Injected("Disconnect")) return 0;
    return 1;
  });
}

int LocalVMInfo::GetLastErrorCode() {
  // Reading the code does not reset it, so a later call returns the same value until another
  // operation fails.
  log_.Line("GetLastErrorCode [%d]", lastError_);
  return lastError_;
}

}  // namespace vminfo
