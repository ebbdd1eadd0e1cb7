// The file-collection reader's lifecycle and its request handling
// (OnSnapSrcPath).
#include "readers/DataReaderVSFileCollection.h"

#include <set>

#include "readers/RequestSteps.h"

DataReaderVSFileCollection::DataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : DataReaderVSDiskBase(pipelayer, stopEvent, jobId, "DM_FS\t", "nDATAREADERVSFS", "DataReaderVSFileCollection") {}

DataReaderVSFileCollection::~DataReaderVSFileCollection() { CloseAllDiskHandlesAtTeardown(); }

int DataReaderVSFileCollection::HandleSnapSrcPath(FSRSnapSrcPath* request) {
  const char* sourcePath = request && request->srcPath ? request->srcPath : "";
  KYlog(m_pLogDef, 1, "Received SnapSrcPath [%s] ", sourcePath);

  VirtualServer::SnapSrcPathOptions options;
  ProcessSnapSrcPathOptions(request ? request->options : nullptr, options);
  if (diskplan::IsAlternateNameMode(options)) m_bSkipVMGuidMatch = true;

  if (CheckForSnapPathProcessed(sourcePath)) {
    KYlog(m_pLogDef, 1, "Path:[%s] already processed", sourcePath);
    return 0;
  }
  // A third part is accepted and ignored: collections have no extents.
  requeststeps::RequestPath path;
  if (!requeststeps::ParseSourcePath(m_pLogDef, sourcePath, path)) return -1;
  KYlog(m_pLogDef, 1, "Parsed SnapSrcPath VM [%s] Disk [%s]", path.vmGuid.c_str(), path.diskPart.c_str());

  DataReaderVMCtx context;
  int status = requeststeps::PrepareVM(
      *this, m_pLogDef, path.vmGuid, options.diskFilters, context, [this] { CloseAllDiskHandles(); },
      [this](std::string& vmGuid) { return SendVMHeader(vmGuid); });
  if (status != 0) return status;
  Items items;
  status = GetFullMountInfo(path.vmGuid, context, items);
  if (status != 0) return status;
  diskplan::DiskPlan plan = diskplan::PlanDisks(
      options, items, [](DataReaderVSFileCollection_VMMountInfo const& item) { return item.BackupType == 2; });

  // The first request that needs a disk without a collection opens every
  // needed folder disk of the VM.
  CFileCollectionPtr namedHandle;
  if (path.diskPart.empty() || !GetDiskHandle(path.diskPart, namedHandle)) {
    status = OpenCollections(items, plan, context);
    if (status != 0) return status;
  }
  unsigned long long handled = 0;
  m_bStoppedBetweenNodes = false;
  status = SendCollections(path, items, plan, handled);
  if (status != 0) return status;
  if (handled == 0) {
    KYlog(m_pLogDef, 1, "No items sent for [%s] [%s]", path.vmGuid.c_str(), path.diskPart.c_str());
    return -1;
  }
  // Nor is a VM whose disk a stop cut complete.
  if (m_pArchive && !m_bStoppedBetweenNodes) m_pArchive->sendVMReadCompleted(path.vmGuid);
  return 0;
}

int DataReaderVSFileCollection::OpenCollections(Items& items, diskplan::DiskPlan const& plan,
                                                DataReaderVMCtx& context) {
  std::set<std::string> opened;
  for (DataReaderVSFileCollection_VMMountInfo& item : items) {
    if (item.BackupType != 2) continue;
    if (!opened.insert(item.Name).second) continue;  // named twice by the VM: one collection
    diskplan::PlannedDisk const* planned = plan.Find(item.Name);
    if (!planned) continue;  // not reached: every item of type 2 is planned
    if (planned->matched) {
      KYlog(m_pLogDef, 1, "%s: Disk [%s]: Already processed in a previous attempt of the job? [%s]", "OnSnapSrcPath",
            item.Name.c_str(), planned->needed ? "No" : "Yes");
    }
    if (!planned->needed) continue;
    CFileCollectionPtr handle;
    int status = OpenDiskHandle(context, item.Name, item.DiskType, handle);
    if (status != 0) return status;
  }
  return 0;
}

int DataReaderVSFileCollection::SendCollections(requeststeps::RequestPath const& path, Items& items,
                                                diskplan::DiskPlan const& plan, unsigned long long& handled) {
  // A VM may name one folder twice: its nodes are sent once, as one disk
  // (its collection is consumed by the first send).
  std::set<std::string> sent;
  for (DataReaderVSFileCollection_VMMountInfo& item : items) {
    if (!path.diskPart.empty() && path.diskPart != item.Name) continue;
    if (item.BackupType == 2 && !sent.insert(item.Name).second) {
      KYlog(m_pLogDef, 1, "Disk [%s] is named more than once by the VM: it is sent once", item.Name.c_str());
      ++handled;
      continue;
    }
    diskplan::PlannedDisk const* planned = item.BackupType == 2 ? plan.Find(item.Name) : nullptr;
    if (!planned) {  // another backup type: the extent reader's
      m_mapProcessedSnapPaths[path.source] = true;
      ++handled;
      continue;
    }
    if (planned->needed) {
      int status = SendCollection(path, item, *planned);
      if (status != 0) return status;
      // A disk cut by a stop is not done: asked again, it is sent again.
      if (!m_bStoppedBetweenNodes) m_mapProcessedSnapPaths[path.source] = true;
    }
    ++handled;
  }
  return 0;
}

int DataReaderVSFileCollection::SendCollection(requeststeps::RequestPath const& path,
                                               DataReaderVSFileCollection_VMMountInfo& item,
                                               diskplan::PlannedDisk const& planned) {
  CFileCollectionPtr handle;
  if (!GetDiskHandle(item.Name, handle)) {
    KYlog(m_pLogDef, 1, "No valid Disk Handle for Disk:[%s]", path.diskPart.c_str());
    return -1;
  }
  // A collection is consumed as it is sent and never rewound: it leaves
  // the map now, so a later request for this disk (a retry after a
  // failure, or the disk asked for again) opens it afresh and gets every
  // node, not just those a first pass left.
  m_mapDiskHandles.erase(item.Name);

  // A disk no entry names keeps its own name (the plan's rule): an empty
  // one would file its nodes under the VM's level, colliding with other
  // such disks.
  std::string vmGuid = path.vmGuid;
  item.Name = planned.reportedName;
  int status =
      SendDiskMetadata(vmGuid, item.Name, item.VolumeName, item.ProductType, item.DiskType, item.Size, handle.get());
  if (status != 0) return status;
  status = SendFiles(vmGuid, item.Name, false, 0, handle.get());
  if (status != 0) return status;
  // A stop is a success of the request, but the disk lacks the nodes after
  // it: no completed notice claims it whole.
  if (m_bStoppedBetweenNodes) {
    KYlog(m_pLogDef, 1, "Disk [%s] stopped between two nodes: not reported as completed", item.Name.c_str());
    return 0;
  }
  if (m_pArchive) m_pArchive->sendDiskReadCompleted(vmGuid, item.Name, item.ChangeId);
  return 0;
}
