// The library's two exported entry points. Everything else in libVMInfo.so
// is hidden (exports.map); no exception leaves either function.
#include <string>

#include "interfaces/IVMInfo.h"
#include "vminfo/FaultInjection.h"
#include "vminfo/LocalVMInfo.h"
#include "vminfo/ServiceLog.h"

extern "C" void CreateVMInfoObjectByJobId(int32_t instanceType, long long jobId, IVMInfo** out) {
  if (!out) return;
  try {
    vminfo::ServiceLog log(jobId);
    log.Line("Create instanceType [%d] jobId [%lld]", instanceType, jobId);
    int code = 0;
    std::string malformed;
    bool injected = vminfo::InjectedFailure("Create", &code, &malformed);
    if (!malformed.empty()) {
      log.Line("sFailOperation entry [%s] ignored: expected Operation:code", malformed.c_str());
    }
    if (injected) {
      log.Line("Create failed: code [%d] injected by sFailOperation", code);
      return;
    }
    *out = new vminfo::LocalVMInfo(instanceType, jobId);
  } catch (...) {
    // Out of memory: the caller keeps its null and fails the job cleanly.
  }
}

extern "C" void DeleteVMInfoObject(IVMInfo* object) {
  if (!object) return;
  auto* service = static_cast<vminfo::LocalVMInfo*>(object);
  service->log().Line("Delete");
  delete service;
}
