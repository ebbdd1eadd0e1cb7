// The per-VM mounts: each VM a request names is mounted once through the
// service and kept in m_mapMountedVMs until the teardown of Close unmounts
// them all. Also the VM's temporary folder names and its client information
// from the snapshot's backup description (indexing version 2).
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsIndexClient.h"
#include "interfaces/vsXMLFile.h"
#include "platform/util/PathNames.h"
#include "readers/DataReaderVSBase.h"
#include "readers/InstanceTypes.h"

namespace fs = std::filesystem;

namespace {

// The VM key becomes part of folder names in the job results directory that
// the destructor removes with everything in them, so it must name nothing
// outside that directory: no path separator and no ".." component.
bool IsSafeVMKey(std::string const& key) {
  // With both separators excluded the key is a single path component, so comparing the whole key
  // with ".." is enough: "a/.." is refused by the first test, while "..a" is an ordinary name and
  // passes.
  if (key.find('/') != std::string::npos || key.find('\\') != std::string::npos) return false;
  return key != "..";
}

using platform::JoinPath;

}  // namespace

// Copies the stored context, so changes the caller makes to `out` do not reach the map. When the
// VM is not mounted `out` stays untouched.
bool DataReaderVSBase::GetVMMountContext(std::string const& vmKey, DataReaderVMCtx& out) {
  auto it = m_mapMountedVMs.find(vmKey);
  if (it == m_mapMountedVMs.end()) return false;
  out = it->second;
  return true;
}

// Readies the remote cache folder and the metadata files that the service's mount needs. The
// caller must have set context.vmGuid and context.jobResultsFolder, since GetVMClientInfo finds
// the description and the VM's entry through them.
bool DataReaderVSBase::PrepareIndexingV2Mount(std::string const& vmKey, MountCtx& context) {
  static const char kName[] = "DataReaderVSBase::MountVM";
  context.remoteCacheDir = CreateTempMountPointDirectoryForRemoteCache(vmKey);
  context.indexingV2 = true;
  if (IsVVOLEngine(m_nSnapEngineId) || IsVMCentricSnapEngine(m_nSnapEngineId)) {
    context.vmInfo.nBackupJobIdLow = static_cast<int32_t>(m_nBackupJobId);
  }
  vsIndexClient indexClient(&m_JobMgr, &m_AppMgr, m_sShortClientName);
  // This has to come before the download, which passes on the client number and text it fills in.
  if (!GetVMClientInfo(context)) {
    KYlog(m_pLogDef, 1, "%s: Failed to get VM Client Info from backup file", kName);
    return false;
  }
  if (!indexClient.DownloadVMMetadataFiles(context.vmGuid, context.remoteCacheDir, context.vmClientInfoNumber,
                                           context.vmClientInfoText)) {
    KYlog(m_pLogDef, 1, "%s: Failed to download the file from location:[%s]", kName, context.remoteCacheDir.c_str());
    return false;
  }
  return true;
}

// Builds a context from the snapshot mount and the request, lets the service mount the VM, and
// stores the result under `vmKey`. Returns 0 with `out` filled, or -1. MountSnap must have
// succeeded before.
int DataReaderVSBase::MountVM(std::string const& vmKey, DataReaderVMCtx& out,
                              std::vector<std::string> const& diskNames) {
  static const char kName[] = "DataReaderVSBase::MountVM";
  KYlog(m_pLogDef, 1, "%s: MountVM Start >>", kName);

  // Checked before anything else, because the folder names below are built from the key and
  // recorded for removal.
  if (!IsSafeVMKey(vmKey)) {
    KYlog(m_pLogDef, 1,
          "%s: VM key [%s] refused: it holds a path separator or a '..' component and would name a folder outside "
          "the job results directory",
          kName, vmKey.c_str());
    return -1;
  }

  // A repeated request gets the context of the first mount; its own `diskNames` are not looked at,
  // so the filters of the first request stay in force.
  auto mounted = m_mapMountedVMs.find(vmKey);
  if (mounted != m_mapMountedVMs.end()) {
    KYlog(m_pLogDef, 1, "%s: VM [%s] Already Mounted", kName, vmKey.c_str());
    out = mounted->second;
    return 0;
  }

  MountCtx context;
  context.mountOption2 = true;
  // Both values come from MountSnap, so the VM mount uses the folder into which the snapshot's
  // description was downloaded.
  context.snapJobId = m_nSnapJobId;
  context.jobResultsFolder = m_sSnapJobResultsDir;
  FillHostCredentials(context.hostCredentials);
  context.mountOption1 = false;
  context.snapEngineId = m_nSnapEngineId;
  GetDiskFiltersForRestore(context.diskFilters, diskNames);

  if (m_vecSnapMountCtx.empty()) {
    KYlog(m_pLogDef, 1, "%s: SnapMountCtx is empty. Mounting of Hardware snapshot may have failed.", kName);
    return -1;
  }

  MountCtx const& snap = m_vecSnapMountCtx.front();
  const int instanceType = static_cast<int>(m_eVSInstanceType);
  // Each snapshot flag is handed on only for the instance types it is tested for here; for others
  // the field keeps its default.
  if (instancetypes::IsEsxOrVirtualCenter(instanceType)) context.snapFlagB = snap.snapFlagB;
  if (instanceType == instancetypes::kInstancePerJobFolder) context.snapFlagA = snap.snapFlagA;
  context.isVMMount = true;
  context.realmId = static_cast<uint32_t>(m_OpenParams.realmId);
  context.jobId = snap.jobId;
  context.clientId = snap.clientId;
  context.proxyClientId = snap.clientId;
  context.appId = static_cast<uint32_t>(m_InitParams.appId);

  const int mountType = static_cast<int>(m_eMountType);
  // Mount types 1 and 3 give kind 1, for which the file mount information is queried after the
  // mount. Other types give kind 0 and need the snapshot mount path instead.
  if (mountType == 1 || mountType == 3) {
    context.mountKind = 1;
  } else {
    context.mountKind = 0;
    context.useSnapMountPath = true;
    context.snapMountPath = getSnapMountPath();
  }

  context.incrementalReplication = m_bIncrementalReplication;
  context.tempMountPoint = CreateTempMountPointDirectory(vmKey);
  // Set before PrepareIndexingV2Mount, which matches and downloads by this GUID.
  context.vmGuid = vmKey;

  if (m_AppMgr.isUseIndexingV2Enabled() && !PrepareIndexingV2Mount(vmKey, context)) return -1;

  KYlog(m_pLogDef, 1, "%s: Mounting VM [%s] on [%s] for realm id:[%d]", kName, vmKey.c_str(), m_sESXName.c_str(),
        static_cast<int>(context.realmId));

  // As with the snapshot mount, 0 from the service means failure, and a missing service is treated
  // the same way.
  if (!m_pVMInfo || m_pVMInfo->MountVM(context) == 0) {
    KYlog(m_pLogDef, 1, "%s: MountVM failed. Hard failure.", kName);
    CheckVMInfoError(m_pVMInfo, context);
    return -1;
  }

  KYlog(m_pLogDef, 1, "%s: Mounted VM [%s] as [%s][%s]", kName, vmKey.c_str(), context.vmName.c_str(),
        context.vmMountPath.c_str());
  m_mapVMMountPaths[vmKey] = context.vmMountPath;
  // Assigns only the MountCtx part of `out`; the members DataReaderVMCtx adds, such as
  // fileMountInfo, keep what the caller had in them.
  static_cast<MountCtx&>(out) = context;

  if (context.mountKind == 1) {
    // The service appends to the list it is given.
    out.fileMountInfo.clear();
    if (m_pVMInfo->GetFileMountInfo(out, out.fileMountInfo) == 0) return -1;
  }

  // Stored last, so that a later request for this VM also gets the file mount information.
  m_mapMountedVMs[vmKey] = out;
  return 0;
}

// Makes one enabled filter per disk name, so two names give two filters. An empty list of names
// leaves `filters` as it was, and the result is true either way.
bool DataReaderVSBase::GetDiskFiltersForRestore(std::vector<SDiskFilter>& filters,
                                                std::vector<std::string> const& diskNames) {
  if (diskNames.empty()) return true;
  filters.clear();
  for (std::string const& name : diskNames) {
    SDiskFilter filter;
    filter.filterType = 7;
    filter.diskName = name;
    filter.enabled = true;
    filters.push_back(filter);
  }
  return true;
}

// Reads the description DownloadSnapXMLFromIndex fetched and copies the VM's client information
// into `ctx`. False means the file is absent or did not load. True does not promise a match:
// without one the client fields of `ctx` stay unchanged.
bool DataReaderVSBase::GetVMClientInfo(MountCtx& ctx) {
  static const char kName[] = "DataReaderVSBase::GetVMClientInfo";
  std::string fileName = "backup_" + std::to_string(m_nBackupJobId);
  if (IsVVOLEngine(m_nSnapEngineId) || IsVMCentricSnapEngine(m_nSnapEngineId)) fileName += "_" + ctx.vmGuid;
  fileName += ".xml";
  const std::string path = JoinPath(ctx.jobResultsFolder, fileName);

  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  if (!fs::exists(path, ec)) {
    KYlog(m_pLogDef, 1, "%s:File[%s] does not exist.", kName, path.c_str());
    return false;
  }
  VirtualServer::VMSnapBackup description;
  vsXMLFile file(path);
  if (!file.Load(description)) {
    KYlog(m_pLogDef, 1, "%s:Failed to load file [%s]", kName, path.c_str());
    return false;
  }

  for (VirtualServer::Backup const& backup : description.backups) {
    for (VirtualServer::VMDatastoreInfo const& datastore : backup.datastores) {
      for (VirtualServer::VMInfo const& vm : datastore.vms) {
        // GUIDs are compared without regard to case. The loops do not stop at a match, so the last
        // matching entry wins; with m_bSkipVMGuidMatch set, that is the last VM in the file.
        if (!m_bSkipVMGuidMatch && strcasecmp(vm.guid.c_str(), ctx.vmGuid.c_str()) != 0) continue;
        ctx.vmClientInfoId = static_cast<uint32_t>(vm.clientInfoId);
        ctx.vmClientInfoNumber = vm.clientInfoNumber;
        ctx.vmClientInfoText = vm.clientInfoText;
      }
    }
  }
  return true;
}

// Only composes and records the name; the folder is not created here. With "/results/", job 42 and
// key "vm1" it is "/results/JobID_42_Mount_vm1".
std::string DataReaderVSBase::CreateTempMountPointDirectory(std::string const& vmKey) {
  std::string path = m_sJobResultsDir + "JobID_" + std::to_string(m_InitParams.jobId) + "_Mount_" + vmKey;
  m_vecTempPaths.push_back(path);
  return path;
}

// Unlike the mount point folder, this one is created at once, because the metadata files are
// downloaded into it. Returns "" when it cannot be created, and then records nothing.
std::string DataReaderVSBase::CreateTempMountPointDirectoryForRemoteCache(std::string const& vmKey) {
  std::string path = m_sJobResultsDir + vmKey + "_SnapCache";
  std::error_code ec;
  fs::create_directories(path, ec);
  // An existing folder is no error for create_directories, so a repeated call for the same key
  // succeeds.
  if (ec || !fs::is_directory(path, ec)) return "";
  m_vecTempPaths.push_back(path);
  return path;
}

void DataReaderVSBase::DeleteTempMountPointDirectory(std::string const& path) {
  // rmdir removes only an empty directory, so one that still has content stays and is logged.
  if (rmdir(path.c_str()) != 0) {
    // errno is saved first, since the logging call may change it.
    int err = errno;
    KYlog(m_pLogDef, 1, "%s: While removing tmp mountpoint [%s], CZuDirectory::Remove failed, error=%s",
          "DataReaderVSBase::DeleteTempMountPoint", path.c_str(), std::strerror(err));
  }
}

// Returns 0 in every case; the service's answers are not evaluated.
int DataReaderVSBase::UnMountAllMountedVMs() {
  static const char kName[] = "DataReaderVSBase::UnMountAllMountedVMs";
  if (m_mapMountedVMs.empty()) return 0;
  KYlog(m_pLogDef, 1, "%s: Unmounting All VMs", kName);
  for (auto const& entry : m_mapMountedVMs) {
    KYlog(m_pLogDef, 1, "%s: Unmounting VM [%s]", kName, entry.first.c_str());
    if (m_pVMInfo) {
      // The map entry is const here, so the service is given a copy to work on.
      DataReaderVMCtx copy = entry.second;
      m_pVMInfo->UnMountVM(copy);
    }
  }
  // After this a second call returns at once, and MountVM mounts a VM anew instead of handing out
  // its old context.
  m_mapMountedVMs.clear();
  KYlog(m_pLogDef, 1, "%s: All VMs unmounted", kName);
  return 0;
}
