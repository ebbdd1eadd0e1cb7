// VM mounts: MountVM finds the VM among the mounted snapshots, checks that
// its disk names stay inside its folder and gives every disk a fresh change
// id; the mount lives in the service until UnMountVM, UnMountSnap of its
// snapshot, or UnInit.
#include <ctime>
#include <string>

#include "vminfo/ChangeIds.h"
#include "vminfo/ErrorCodes.h"
#include "vminfo/FolderListing.h"
#include "vminfo/LocalVMInfo.h"
#include "vminfo/PathRules.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

// An injected failure returns 0 before DoMountVM runs, so neither ctx nor the mount list changes.
int LocalVMInfo::MountVM(MountCtx& ctx) {
  log_.Line("MountVM [%s] kind [%d]", ctx.vmGuid.c_str(), ctx.mountKind);
  return Guarded("MountVM", [&] {
    if (Injected("MountVM")) return 0;
    return DoMountVM(ctx);
  });
}

// Builds the mount in a local object that joins vmMounts_ only at the end. A failure at any disk
// therefore leaves the list as it was, and ctx unchanged apart from vmName.
int LocalVMInfo::DoMountVM(MountCtx& ctx) {
  VMMount mount;
  std::string snapshotDir;
  bool found = false;
  for (const SnapMount& snap : snapMounts_) {
    for (const SnapVolume& volume : snap.volumes) {
      for (const VMDescription& vm : volume.listing.vms) {
        // The first match in mount order wins. Only case is ignored: dashes and braces in the
        // requested GUID must agree with the listed one.
        if (!EqualsIgnoreCase(vm.guid, ctx.vmGuid)) continue;
        mount.snapMountId = snap.id;
        mount.archiveFileId = volume.archiveFileId;
        mount.vm = vm;
        snapshotDir = volume.listing.dir;
        found = true;
        break;
      }
      if (found) break;
    }
    if (found) break;
  }
  if (!found) {
    // The error report names the VM by what was asked for.
    if (ctx.vmName.empty()) ctx.vmName = ctx.vmGuid;
    return Fail("MountVM", kVMNotFound, "VM [" + ctx.vmGuid + "] is not on any mounted snapshot");
  }
  ctx.vmName = mount.vm.name;

  std::string error;
  // Only the part below the snapshot directory is checked: with "/s/7" and "/s/7/web" that is
  // "/web". This relies on the folder path starting with the listing's dir, and substr throws if
  // the folder path is shorter.
  if (HoldsBackslash("VM folder", mount.vm.folder.substr(snapshotDir.size()), &error)) {
    return Fail("MountVM", kDiskOpen, "VM [" + mount.vm.guid + "]: " + error);
  }
  for (const VmxDisk& disk : mount.vm.disks) {
    MountedDisk mounted;
    mounted.name = disk.fileName;
    DiskEntry entry = DiskEntry::kMissing;
    // The order matters: ResolveInside fills mounted.path, which ClassifyDiskEntry then reads. The
    // chain stops at the first failure, so error holds the reason of that step.
    if (HoldsBackslash("disk name", disk.fileName, &error) ||
        !ResolveInside(mount.vm.folder, disk.fileName, &mounted.path, &error) ||
        !ClassifyDiskEntry(mount.vm.folder, mounted.path, &entry, &error)) {
      return Fail("MountVM", kDiskOpen, "disk " + disk.device + " of VM [" + mount.vm.guid + "]: " + error);
    }
    mounted.folder = entry == DiskEntry::kFolder;
    if (!NewChangeId(&mounted.changeId, &error)) return Fail("MountVM", kDiskOpen, error);
    mount.disks.push_back(mounted);
  }
  // The id is drawn after all disks have passed, so a refused mount uses none up.
  mount.id = NextId("vm");

  ctx.vmMountPath = mount.vm.folder;
  ctx.version.clear();
  ctx.archiveFileId = mount.archiveFileId;
  ctx.vmInfo.sGUID = mount.vm.guid;
  ctx.vmInfo.sName = mount.vm.name;
  ctx.vmInfo.vDisks.clear();
  // The disks keep the order of the VM's configuration, and each carries the change id stored in
  // the mount.
  for (const MountedDisk& disk : mount.disks) {
    VMInfoStructs::SDisk sdisk(VMInfoStructs::kByService);
    sdisk.sPath = disk.path;
    sdisk.sName = disk.name;
    sdisk.sAltName = disk.name;
    sdisk.sChangeId = disk.changeId;
    sdisk.nBackupType = disk.folder ? 2 : 1;
    ctx.vmInfo.vDisks.push_back(sdisk);
  }
  ctx.svcMountId = mount.id;
  ctx.svcMountRoot = mount.vm.folder;
  ctx.svcMounted = true;
  ctx.svcReadOnly = true;
  ctx.svcDiskCount = static_cast<int32_t>(mount.disks.size());
  ctx.svcMountTime = static_cast<int64_t>(std::time(nullptr));
  log_.Detail("Mounted VM [%s] name [%s] path [%s] disks [%zu] as [%s]", mount.vm.guid.c_str(), mount.vm.name.c_str(),
              mount.vm.folder.c_str(), mount.disks.size(), mount.id.c_str());
  // This has to come last, since the move empties mount while ctx and the log line above still
  // read from it.
  vmMounts_.push_back(std::move(mount));
  return 1;
}

// Can be repeated: an id that is empty or no longer listed also returns 1, with svcMounted
// cleared.
int LocalVMInfo::UnMountVM(MountCtx& ctx) {
  log_.Line("UnMountVM [%s]", ctx.vmGuid.c_str());
  return Guarded("UnMountVM", [&] {
    if (Injected("UnMountVM")) return 0;
    for (auto it = vmMounts_.begin(); it != vmMounts_.end(); ++it) {
      if (ctx.svcMountId.empty() || it->id != ctx.svcMountId) continue;
      // erase invalidates the iterator, so the loop must be left right after it.
      vmMounts_.erase(it);
      ctx.svcMounted = false;
      return 1;
    }
    log_.Detail("VM mount [%s] is not mounted (already unmounted)", ctx.svcMountId.c_str());
    ctx.svcMounted = false;
    return 1;
  });
}

}  // namespace vminfo
