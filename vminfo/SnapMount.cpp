// Snapshot mounts: MountSnap looks the context's archive files up in the
// snapshot catalogue and lists the VMs of each snapshot directory; the
// listing stays with the mount until UnMountSnap.
#include <ctime>
#include <string>

#include "vminfo/ErrorCodes.h"
#include "vminfo/LocalVMInfo.h"
#include "vminfo/SnapshotCatalogue.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

namespace {

// Ids 7 and 9 give "7 9"; an empty list gives an empty text.
std::string JoinIds(const std::vector<uint64_t>& ids) {
  std::string text;
  for (uint64_t id : ids) {
    if (!text.empty()) text += " ";
    text += std::to_string(id);
  }
  return text;
}

}  // namespace

int LocalVMInfo::MountSnap(MountCtx& ctx) {
  log_.Line("MountSnap afiles [%s] engine [%u]", JoinIds(ctx.archiveFileIds).c_str(), ctx.snapEngineId);
  return Guarded("MountSnap", [&] {
    if (Injected("MountSnap")) return 0;
    return DoMountSnap(ctx);
  });
}

int LocalVMInfo::DoMountSnap(MountCtx& ctx) {
  // Refused here because the code below takes the first volume with front(), which needs at least
  // one.
  if (ctx.archiveFileIds.empty()) return Fail("MountSnap", kSnapMetadata, "no archive files to mount");

  // The mount is built in a local and the context is left alone until all archive files are found
  // and scanned. If the second of three fails, nothing stays mounted and `ctx` is unchanged.
  SnapMount mount;
  for (uint64_t archiveFileId : ctx.archiveFileIds) {
    SnapshotEntry entry;
    std::string error;
    if (!FindSnapshot(archiveFileId, &entry, &error)) return Fail("MountSnap", kSnapMetadata, error);
    SnapVolume volume;
    volume.archiveFileId = archiveFileId;
    volume.jobId = entry.jobId;
    int code = 0;
    if (!ScanDatastore(entry.dir, &volume.listing, &code, &error)) {
      return Fail("MountSnap", code, "archive file " + std::to_string(archiveFileId) + ": " + error);
    }
    for (const ScanNote& note : volume.listing.notes) {
      // Warnings are written at level 1 with the operation lines, other notes at level 2.
      if (note.warning) {
        log_.Line("%s", note.text.c_str());
      } else {
        log_.Detail("%s", note.text.c_str());
      }
    }
    log_.Detail("Snapshot afile [%llu] jobId [%lld] dir [%s] machines [%zu]",
                static_cast<unsigned long long>(archiveFileId), static_cast<long long>(entry.jobId),
                volume.listing.dir.c_str(), volume.listing.vms.size());
    // The volume is moved from here on, so the log line that reads its listing has to come before.
    mount.volumes.push_back(std::move(volume));
  }
  mount.id = NextId("snap");

  // A context has room for one job and one archive file, so the first in the requested order
  // stands for the whole mount.
  ctx.snapJobId = mount.volumes.front().jobId;
  ctx.archiveFileId = mount.volumes.front().archiveFileId;
  // Cleared so that a context used for an earlier mount does not keep that mount's entries beside
  // the new ones.
  ctx.volSnaps.clear();
  ctx.svcBasicInfos.clear();
  for (const SnapVolume& volume : mount.volumes) {
    SVolSnap snap(VMInfoStructs::kByService);
    snap.sField01 = volume.listing.dir;
    snap.sField02 = std::to_string(volume.jobId);
    snap.nArchiveFileId = volume.archiveFileId;
    for (const VMDescription& vm : volume.listing.vms) {
      VMInfoStructs::SVMInfo info;
      info.sGUID = vm.guid;
      info.sName = vm.name;
      snap.vVMInfos.push_back(info);
      SVMBasicInfo basic(VMInfoStructs::kByService);
      basic.sField01 = vm.guid;
      basic.sField02 = vm.name;
      basic.sField03 = vm.vmxPath;
      snap.vBasicInfos.push_back(basic);
      // Each VM is recorded twice: under its own snapshot in volSnaps and in this flat list across
      // all snapshots.
      ctx.svcBasicInfos.push_back(basic);
    }
    ctx.volSnaps.push_back(snap);
  }
  ctx.snapFlagA = false;
  ctx.snapFlagB = false;
  // UnMountSnap finds the mount by this id, so the caller has to keep it unchanged in the context.
  ctx.svcMountId = mount.id;
  ctx.svcMountRoot = mount.volumes.front().listing.dir;
  ctx.svcMounted = true;
  ctx.svcReadOnly = true;
  ctx.svcMountTime = static_cast<int64_t>(std::time(nullptr));
  // Must stay last: the lines above still read `mount`, which is emptied by the move.
  snapMounts_.push_back(std::move(mount));
  return 1;
}

int LocalVMInfo::UnMountSnap(MountCtx& ctx) {
  log_.Line("UnMountSnap afile [%llu]", static_cast<unsigned long long>(ctx.archiveFileId));
  return Guarded("UnMountSnap", [&] {
    // An injected failure returns before anything is dropped, so the snapshot stays mounted.
    if (Injected("UnMountSnap")) return 0;
    for (auto it = snapMounts_.begin(); it != snapMounts_.end(); ++it) {
      // An empty id matches no mount, and the call then ends as for a snapshot that is already
      // unmounted.
      if (ctx.svcMountId.empty() || it->id != ctx.svcMountId) continue;
      // The VMs of an unmounted snapshot cannot stay reachable.
      for (auto vm = vmMounts_.begin(); vm != vmMounts_.end();) {
        if (vm->snapMountId == it->id) {
          log_.Line("UnMountSnap afile [%llu]: dropping VM mount [%s] left mounted",
                    static_cast<unsigned long long>(ctx.archiveFileId), vm->vm.guid.c_str());
          // erase returns the element after the removed one, so the iterator must not be advanced
          // again; doing so would skip a VM mount or run past the end.
          vm = vmMounts_.erase(vm);
        } else {
          ++vm;
        }
      }
      // Erased only after the VM loop, which compares against it->id. The iterator is invalid
      // afterwards, so the function returns without continuing the outer loop.
      snapMounts_.erase(it);
      ctx.svcMounted = false;
      return 1;
    }
    // An unknown id is a success, so unmounting twice returns 1 both times.
    log_.Detail("Snapshot [%s] is not mounted (already unmounted)", ctx.svcMountId.c_str());
    ctx.svcMounted = false;
    return 1;
  });
}

int LocalVMInfo::GetActiveDiskCount(MountCtx& ctx, unsigned long long archiveFileId, int& count) {
  // `count` is captured by reference, so the line shows its value at the time of logging: the
  // caller's own value on failure, the result on success.
  auto logCall = [&] {
    log_.Line("GetActiveDiskCount [%s] afile [%llu] count [%d]", ctx.vmGuid.c_str(), archiveFileId, count);
  };
  return Guarded("GetActiveDiskCount", [&] {
    int code = 0;
    if (InjectionFor("GetActiveDiskCount", &code)) {
      logCall();
      return Fail("GetActiveDiskCount", code, kInjectedReason);
    }
    bool mounted = false;
    bool seen = false;
    int found = 0;
    // All snapshot mounts of the object are searched by archive file id; the context supplies only
    // the VM GUID.
    for (const SnapMount& mount : snapMounts_) {
      for (const SnapVolume& volume : mount.volumes) {
        if (volume.archiveFileId != archiveFileId) continue;
        mounted = true;
        for (const VMDescription& vm : volume.listing.vms) {
          // The first matching VM wins. If the same GUID is listed with 2 disks and later with 3,
          // the count is 2.
          if (seen || !EqualsIgnoreCase(vm.guid, ctx.vmGuid)) continue;
          seen = true;
          found = static_cast<int>(vm.disks.size());
        }
      }
    }
    // An archive file that is not mounted is a failure, while a mounted one that does not list the
    // VM succeeds with a count of 0.
    if (!mounted) {
      logCall();
      return Fail("GetActiveDiskCount", kVolSnapInfo,
                  "archive file " + std::to_string(archiveFileId) + " is not mounted");
    }
    count = found;
    logCall();
    return 1;
  });
}

}  // namespace vminfo
