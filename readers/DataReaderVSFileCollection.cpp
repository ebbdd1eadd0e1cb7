// The file-collection reader's lifecycle and its request handling
// (OnSnapSrcPath).
#include "readers/DataReaderVSFileCollection.h"

#include "interfaces/CZuString.h"
#include "readers/ArchiveWriterSetup.h"
#include "readers/RequestSteps.h"

DataReaderVSFileCollection::DataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : DataReaderVSBase(pipelayer, stopEvent, jobId) {
  InitKYLog("DM_FS\t", "nDATAREADERVSFS", jobId);
}

DataReaderVSFileCollection::~DataReaderVSFileCollection() {
  DataReaderVSFileCollection::Close(1);
  if (m_pArchive) {
    m_pArchive->close(true);
    delete m_pArchive;
    m_pArchive = nullptr;
  }
  KYlog(m_pLogDef, 1, "DataReaderVSFileCollection deleted successfully.");
}

int DataReaderVSFileCollection::Initialize() {
  int status = DataReaderVSBase::Initialize();
  if (status != 0) return status;
  writersetup::InitCounters(m_diskReadSpeed, m_pipelineWriteSpeed);
  return writersetup::CreateAndAttach(m_pLogDef, m_pPipelayer, &m_vsSim, m_sRealmServerHostName, m_sShortClientName,
                                      &m_pArchive);
}

int DataReaderVSFileCollection::OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) {
  if (!m_pArchive) return -1;
  writersetup::SetArchiveIdentity(m_pArchive, init, open);
  return DataReaderVSBase::OpenArchiveFile(init, open);
}

int DataReaderVSFileCollection::Close(int /*releaseService*/) {
  CloseAllDiskHandles();
  return DataReaderVSBase::Close(1);
}

int DataReaderVSFileCollection::ProcessSnapSrcPathOptions(char const* xml,
                                                          VirtualServer::SnapSrcPathOptions& options) {
  return requeststeps::DecodeOptions(m_pLogDef, xml, options);
}

bool DataReaderVSFileCollection::CheckForSnapPathProcessed(char const* path) {
  return requeststeps::IsProcessed(m_mapProcessedSnapPaths, path);
}

std::vector<VirtualServer::SnapSrcPathDiskInfo>::iterator DataReaderVSFileCollection::GetDiskRestoreOptions(
    std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate) {
  return requeststeps::FindDiskOptions(name, options, alternate);
}

DataReaderVSFileCollection::DiskDecision DataReaderVSFileCollection::DecideDisk(
    std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate) {
  DiskDecision decision;
  auto entry = GetDiskRestoreOptions(name, options, alternate);
  if (entry != options.diskInfoList.end()) {
    decision.found = true;
    decision.needed = entry->processed == 0;
    decision.reportedName = entry->diskName;
  }
  return decision;
}

int DataReaderVSFileCollection::OnSnapSrcPath(FSRSnapSrcPath* request) {
  const char* sourcePath = request && request->srcPath ? request->srcPath : "";
  int status = HandleSnapSrcPath(request);
  // A request that failed part way must be asked again in full: a processed
  // mark left by its earlier items would make the retry report success for
  // nodes that never reached the pipeline. (A path marked before this call
  // returns 0 at once, so a failed one was marked by this call.)
  if (status != 0 && CheckForSnapPathProcessed(sourcePath)) {
    KYlog(m_pLogDef, 1, "Path:[%s] failed; it is not marked processed", sourcePath);
    m_mapProcessedSnapPaths.erase(sourcePath);
  }
  return status;
}

int DataReaderVSFileCollection::HandleSnapSrcPath(FSRSnapSrcPath* request) {
  const char* sourcePath = request && request->srcPath ? request->srcPath : "";
  KYlog(m_pLogDef, 1, "Received SnapSrcPath [%s] ", sourcePath);

  VirtualServer::SnapSrcPathOptions options;
  ProcessSnapSrcPathOptions(request ? request->options : nullptr, options);

  bool alternate = !options.diskInfoList.empty() && !options.diskInfoList.front().snapDiskName.empty();
  if (alternate) m_bSkipVMGuidMatch = true;

  if (CheckForSnapPathProcessed(sourcePath)) {
    KYlog(m_pLogDef, 1, "Path:[%s] already processed", sourcePath);
    return 0;
  }

  // Empty parts from doubled or leading backslashes are dropped, so
  // "\\guid\\disk" and "guid\disk" name the same item.
  std::vector<std::string> parts = CZuString::Tokenize(sourcePath, '\\');
  if (parts.empty() || parts.size() > 3) {
    KYlog(m_pLogDef, 1, "Error parsing the VM Guid from the snap source path [%s]", sourcePath);
    return -1;
  }
  std::string vmGuid = parts[0];
  std::string diskPart = parts.size() > 1 ? parts[1] : std::string();
  KYlog(m_pLogDef, 1, "Parsed SnapSrcPath VM [%s] Disk [%s]", vmGuid.c_str(), diskPart.c_str());

  DataReaderVMCtx context;
  if (!GetVMMountContext(vmGuid, context)) {
    KYlog(m_pLogDef, 1, "Mounting VM [%s] ", vmGuid.c_str());
    CloseAllDiskHandles();
    int status = MountVM(vmGuid, context, options.diskFilters);
    if (status != 0) return status;
    status = SendVMHeader(vmGuid);
    if (status != 0) return status;
  }

  std::vector<DataReaderVSFileCollection_VMMountInfo> items;
  int status = GetFullMountInfo(vmGuid, context, items);
  if (status != 0) return status;

  // Open pass: the first request that needs a disk without a collection
  // opens every needed folder disk of the VM.
  CFileCollectionPtr namedHandle;
  if (diskPart.empty() || !GetDiskHandle(diskPart, namedHandle)) {
    for (DataReaderVSFileCollection_VMMountInfo& item : items) {
      if (item.BackupType != 2) continue;
      DiskDecision decision = DecideDisk(item.Name, options, alternate);
      if (decision.found) {
        KYlog(m_pLogDef, 1, "%s: Disk [%s]: Already processed in a previous attempt of the job? [%s]",
              "OnSnapSrcPath", item.Name.c_str(), decision.needed ? "No" : "Yes");
      }
      if (!decision.needed) continue;
      CFileCollectionPtr handle;
      status = OpenDiskHandle(context, item.Name, item.DiskType, handle);
      if (status != 0) return status;
    }
  }

  // Send pass.
  unsigned long long handled = 0;
  for (DataReaderVSFileCollection_VMMountInfo& item : items) {
    if (!diskPart.empty() && diskPart != item.Name) continue;
    if (item.BackupType != 2) {
      m_mapProcessedSnapPaths[sourcePath] = true;
      ++handled;
      continue;
    }
    DiskDecision decision = DecideDisk(item.Name, options, alternate);
    if (!decision.needed) {
      ++handled;
      continue;
    }
    CFileCollectionPtr handle;
    if (!GetDiskHandle(item.Name, handle)) {
      KYlog(m_pLogDef, 1, "No valid Disk Handle for Disk:[%s]", diskPart.c_str());
      return -1;
    }
    // A collection is consumed as it is sent and never rewound: it leaves
    // the map now, so a later request for this disk (a retry after a
    // failure, or the disk asked for again) opens it afresh and gets every
    // node, not just those a first pass left.
    std::string ownName = item.Name;
    m_mapDiskHandles.erase(ownName);

    // A disk no entry names keeps its own name: an empty one would file
    // its nodes under the VM's level, colliding with other such disks.
    item.Name = decision.StreamName(ownName, alternate);
    status = SendDiskMetadata(vmGuid, item.Name, item.VolumeName, item.ProductType, item.DiskType, item.Size,
                              handle.get());
    if (status != 0) return status;
    status = SendFiles(vmGuid, item.Name, false, 0, handle.get());
    if (status != 0) return status;
    if (m_pArchive) m_pArchive->sendDiskReadCompleted(vmGuid, item.Name, item.ChangeId);
    m_mapProcessedSnapPaths[sourcePath] = true;
    ++handled;
  }

  if (handled == 0) {
    KYlog(m_pLogDef, 1, "No items sent for [%s] [%s]", vmGuid.c_str(), diskPart.c_str());
    return -1;
  }
  if (m_pArchive) m_pArchive->sendVMReadCompleted(vmGuid);
  return 0;
}
