// The hardware snapshot mount: mounted once for every archive file of the
// reader's list, unmounted by the teardown of Close. Also the snapshot mount
// path text, the copy-precedence lookup, the download of the snapshot's
// backup description (indexing version 2) and the snap-engine classes.
#include <cstdio>
#include <string>

#include "interfaces/ApplicationId.h"
#include "interfaces/ArMgrClientAPI.h"
#include "interfaces/KYClient.h"
#include "interfaces/vsIndexClient.h"
#include "platform/util/PathNames.h"
#include "readers/DataReaderVSBase.h"
#include "readers/InstanceTypes.h"

namespace {

// The text after `marker` up to the next `end`; "" when the marker is missing.
std::string ValueAfter(std::string const& text, char const* marker, char end) {
  // For example, marker ",esxname:" with end ',' in "{vcname:vc1,esxname:esx1,username:op" gives
  // "esx1".
  std::string::size_type start = text.find(marker);
  if (start == std::string::npos) return "";
  // find gives the position of the marker itself, so its length is added to start at the value.
  start += std::char_traits<char>::length(marker);
  std::string::size_type stop = text.find(end, start);
  // Without a closing `end`, the rest of the text is the value.
  return text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

using platform::JoinPath;

}  // namespace

// A negative id is no engine: it is never a VM-image engine.
bool DataReaderVSBase::isVMImageSnap(int engineId) {
  return engineId > 0 && IsVVOLEngine(static_cast<unsigned int>(engineId));
}
bool DataReaderVSBase::IsVVOLEngine(unsigned int engineId) { return instancetypes::IsVVOLEngineId(engineId); }
bool DataReaderVSBase::IsVMCentricSnapEngine(unsigned int engineId) {
  return instancetypes::IsVMCentricEngineId(engineId);
}

// Returns 0 when the opened archive file is already mounted, when the list is empty or after a
// successful mount, and -1 otherwise. Success leaves the context in m_vecSnapMountCtx together
// with m_nSnapJobId and m_sSnapJobResultsDir, which MountVM reads, so this has to run before the
// first VM mount.
int DataReaderVSBase::MountSnap() {
  static const char kName[] = "DataReaderVSBase::MountSnap";
  const uint64_t openedId = ArchiveFileIdOf(m_OpenParams.archiveFileId);
  // One mount covers the whole list and marks each entry of it below, so finding the opened file
  // marked is enough to skip the work.
  for (AFileID const& afile : m_vecAFileIDs) {
    if (afile.archiveFileId == openedId && afile.mounted) return 0;
  }

  unsigned long long clientId = 0;
  KYClient client(m_InitParams.realmId, m_sShortClientName, false, 0);
  int error = client.getClientId(clientId, nullptr);
  if (error != 0) {
    KYlog(m_pLogDef, 1, "%s: Failed to lookup Store Node %s client id.  Error=%d", kName, m_sShortClientName.c_str(),
          error);
    return -1;
  }
  KYlog(m_pLogDef, 1, "%s: Store Node %s client id = %d.", kName, m_InitParams.storeNodeName,
        static_cast<int>(clientId));

  // The per-job folder of instance type 102 is derived from the job results
  // directory as Initialize found it, so a reader that mounts again after a
  // full teardown names the same folder instead of appending the job id again.
  if (instancetypes::TypeNumber(m_eVSInstanceType) == instancetypes::kInstancePerJobFolder && m_InitParams.jobId != 0) {
    // The root is captured only while it is still empty. With "/results/" and job 42 the folder is
    // "/results/42/" on the first mount and on later ones too. No separator is inserted, so the
    // root has to end in one.
    if (m_sJobResultsRootDir.empty()) m_sJobResultsRootDir = m_sJobResultsDir;
    m_sJobResultsDir = m_sJobResultsRootDir + std::to_string(m_InitParams.jobId) + "/";
  }

  // Nothing to mount counts as success, but m_vecSnapMountCtx gains no entry, and MountVM refuses
  // to run while that list is empty.
  if (m_vecAFileIDs.empty()) return 0;

  MountCtx context;
  context.snapEngineId = m_nSnapEngineId;
  context.isSnapMount = true;
  context.realmId = static_cast<uint32_t>(m_OpenParams.realmId);
  context.clientId = static_cast<uint32_t>(clientId);
  context.proxyClientId = static_cast<uint32_t>(clientId);
  context.jobId = m_InitParams.jobId;
  context.jobResultsFolder = m_sJobResultsDir;
  FillHostCredentials(context.hostCredentials);
  context.mountOption2 = true;
  context.mountOption1 = false;
  // This call can also replace m_sESXName with the proxy setting.
  context.snapMountPath = getSnapMountPath();
  context.copyId = static_cast<uint32_t>(m_OpenParams.copyId);
  // A failed lookup gives 0 here and does not stop the mount.
  context.copyPrecedence = GetCopyPrecedence();
  context.useSnapMountPath = true;
  context.indexingV2 = m_AppMgr.isUseIndexingV2Enabled();

  PrintSnapMountPath(context.snapMountPath);

  // The ids go to the service as a list; the joined text, such as "11 12", serves the log line
  // only.
  std::string afiles;
  for (AFileID const& afile : m_vecAFileIDs) {
    context.archiveFileIds.push_back(afile.archiveFileId);
    if (!afiles.empty()) afiles += ' ';
    afiles += std::to_string(afile.archiveFileId);
  }
  KYlog(m_pLogDef, 1, "%s:VMInfo::MountSnap( Afiles [%s] Engine [%u]).", kName, afiles.c_str(), m_nSnapEngineId);

  // The block-level setting is passed on only for mount type 1 on an ESX or virtual center
  // instance; otherwise both fields keep their defaults.
  if (static_cast<int>(getMountType()) == 1 &&
      instancetypes::IsEsxOrVirtualCenter(instancetypes::TypeNumber(getVSInstanceType()))) {
    context.hasBlockLevelBrowse = true;
    context.blockLevelBrowse = m_nBlockLevelBrowseSetting != 0;
  }

  if (m_AppMgr.isUseIndexingV2Enabled()) {
    // The description is fetched before the service mounts anything, so a failed download leaves
    // no mount to undo. It lands in the job results folder, where GetVMClientInfo looks for it
    // later.
    if (!DownloadSnapXMLFromIndex(context)) return -1;
    context.indexingV2 = true;
  }

  // The service reports failure as 0, the reverse of this method's own result. A reader without a
  // service takes the same failure path.
  if (!m_pVMInfo || m_pVMInfo->MountSnap(context) == 0) {
    KYlog(m_pLogDef, 1, "%s: VMInfo::MountSnap() failed.", kName);
    CheckVMInfoError(m_pVMInfo, context);
    return -1;
  }

  // The marks are set only after the service has succeeded, so a failed attempt is tried again on
  // the next call.
  for (AFileID& afile : m_vecAFileIDs) afile.mounted = true;
  // snapJobId was not filled in above; it is read after the call, from the context the service was
  // given.
  m_nSnapJobId = context.snapJobId;
  m_sSnapJobResultsDir = context.jobResultsFolder;
  m_vecSnapMountCtx.push_back(context);
  KYlog(m_pLogDef, 1, "%s: Mounted Snapshot from Job Id [%lld].", kName, static_cast<long long>(context.snapJobId));
  return 0;
}

// The result is 0 even when a context could not be unmounted; such a context shows only in the log
// and by staying in m_vecSnapMountCtx.
int DataReaderVSBase::UnMountSnap() {
  // An unmounted context leaves the list, so a later mount's context is the
  // one the VM mounts read and no teardown unmounts it twice. A context the
  // service could not unmount stays for the next teardown to try again.
  std::vector<MountCtx> stillMounted;
  for (MountCtx& context : m_vecSnapMountCtx) {
    KYlog(m_pLogDef, 1, "%s: UnMounting snapshot for archive file Id [%lu] cliendId [%lu].",
          "DataReaderVSBase::UnMountPath", static_cast<unsigned long>(context.archiveFileId),
          static_cast<unsigned long>(context.clientId));
    // Without a service nothing can be unmounted, so the context is kept just as after a refusal.
    if (!m_pVMInfo) {
      stillMounted.push_back(context);
    } else if (m_pVMInfo->UnMountSnap(context) == 0) {
      KYlog(m_pLogDef, 1, "UnMount Snap Failed");
      stillMounted.push_back(context);
    }
  }
  m_vecSnapMountCtx.swap(stillMounted);
  return 0;
}

// Builds the text from the current members, so the restore options must have been resolved before.
// With a proxy ESX setting it also overwrites m_sESXName, which later log lines and calls then
// see. The text contains m_sPassword, so log it through PrintSnapMountPath.
std::string DataReaderVSBase::getSnapMountPath() {
  if (m_bHasProxyESXSetting) {
    KYlog(m_pLogDef, 1, "%s: Proxy ESX:[%s] found in the registry", "DataReaderVSBase::getSnapMountPath",
          m_sProxyESXSetting.c_str());
    m_sESXName = m_sProxyESXSetting;
  }
  // PrintSnapMountPath searches for these exact markers, so the keys, their order and the
  // separators must change in both places together.
  return "{vcname:" + m_sVCName + ",esxname:" + m_sESXName + ",username:" + m_sUserName + ",password:" + m_sPassword +
         "}";
}

// Takes the text of getSnapMountPath apart again and logs the length in place of the password.
// "{vcname:vc1,esxname:esx1,username:op,password:abcd}" is logged as VC:[vc1] ESX:[esx1]
// User:[op][4].
void DataReaderVSBase::PrintSnapMountPath(std::string const& text) {
  std::string vcName = ValueAfter(text, "{vcname:", ',');
  std::string esxName = ValueAfter(text, ",esxname:", ',');
  std::string userName = ValueAfter(text, ",username:", ',');
  std::string password = ValueAfter(text, ",password:", '}');
  KYlog(m_pLogDef, 1, "%s: MountPath VC:[%s] ESX:[%s] User:[%s][%d]", "DataReaderVSBase::PrintSnapMountPath",
        vcName.c_str(), esxName.c_str(), userName.c_str(), static_cast<int>(password.size()));
}

// Asks the archive manager to convert the opened copy's id within its archive group. A result of 0
// can mean that the lookup failed, which only the log tells apart.
unsigned int DataReaderVSBase::GetCopyPrecedence() {
  CopyPrecedenceReq_t request;
  request.archiveGroupId = m_OpenParams.archiveGroupId;
  request.copyId = static_cast<long long>(m_OpenParams.copyId);
  KYlog(m_pLogDef, 1, "Converting Copy ID: [%lu], ArchGroup: [%lu]", static_cast<unsigned long>(request.copyId),
        static_cast<unsigned long>(request.archiveGroupId));
  CopyPrecedenceRetCC_t answer;
  ArMgrClientAPI archiveManager;
  int result = archiveManager.convertCopyIdToCopyPrecedence(request, answer);
  if (result != 0) {
    KYlog(m_pLogDef, -1, "Failed to convert to copy precedence. Return: [%d]", result);
    return 0;
  }
  KYlog(m_pLogDef, 1, "Copy Precedence: [%lu]", static_cast<unsigned long>(answer.copyPrecedence));
  return static_cast<unsigned int>(answer.copyPrecedence);
}

// Fetches "backup_<job>.xml", or "backup_<job>_<guid>.xml" for VVOL and VM-centric engines, into
// ctx.jobResultsFolder. For backup job 812 the plain name is "backup_812.xml". GetVMClientInfo
// builds the same name on its own, so both must change together.
bool DataReaderVSBase::DownloadSnapXMLFromIndex(MountCtx const& ctx) {
  static const char kName[] = "DataReaderVSBase::getSnapBackupXmlFromIndex";
  // The index client below works through pointers to these two managers, so job and realm are set
  // on them first.
  m_JobMgr.setJobId(std::to_string(m_nJobId));
  m_AppMgr.setRealmId(m_InitParams.realmId);

  vsIndexClient indexClient(&m_JobMgr, &m_AppMgr, m_sShortClientName);
  std::string fileName = "backup_" + std::to_string(m_nBackupJobId);

  // For these engines the name carries the VM's GUID, found by going from the subclient to its
  // client and on to the client's properties. A failure at any of these steps ends the download,
  // because the file could not be named.
  if (IsVVOLEngine(m_nSnapEngineId) || IsVMCentricSnapEngine(m_nSnapEngineId)) {
    const unsigned long long subclientId = m_AppMgr.getSubclientId();
    ApplicationId application(m_AppMgr.getRealmId(), subclientId);
    std::unique_ptr<ApplicationClient> client = application.getClient(nullptr);
    if (!client) {
      KYlog(m_pLogDef, -1, "%s: Failed to fetch client for vm [subclient id]: %d ", kName,
            static_cast<int>(subclientId));
      return false;
    }
    std::unique_ptr<ClientProperties> properties = client->getClientProperties(nullptr);
    if (!properties) {
      KYlog(m_pLogDef, -1, "%s: Failed to fetch client properties for vm client [subclient id]: %d ", kName,
            static_cast<int>(subclientId));
      return false;
    }
    std::string guid;
    // Here a nonzero result is the failure, unlike the service's mount calls.
    if (properties->getVMInstanceUUID(guid, nullptr) != 0) {
      KYlog(m_pLogDef, -1, "%s: Failed to get Virtual Machine GUID for vm [subclient id]: %d ", kName,
            static_cast<int>(subclientId));
      return false;
    }
    fileName += "_" + guid;
  }
  fileName += ".xml";
  // The path is listed before the download starts, so a file left behind by a failed download is
  // on the list as well.
  m_vecTempPaths.push_back(JoinPath(ctx.jobResultsFolder, fileName));

  return indexClient.DownloadMetadataFilesFromRemoteCache(std::vector<std::string>{fileName}, ctx.jobResultsFolder,
                                                          m_nBackupJobId, m_AppMgr.getSubclientGUID(), "");
}
