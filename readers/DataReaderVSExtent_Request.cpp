// The steps of one extent request: parsing the path, mounting the VM, the
// header pass, the transfer pass and what a request that sent nothing
// returns. Both passes read the request's disk plan.
#include "readers/DataReaderVSExtent.h"
#include "readers/InstanceTypes.h"

bool DataReaderVSExtent::ParseSourcePath(char const* sourcePath, RequestPath& path) {
  if (!requeststeps::ParseSourcePath(m_pLogDef, sourcePath, path)) return false;
  KYlog(m_pLogDef, 1, "Parsed SnapSrcPath VM [%s] Disk [%s] Extent [%s] ", path.vmGuid.c_str(), path.diskPart.c_str(),
        path.extentPart.c_str());
  return true;
}

int DataReaderVSExtent::PrepareVM(RequestPath const& path, VirtualServer::SnapSrcPathOptions const& options,
                                  DataReaderVMCtx& context) {
  // The shared routine is given this reader's own two steps: closing the disks of the VM mounted
  // before, which must happen before another is mounted, and sending the VM header. The filters
  // come from the request's options.
  return requeststeps::PrepareVM(
      *this, m_pLogDef, path.vmGuid, options.diskFilters, context, [this] { CloseAllDiskHandles(); },
      [this](std::string& vmGuid) { return SendVMHeader(vmGuid); });
}

int DataReaderVSExtent::GetMountInfo(RequestPath& path, DataReaderVMCtx& context, Items& items) {
  // Mount types 1 and 3 are file-level, with volumes as items; any other value is taken as a full
  // mount.
  int mountType = static_cast<int>(m_eMountType);
  return (mountType == 1 || mountType == 3) ? GetFileMountInfo(path.vmGuid, context, items)
                                            : GetFullMountInfo(path.vmGuid, context, items);
}

int DataReaderVSExtent::SendDiskHeaders(RequestPath& path, Items& items, diskplan::DiskPlan const& plan,
                                        DataReaderVMCtx& context) {
  // The disk the path names is not used as a filter. With disks A, B and C needed, a request for A
  // opens all three, and a later request for C finds its handle and skips this pass.
  for (DataReaderVSExent_VMMountInfo& item : items) {
    if (item.BackupType != 1) continue;
    KYlog(m_pLogDef, 1, "Send Disk Header for:[%s] and Path:[%s]", path.diskPart.c_str(), item.Name.c_str());
    diskplan::PlannedDisk const* planned = plan.Find(item.Name);
    if (!planned) continue;  // not reached: every item of type 1 is planned
    if (planned->matched) {
      KYlog(m_pLogDef, 1, "%s: Disk [%s]: Already processed in a previous attempt of the job? [%s], Using CBT id [%s]",
            "OnSnapSrcPath", item.Name.c_str(), planned->needed ? "No" : "Yes",
            planned->cbtId.empty() ? "N/A" : planned->cbtId.c_str());
    }
    if (!planned->needed) continue;
    DataReaderVSExtent_Disk* disk = nullptr;
    // The handle is filed under item.Name, by which later requests look it up, while the stream is
    // told the plan's reported name. The two can differ, so they must not be exchanged.
    int status = OpenDiskHandle(context, item.Path, item.Name, item.ProductType, item.DiskType, planned->cbtId, disk);
    if (status != 0) return status;
    std::string name = planned->reportedName;
    status = SendDiskHeader(path.vmGuid, name, item.VolumeName, item.ProductType, item.DiskType, item.Size, *disk);
    // Disks opened before the failure stay in the map and are closed by CloseAllDiskHandles.
    if (status != 0) return status;
  }
  return 0;
}

int DataReaderVSExtent::SendItems(RequestPath& path, Items& items, diskplan::DiskPlan const& plan,
                                  DataReaderVMCtx& context, unsigned long long& handled) {
  for (DataReaderVSExent_VMMountInfo& item : items) {
    // An empty disk part selects every item; otherwise the name must match exactly, case included.
    if (!path.diskPart.empty() && path.diskPart != item.Name) continue;

    if (item.BackupType == 0) {
      // Skipped without being counted, so a request that selects nothing but configuration files
      // in this mode ends in NothingHandled.
      if (plan.alternate()) continue;
      int status = SendConfigFile(path.vmGuid, item.Name, item.VolumeName, item.ProductType, item.DiskType, item.Size,
                                  item.Path);
      if (status != 0) return status;
      // Set as soon as one item has gone out. If a later item fails, the caller of
      // HandleSnapSrcPath withdraws the mark.
      m_mapProcessedSnapPaths[path.source] = true;
      ++handled;
      continue;
    }

    diskplan::PlannedDisk const* planned = plan.Find(item.Name);
    if (!planned) continue;  // not reached: every item but a configuration file is planned
    if (planned->matched) {
      KYlog(m_pLogDef, 1, "%s: Disk [%s]: Starting Reading from Extent [0x%llx], Skip Unchanged Extents? [%s]",
            "OnSnapSrcPath", item.Name.c_str(), planned->startExtent, planned->SkipUnchanged() ? "Yes" : "No");
    }
    if (!planned->needed) {
      // Counted although nothing is sent: a disk the options mark as done is a good outcome and
      // must not end in NothingHandled. The path gets no processed mark from it.
      ++handled;
      continue;
    }
    if (!GetDiskHandle(item.Name)) {
      KYlog(m_pLogDef, 1, "No valid Disk Handle for Disk:[%s]", path.diskPart.c_str());
      return -1;
    }
    // With an extent named, this pass just confirms that the disk has a handle and counts it;
    // SendRequestedExtent sends the data afterwards.
    if (path.extentPart.empty()) {
      int status = SendWholeDisk(path, item, *planned, context);
      if (status != 0) return status;
    }
    m_mapProcessedSnapPaths[path.source] = true;
    ++handled;
  }
  return 0;
}

int DataReaderVSExtent::SendWholeDisk(RequestPath& path, DataReaderVSExent_VMMountInfo& item,
                                      diskplan::PlannedDisk const& planned, DataReaderVMCtx& context) {
  // The handle may have been opened by an earlier request, against the
  // change id that request named.
  DataReaderVSExtent_Disk* disk = nullptr;
  // May replace the handle and its context, so `disk` is taken from this call and not from an
  // earlier lookup.
  int status = UseChangeId(context, item, planned.cbtId, disk);
  if (status != 0) return status;
  std::string name = planned.reportedName;
  status = SendDiskMetadata(path.vmGuid, name, item.VolumeName, item.ProductType, item.DiskType, item.Size, *disk);
  if (status != 0) return status;
  status = SendEntireDiskExtents(path.vmGuid, name, planned.SkipUnchanged(), planned.startExtent, *disk);
  if (status != 0) return status;
  // Sent after the last extent, so the notice stands for a disk sent in full. It carries the
  // change id the service gave for this mount, not planned.cbtId, against which the disk was read.
  return SendDiskCompleted(path.vmGuid, name, item.ChangeId);
}

int DataReaderVSExtent::NothingHandled(RequestPath const& path, DataReaderVMCtx& context) {
  // Sending nothing is acceptable for instance type 102 with no disk named; elsewhere it means
  // that the path matched no item.
  if (static_cast<int>(getVSInstanceType()) != instancetypes::kInstancePerJobFolder || !path.diskPart.empty()) {
    KYlog(m_pLogDef, 1, "No items sent for [%s] [%s]", path.vmGuid.c_str(), path.diskPart.c_str());
    return -1;
  }
  int count = 0;
  // The first archive file stands for the volume in the question; 0 is asked when none is
  // recorded.
  unsigned long long archiveFileId = m_vecAFileIDs.empty() ? 0 : m_vecAFileIDs.front().archiveFileId;
  // A question the service could not answer is no answer of "none".
  if (!m_pVMInfo || m_pVMInfo->GetActiveDiskCount(context, archiveFileId, count) == 0) {
    if (m_pVMInfo) CheckVMInfoError(m_pVMInfo, context);
    KYlog(m_pLogDef, 1,
          "Failed to get the active disk count for VM Guid[%s] on volume represented by archive FileId[%d]",
          path.vmGuid.c_str(), static_cast<int>(archiveFileId));
    return -1;
  }
  // A count of 2 with nothing sent means that active disks were missed, so the request fails. A
  // count of 0 returns success, and the caller goes on to the VM completed notice.
  if (count != 0) {
    KYlog(m_pLogDef, 1, "No items sent for [%s] [%s]", path.vmGuid.c_str(), path.diskPart.c_str());
    return -1;
  }
  KYlog(m_pLogDef, 1, "No active disk(s) found for VM Guid[%s] on volume represented by archive FileId[%d]",
        path.vmGuid.c_str(), static_cast<int>(archiveFileId));
  return 0;
}

int DataReaderVSExtent::SendRequestedExtent(RequestPath& path, diskplan::DiskPlan const& plan) {
  // The extent is read only through the handle of the disk the path names;
  // a disk the options mark processed has none, and nothing is read.
  DataReaderVSExtent_Disk* disk = GetDiskHandle(path.diskPart);
  // The plan is needed for the reported name, under which the extent must go out to match the disk
  // header sent earlier.
  diskplan::PlannedDisk const* planned = plan.Find(path.diskPart);
  if (!disk || !planned) {
    KYlog(m_pLogDef, 1, "No valid Disk Handle for Disk:[%s]", path.diskPart.c_str());
    return -1;
  }
  // A single extent goes out without disk metadata and without a disk or VM completed notice;
  // those belong to requests without an extent part.
  int status = SendSpecificDiskExtent(path.vmGuid, planned->reportedName, path.extentPart, *disk);
  if (status != 0) return status;
  m_mapProcessedSnapPaths[path.source] = true;
  return 0;
}
