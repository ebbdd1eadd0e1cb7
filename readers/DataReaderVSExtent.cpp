// The extent reader's lifecycle and its request handling (OnSnapSrcPath).
#include "readers/DataReaderVSExtent.h"

#include <strings.h>

#include "interfaces/CZuString.h"
#include "readers/ArchiveWriterSetup.h"
#include "readers/InstanceTypes.h"

DataReaderVSExtent::DataReaderVSExtent(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : DataReaderVSBase(pipelayer, stopEvent, jobId) {
  InitKYLog("DM_VSEXT\t", "nDATAREADERVSEXT", jobId);
}

DataReaderVSExtent::~DataReaderVSExtent() {
  CloseAllDiskHandles();  // the base's destructor closes and tears down
  if (m_pArchive) {
    m_pArchive->close(true);
    delete m_pArchive;
    m_pArchive = nullptr;
  }
  KYlog(m_pLogDef, 1, "DataReaderVSExtent deleted successfully.");
}

int DataReaderVSExtent::Initialize() {
  int status = DataReaderVSBase::Initialize();
  if (status != 0) return status;
  writersetup::InitCounters(m_diskReadSpeed, m_pipelineWriteSpeed);
  return writersetup::CreateAndAttach(m_pLogDef, m_pPipelayer, &m_vsSim, m_sRealmServerHostName, m_sShortClientName,
                                      &m_pArchive);
}

int DataReaderVSExtent::OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) {
  if (!m_pArchive) return -1;
  writersetup::SetArchiveIdentity(m_pArchive, init, open);
  return DataReaderVSBase::OpenArchiveFile(init, open);
}

int DataReaderVSExtent::PreOpenArchiveFile(char* list) { return DataReaderVSBase::PreOpenArchiveFile(list); }

int DataReaderVSExtent::Close(int /*releaseService*/) {
  CloseAllDiskHandles();
  return DataReaderVSBase::Close(1);
}

int DataReaderVSExtent::ProcessSnapSrcPathOptions(char const* xml, VirtualServer::SnapSrcPathOptions& options) {
  if (!xml || !*xml) return 0;
  if (!options.Decode(xml)) {
    KYlog(m_pLogDef, 1,
          "failed to decode VirtualServer::SnapSrcPathOptions. Incremental replication is not possible in this job. "
          "XML string [%s]",
          xml);
  }
  return 0;
}

bool DataReaderVSExtent::CheckForSnapPathProcessed(char const* path) {
  auto it = m_mapProcessedSnapPaths.find(path ? path : "");
  return it != m_mapProcessedSnapPaths.end() && it->second;
}

std::vector<VirtualServer::SnapSrcPathDiskInfo>::iterator DataReaderVSExtent::GetDiskRestoreOptions(
    std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate) {
  auto& list = options.diskInfoList;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const std::string& key = alternate ? it->snapDiskName : it->diskName;
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return it;
  }
  return list.end();
}


int DataReaderVSExtent::OnSnapSrcPath(FSRSnapSrcPath* request) {
  const char* sourcePath = request && request->srcPath ? request->srcPath : "";
  int status = HandleSnapSrcPath(request);
  // A request that failed part way must be asked again in full: a processed
  // mark left by its earlier items would make the retry report success for
  // data that never reached the pipeline. (A path marked before this call
  // returns 0 at once, so a failed one was marked by this call.)
  if (status != 0 && CheckForSnapPathProcessed(sourcePath)) {
    KYlog(m_pLogDef, 1, "Path:[%s] failed; it is not marked processed", sourcePath);
    m_mapProcessedSnapPaths.erase(sourcePath);
  }
  return status;
}

int DataReaderVSExtent::HandleSnapSrcPath(FSRSnapSrcPath* request) {
  VirtualServerInstanceType instanceType = getVSInstanceType();
  const char* sourcePath = request && request->srcPath ? request->srcPath : "";
  KYlog(m_pLogDef, 1, "Received SnapSrcPath [%s] ", sourcePath);

  VirtualServer::SnapSrcPathOptions options;
  ProcessSnapSrcPathOptions(request ? request->options : nullptr, options);
  m_bIncrementalReplication = options.incrementalReplication != 0;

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
  std::string extentPart = parts.size() > 2 ? parts[2] : std::string();
  KYlog(m_pLogDef, 1, "Parsed SnapSrcPath VM [%s] Disk [%s] Extent [%s] ", vmGuid.c_str(), diskPart.c_str(),
        extentPart.c_str());

  DataReaderVMCtx context;
  if (!GetVMMountContext(vmGuid, context)) {
    KYlog(m_pLogDef, 1, "Mounting VM [%s] ", vmGuid.c_str());
    CloseAllDiskHandles();
    int status = MountVM(vmGuid, context, options.diskFilters);
    if (status != 0) return status;
    status = SendVMHeader(vmGuid);
    if (status != 0) return status;
  }

  std::vector<DataReaderVSExent_VMMountInfo> items;
  int mountType = static_cast<int>(m_eMountType);
  int status = (mountType == 1 || mountType == 3) ? GetFileMountInfo(vmGuid, context, items)
                                                  : GetFullMountInfo(vmGuid, context, items);
  if (status != 0) return status;

  // Header pass: the first request that needs a disk without a handle opens
  // and announces every needed disk of the VM.
  CArchiveVirtualDiskFile* namedHandle = nullptr;
  if (diskPart.empty() || !GetDiskHandle(diskPart, namedHandle)) {
    for (DataReaderVSExent_VMMountInfo& item : items) {
      if (item.BackupType != 1) continue;
      KYlog(m_pLogDef, 1, "Send Disk Header for:[%s] and Path:[%s]", diskPart.c_str(), item.Name.c_str());
      bool needed = true;
      std::string cbtId;
      std::string reportedName;
      auto entry = GetDiskRestoreOptions(item.Name, options, alternate);
      if (entry != options.diskInfoList.end()) {
        needed = entry->processed == 0;
        cbtId = entry->cbtId;
        reportedName = entry->diskName;
        KYlog(m_pLogDef, 1, "%s: Disk [%s]: Already processed in a previous attempt of the job? [%s], Using CBT id [%s]",
              "OnSnapSrcPath", item.Name.c_str(), needed ? "No" : "Yes", cbtId.empty() ? "N/A" : cbtId.c_str());
      }
      if (!needed) continue;
      CArchiveVirtualDiskFile* handle = nullptr;
      status = OpenDiskHandle(context, item.Path, item.Name, item.ProductType, item.DiskType, cbtId, handle);
      if (status != 0) return status;
      // A disk no entry names keeps its own name: an empty one would file
      // its extents under the VM's level, colliding with other such disks.
      std::string& name = alternate && !reportedName.empty() ? reportedName : item.Name;
      status = SendDiskHeader(vmGuid, name, item.VolumeName, item.ProductType, item.DiskType, item.Size, handle);
      if (status != 0) return status;
    }
  }

  // Transfer pass.
  unsigned long long handled = 0;
  for (DataReaderVSExent_VMMountInfo& item : items) {
    if (!diskPart.empty() && diskPart != item.Name) continue;

    if (item.BackupType == 0) {
      if (alternate) continue;
      status = SendConfigFile(vmGuid, item.Name, item.VolumeName, item.ProductType, item.DiskType, item.Size, item.Path);
      if (status != 0) return status;
      m_mapProcessedSnapPaths[sourcePath] = true;
      ++handled;
      continue;
    }

    bool needed = true;
    unsigned long long startExtent = 0;
    bool skipUnchanged = false;
    std::string reportedName;
    auto entry = GetDiskRestoreOptions(item.Name, options, alternate);
    if (entry != options.diskInfoList.end()) {
      needed = entry->processed == 0;
      startExtent = static_cast<unsigned long long>(entry->startExtent);
      reportedName = entry->diskName;
      skipUnchanged = !entry->cbtId.empty();
      KYlog(m_pLogDef, 1, "%s: Disk [%s]: Starting Reading from Extent [0x%llx], Skip Unchanged Extents? [%s]",
            "OnSnapSrcPath", item.Name.c_str(), startExtent, skipUnchanged ? "Yes" : "No");
    }
    if (!needed) {
      ++handled;
      continue;
    }

    CArchiveVirtualDiskFile* handle = nullptr;
    if (!GetDiskHandle(item.Name, handle)) {
      KYlog(m_pLogDef, 1, "No valid Disk Handle for Disk:[%s]", diskPart.c_str());
      return -1;
    }
    if (extentPart.empty()) {
      if (alternate && !reportedName.empty()) item.Name = reportedName;
      status = SendDiskMetadata(vmGuid, item.Name, item.VolumeName, item.ProductType, item.DiskType, item.Size, handle);
      if (status != 0) return status;
      status = SendEntireDiskExtents(vmGuid, item.Name, skipUnchanged, startExtent, handle);
      if (status != 0) return status;
      if (m_pArchive) m_pArchive->sendDiskReadCompleted(vmGuid, item.Name, item.ChangeId);
    }
    m_mapProcessedSnapPaths[sourcePath] = true;
    ++handled;
  }

  if (handled == 0) {
    if (static_cast<int>(instanceType) == instancetypes::kInstancePerJobFolder && diskPart.empty()) {
      int count = 0;
      unsigned long long archiveFileId = m_vecAFileIDs.empty() ? 0 : m_vecAFileIDs.front().archiveFileId;
      if (m_pVMInfo) m_pVMInfo->GetActiveDiskCount(context, archiveFileId, count);
      if (count != 0) {
        KYlog(m_pLogDef, 1, "No items sent for [%s] [%s]", vmGuid.c_str(), diskPart.c_str());
        return -1;
      }
      KYlog(m_pLogDef, 1, "No active disk(s) found for VM Guid[%s] on volume represented by archive FileId[%d]",
            vmGuid.c_str(), static_cast<int>(archiveFileId));
    } else {
      KYlog(m_pLogDef, 1, "No items sent for [%s] [%s]", vmGuid.c_str(), diskPart.c_str());
      return -1;
    }
  }

  if (!extentPart.empty()) {
    // The extent is read only through the handle of the disk the path names;
    // a disk the options mark processed has none, and nothing is read.
    CArchiveVirtualDiskFile* handle = nullptr;
    if (!GetDiskHandle(diskPart, handle)) {
      KYlog(m_pLogDef, 1, "No valid Disk Handle for Disk:[%s]", diskPart.c_str());
      return -1;
    }
    status = SendSpecificDiskExtent(vmGuid, diskPart, extentPart, handle);
    if (status != 0) return status;
    m_mapProcessedSnapPaths[sourcePath] = true;
    return 0;
  }
  if (m_pArchive) m_pArchive->sendVMReadCompleted(vmGuid);
  return 0;
}
