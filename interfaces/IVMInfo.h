// The VM information service: mounts hardware snapshots and VMs and describes
// what they hold. Implemented by libVMInfo.so; the readers reach it only
// through this interface, on one thread.
//
// Ownership: the library creates an object with "CreateVMInfoObjectByJobId"
// and frees it with "DeleteVMInfoObject"; nobody else deletes it, hence the
// protected non-virtual destructor (a virtual one would take the first two
// slots). Implementations should be final so the library can delete the
// concrete type. Arguments stay owned by the caller; the service keeps no
// reference to them after a call returns.
//
// Slots: every operation sits at a fixed position in the table of virtual
// operations, which the readers depend on: Init 0, UnInit 1, Connect 3,
// Disconnect 4, GetLastErrorCode 10, SetConnectionPurpose 28, MountVM 75,
// UnMountVM 76, GetFileMountInfo 79, GetFullMountInfo 80,
// GetActiveDiskCount 138, MountSnap 147, UnMountSnap 148. The ReservedNNN
// operations only hold the other slots: they are never called, need no
// override, and return 0 (failure) if called anyway.
//
// Results: every operation returns an int, nonzero ("ok") on success and 0 on
// failure; after a failure GetLastErrorCode gives the reason. No operation
// throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/ReaderRecords.h"
#include "records/VMInfoStructs.h"

class IVMInfo {
 public:
  // Prepares the object; the readers pass 0. Returns nonzero on success; on 0
  // the caller frees the object at once without any further call.
  virtual int Init(int mode) = 0;

  // Releases what Init took; the readers pass 1. Last call before the object
  // is freed; its result is not examined.
  virtual int UnInit(int mode) = 0;

  virtual int Reserved002() { return 0; }

  // Connects to `server` as `user` with the plain `password` (never logged by
  // either side). `credentials` are the job's host logins, owned by the caller.
  // Nonzero = connected; on 0 the caller calls UnInit(1) and frees the object.
  virtual int Connect(std::string const& server, std::string const& user, std::string const& password,
                      std::vector<SHostCredentials>& credentials) = 0;

  // Ends the connection. Harmless when not connected; result not examined.
  virtual int Disconnect() = 0;

  virtual int Reserved005() { return 0; }
  virtual int Reserved006() { return 0; }
  virtual int Reserved007() { return 0; }
  virtual int Reserved008() { return 0; }
  virtual int Reserved009() { return 0; }

  // The code of the most recent failed call, 0 when none failed. Read by the
  // error reporting right after a call returned failure.
  virtual int GetLastErrorCode() = 0;

  virtual int Reserved011() { return 0; }
  virtual int Reserved012() { return 0; }
  virtual int Reserved013() { return 0; }
  virtual int Reserved014() { return 0; }
  virtual int Reserved015() { return 0; }
  virtual int Reserved016() { return 0; }
  virtual int Reserved017() { return 0; }
  virtual int Reserved018() { return 0; }
  virtual int Reserved019() { return 0; }
  virtual int Reserved020() { return 0; }
  virtual int Reserved021() { return 0; }
  virtual int Reserved022() { return 0; }
  virtual int Reserved023() { return 0; }
  virtual int Reserved024() { return 0; }
  virtual int Reserved025() { return 0; }
  virtual int Reserved026() { return 0; }
  virtual int Reserved027() { return 0; }

  // Says why the connection is made (the readers pass "connectForBackupCopy",
  // 0). Called before Connect; result not examined.
  virtual int SetConnectionPurpose(std::string const& purpose, int flags) = 0;

  virtual int Reserved029() { return 0; }
  virtual int Reserved030() { return 0; }
  virtual int Reserved031() { return 0; }
  virtual int Reserved032() { return 0; }
  virtual int Reserved033() { return 0; }
  virtual int Reserved034() { return 0; }
  virtual int Reserved035() { return 0; }
  virtual int Reserved036() { return 0; }
  virtual int Reserved037() { return 0; }
  virtual int Reserved038() { return 0; }
  virtual int Reserved039() { return 0; }
  virtual int Reserved040() { return 0; }
  virtual int Reserved041() { return 0; }
  virtual int Reserved042() { return 0; }
  virtual int Reserved043() { return 0; }
  virtual int Reserved044() { return 0; }
  virtual int Reserved045() { return 0; }
  virtual int Reserved046() { return 0; }
  virtual int Reserved047() { return 0; }
  virtual int Reserved048() { return 0; }
  virtual int Reserved049() { return 0; }
  virtual int Reserved050() { return 0; }
  virtual int Reserved051() { return 0; }
  virtual int Reserved052() { return 0; }
  virtual int Reserved053() { return 0; }
  virtual int Reserved054() { return 0; }
  virtual int Reserved055() { return 0; }
  virtual int Reserved056() { return 0; }
  virtual int Reserved057() { return 0; }
  virtual int Reserved058() { return 0; }
  virtual int Reserved059() { return 0; }
  virtual int Reserved060() { return 0; }
  virtual int Reserved061() { return 0; }
  virtual int Reserved062() { return 0; }
  virtual int Reserved063() { return 0; }
  virtual int Reserved064() { return 0; }
  virtual int Reserved065() { return 0; }
  virtual int Reserved066() { return 0; }
  virtual int Reserved067() { return 0; }
  virtual int Reserved068() { return 0; }
  virtual int Reserved069() { return 0; }
  virtual int Reserved070() { return 0; }
  virtual int Reserved071() { return 0; }
  virtual int Reserved072() { return 0; }
  virtual int Reserved073() { return 0; }
  virtual int Reserved074() { return 0; }

  // Mounts the VM the context names. Nonzero on success, with vmName,
  // vmMountPath and the service members of `ctx` filled; the caller owns the
  // context and hands the same (or a copied) context back for later calls.
  // On 0, GetLastErrorCode says why and `ctx` may be partly filled.
  virtual int MountVM(MountCtx& ctx) = 0;

  // Unmounts a VM mounted with MountVM. Result not examined.
  virtual int UnMountVM(MountCtx& ctx) = 0;

  virtual int Reserved077() { return 0; }
  virtual int Reserved078() { return 0; }

  // Appends the guest volumes of a VM mounted for file access to `volumes`
  // (the caller passes it empty). Nonzero on success.
  virtual int GetFileMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& volumes) = 0;

  // Appends the disks of a fully mounted VM to `disks` (the caller passes it
  // empty). Nonzero on success.
  virtual int GetFullMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& disks) = 0;

  virtual int Reserved081() { return 0; }
  virtual int Reserved082() { return 0; }
  virtual int Reserved083() { return 0; }
  virtual int Reserved084() { return 0; }
  virtual int Reserved085() { return 0; }
  virtual int Reserved086() { return 0; }
  virtual int Reserved087() { return 0; }
  virtual int Reserved088() { return 0; }
  virtual int Reserved089() { return 0; }
  virtual int Reserved090() { return 0; }
  virtual int Reserved091() { return 0; }
  virtual int Reserved092() { return 0; }
  virtual int Reserved093() { return 0; }
  virtual int Reserved094() { return 0; }
  virtual int Reserved095() { return 0; }
  virtual int Reserved096() { return 0; }
  virtual int Reserved097() { return 0; }
  virtual int Reserved098() { return 0; }
  virtual int Reserved099() { return 0; }
  virtual int Reserved100() { return 0; }
  virtual int Reserved101() { return 0; }
  virtual int Reserved102() { return 0; }
  virtual int Reserved103() { return 0; }
  virtual int Reserved104() { return 0; }
  virtual int Reserved105() { return 0; }
  virtual int Reserved106() { return 0; }
  virtual int Reserved107() { return 0; }
  virtual int Reserved108() { return 0; }
  virtual int Reserved109() { return 0; }
  virtual int Reserved110() { return 0; }
  virtual int Reserved111() { return 0; }
  virtual int Reserved112() { return 0; }
  virtual int Reserved113() { return 0; }
  virtual int Reserved114() { return 0; }
  virtual int Reserved115() { return 0; }
  virtual int Reserved116() { return 0; }
  virtual int Reserved117() { return 0; }
  virtual int Reserved118() { return 0; }
  virtual int Reserved119() { return 0; }
  virtual int Reserved120() { return 0; }
  virtual int Reserved121() { return 0; }
  virtual int Reserved122() { return 0; }
  virtual int Reserved123() { return 0; }
  virtual int Reserved124() { return 0; }
  virtual int Reserved125() { return 0; }
  virtual int Reserved126() { return 0; }
  virtual int Reserved127() { return 0; }
  virtual int Reserved128() { return 0; }
  virtual int Reserved129() { return 0; }
  virtual int Reserved130() { return 0; }
  virtual int Reserved131() { return 0; }
  virtual int Reserved132() { return 0; }
  virtual int Reserved133() { return 0; }
  virtual int Reserved134() { return 0; }
  virtual int Reserved135() { return 0; }
  virtual int Reserved136() { return 0; }
  virtual int Reserved137() { return 0; }

  // Sets `count` (preset 0 by the caller) to the number of the VM's disks on
  // the volume of archive file `archiveFileId`. Nonzero on success.
  virtual int GetActiveDiskCount(MountCtx& ctx, unsigned long long archiveFileId, int& count) = 0;

  virtual int Reserved139() { return 0; }
  virtual int Reserved140() { return 0; }
  virtual int Reserved141() { return 0; }
  virtual int Reserved142() { return 0; }
  virtual int Reserved143() { return 0; }
  virtual int Reserved144() { return 0; }
  virtual int Reserved145() { return 0; }
  virtual int Reserved146() { return 0; }

  // Mounts the hardware snapshot the context describes. Nonzero on success,
  // with snapJobId, archiveFileId, volSnaps and the service members filled.
  virtual int MountSnap(MountCtx& ctx) = 0;

  // Unmounts a snapshot mounted with MountSnap. Nonzero on success; asking
  // again for a context already unmounted must be harmless.
  virtual int UnMountSnap(MountCtx& ctx) = 0;

 protected:
  IVMInfo() = default;
  IVMInfo(const IVMInfo&) = default;
  IVMInfo& operator=(const IVMInfo&) = default;
  ~IVMInfo() = default;
};

// File name of the library and the names of its two plain exported functions.
inline constexpr char kVMInfoLibraryFile[] = "libVMInfo.so";
inline constexpr char kCreateVMInfoObjectByJobIdSymbol[] = "CreateVMInfoObjectByJobId";
inline constexpr char kDeleteVMInfoObjectSymbol[] = "DeleteVMInfoObject";

extern "C" {
// Stores a new object for `instanceType` and `jobId` in `*out`, or leaves it
// untouched (the caller presets null) when it cannot make one.
typedef void (*CreateVMInfoObjectByJobIdFn)(int32_t instanceType, long long jobId, IVMInfo** out);
// Frees an object made by the function above; null is ignored.
typedef void (*DeleteVMInfoObjectFn)(IVMInfo* object);

// Definitions live in libVMInfo.so; the readers look them up by name.
__attribute__((visibility("default"))) void CreateVMInfoObjectByJobId(int32_t instanceType, long long jobId,
                                                                      IVMInfo** out);
__attribute__((visibility("default"))) void DeleteVMInfoObject(IVMInfo* object);
}
