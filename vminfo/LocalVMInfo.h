// The local VM information service: IVMInfo over "hardware snapshots" that
// are directories on this machine (see docs/vminfo-service.md).
//
// Ownership: made and freed only by the library's entry points, one object
// per reader; the object holds every mount it made (snapshots and VMs) and
// forgets them at UnInit or when freed. Callers keep their MountCtx; the
// service finds its own state again through the ctx's svcMountId.
//
// Failures: every operation returns 0 on failure, sets the code that
// GetLastErrorCode reports (ErrorCodes.h) and writes one failure line
// "<Operation> failed: code [<n>] <reason>" to VMINFO.log; no exception
// leaves an operation. Successful calls leave the last code unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interfaces/IVMInfo.h"
#include "vminfo/DatastoreScanner.h"
#include "vminfo/GuestVolumes.h"
#include "vminfo/ServiceLog.h"

namespace vminfo {

class LocalVMInfo final : public IVMInfo {
 public:
  LocalVMInfo(int32_t instanceType, long long jobId);
  ~LocalVMInfo();
  LocalVMInfo(const LocalVMInfo&) = delete;
  LocalVMInfo& operator=(const LocalVMInfo&) = delete;

  // Library entry points log through the object's log.
  ServiceLog& log() { return log_; }

  int Init(int mode) override;
  int UnInit(int mode) override;
  int Connect(std::string const& server, std::string const& user, std::string const& password,
              std::vector<SHostCredentials>& credentials) override;
  int Disconnect() override;
  int GetLastErrorCode() override;
  int SetConnectionPurpose(std::string const& purpose, int flags) override;
  int MountVM(MountCtx& ctx) override;
  int UnMountVM(MountCtx& ctx) override;
  int GetFileMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& volumes) override;
  int GetFullMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& disks) override;
  int GetActiveDiskCount(MountCtx& ctx, unsigned long long archiveFileId, int& count) override;
  int MountSnap(MountCtx& ctx) override;
  int UnMountSnap(MountCtx& ctx) override;

 private:
  // One archive file's snapshot as mounted.
  struct SnapVolume {
    uint64_t archiveFileId = 0;
    int64_t jobId = 0;
    DatastoreListing listing;
  };
  struct SnapMount {
    std::string id;
    std::vector<SnapVolume> volumes;
  };
  struct MountedDisk {
    std::string name;     // fileName as in the .vmx
    std::string path;     // absolute
    bool folder = false;  // a file-collection disk
    std::string changeId;
  };
  struct VMMount {
    std::string id;
    std::string snapMountId;
    uint64_t archiveFileId = 0;
    VMDescription vm;
    std::vector<MountedDisk> disks;
    // The guest volumes found at the first GetFileMountInfo, with the notes
    // that call logged: a mounted snapshot's disks do not change, and each
    // volume opened in volume mode asks again.
    bool volumesListed = false;
    std::vector<GuestVolume> volumes;
    std::vector<std::string> volumeNotes;
  };

  static const char kInjectedReason[];

  // Logs the failure line, records `code` and returns 0.
  int Fail(const char* operation, int code, const std::string& reason);
  // True (after the failure line) when sFailOperation names `operation`.
  bool Injected(const char* operation);
  // Same without the failure line, for operations that log their call line
  // last; `*code` is the code to fail with.
  bool InjectionFor(const char* operation, int* code);
  // Runs `body`, turning an escaping exception into a kInternal failure.
  int Guarded(const char* operation, const std::function<int()>& body);

  int DoConnect(std::string const& server, std::string const& user, std::string const& password);
  int DoMountSnap(MountCtx& ctx);
  int DoMountVM(MountCtx& ctx);
  int DoGetFullMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& disks);
  int DoGetFileMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& volumes);

  // The VM mount a context belongs to, or null.
  VMMount* FindVMMount(const MountCtx& ctx);
  std::string NextId(const char* prefix);

  const int32_t instanceType_;
  const long long jobId_;
  ServiceLog log_;
  int lastError_ = 0;
  uint64_t nextId_ = 1;
  std::vector<SnapMount> snapMounts_;  // in mount order
  std::vector<VMMount> vmMounts_;      // in mount order
};

}  // namespace vminfo
