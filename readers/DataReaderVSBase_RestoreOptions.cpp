// Restore options and credentials of the job: which server the service
// connects to, which ESX host mounts the snapshot, and the login for it.
// Worked out from the application settings, the job's task options and
// flags, the job options and the instance's credential entries. Passwords are
// never logged, in either form; only a length may be.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "interfaces/EvTask.h"
#include "interfaces/SchedularInterfaceNet.h"
#include "readers/DataReaderVSBase.h"

namespace {

const int kOptServerName = 77;
const int kOptRestoreHostOrCluster = 82;
const int kOptUserId = 75;
const int kOptUserPassword = 76;
const int kFlagFailbackReplication = 120015;
const int kTaskBufferSize = 1024;
// The name the restore-option steps log under.
const char kName[] = "DataReaderVSBase::getInPlaceRestoreOptions";

bool SameHost(std::string const& a, std::string const& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool IsVirtualCenterInstance(int type) {
  return type == 101 || type == 301 || type == 601 || type == 402 || type == 403;
}

}  // namespace

bool DataReaderVSBase::getInPlaceRestoreOptions(unsigned long long realmId, unsigned long long appId) {
  char buffer[kTaskBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  bool failback = false;
  vsAppMgr parentAppMgr;  // the parent instance, with indexing version 2

  // 1. Application settings.
  int code = m_AppMgr.querySettings();
  if (vsAppMgr::isRetCodeError(code)) {
    unsigned long long archiveFileId = m_vecAFileIDs.empty() ? 0 : m_vecAFileIDs.front().archiveFileId;
    if (!m_AppMgr.QueryUseIndexingVersion(0, appId, archiveFileId, 0, 0)) {
      KYlog(m_pLogDef, -1, "%s Failed to query indexing version.", kName);
      return false;
    }
    if (m_AppMgr.isUseIndexingV2Enabled()) {
      KYlog(m_pLogDef, -1, "%s IndexingV2 enabled. Using parent instance.", kName);
      code = m_AppMgr.querySettingsForBackupSet(m_AppMgr.getClientId(), m_AppMgr.getBackupSetId(), false);
      int vmAppId = static_cast<int>(m_AppMgr.getAppId());
      int parentAppId = 0;
      if (!m_AppMgr.GetParentAppIdForVM(vmAppId, parentAppId)) {
        KYlog(m_pLogDef, -1, "%s: Failed to fetch parentAppId for vmAppId:[%d]", kName, vmAppId);
      }
      KYlog(m_pLogDef, 1, "%s: Fetched parentAppId [%d] for vmAppId:[%d]", kName, parentAppId, vmAppId);
      parentAppMgr.setAppId(realmId, static_cast<unsigned long long>(static_cast<long long>(parentAppId)));
      parentAppMgr.querySettings();
    }
    if (vsAppMgr::isRetCodeError(code)) {
      KYlog(m_pLogDef, -1, "%s App Mgr initialization phase failed", kName);
      return false;
    }
  }
  const bool indexingV2 = m_AppMgr.isUseIndexingV2Enabled();

  // 2. Server name; kept whether or not the read succeeded.
  SchedularInterfaceNet::GetTaskOptionString(m_nJobId, kOptServerName, buffer, kTaskBufferSize);
  m_sVCName = buffer;

  // 3. Failback flag.
  EvTask task(m_nJobId, 0, nullptr, false);
  if (task.getOptionBool(kFlagFailbackReplication, failback) != 0) {
    KYlog(m_pLogDef, -1, "%s Failed to check if this is a failback replication job", kName);
    failback = false;
  }

  const int instanceType = static_cast<int>(m_eVSInstanceType);

  // 4. No server name: the default settings from the credential entries.
  if (m_sVCName.empty()) return RestoreCredentialsFromDefaults(instanceType, buffer);

  // 5. A server name is given.
  const std::string sourceHost = m_AppMgr.getHostName();
  if (!SameHost(m_sVCName, sourceHost) && isVMImageSnap(static_cast<int>(m_nSnapEngineId)) && !failback) {
    vsAppMgr& manager = indexingV2 ? parentAppMgr : m_AppMgr;
    m_sVCName = manager.getHostName();
    m_sESXName.clear();
    KYlog(m_pLogDef, 1, "%s: ESX server for mounting snap:[%s]", kName, m_sESXName.c_str());
    manager.getCredentialsForServer(m_sVCName, m_sUserName, m_ProxyDecryptedPassword, m_sPassword);
    KYlog(m_pLogDef, 1, "%s:User Login :[%s]", kName, m_sUserName.c_str());
    return true;
  }

  int hosts = RestoreHostsFromTask(parentAppMgr, indexingV2, failback, sourceHost, buffer);
  if (hosts != 0) return hosts > 0;

  // 6. User and password from the task; 7. the password from the instance.
  return RestoreUserAndPassword(instanceType, buffer);
}

// Step 4 of getInPlaceRestoreOptions: no server name was given.
bool DataReaderVSBase::RestoreCredentialsFromDefaults(int instanceType, char* buffer) {
  if (m_bSnapRestore && m_AppMgr.IsProxyServerDetailsSet()) {
    if (m_AppMgr.querySnapFailoverESXHostsProperties(false) == 6) {
      KYlog(m_pLogDef, -1, "%s Failed to get Snap Info Details", kName);
      return false;
    }
  }
  KYlog(m_pLogDef, -1, "%s Default settings taken", kName);
  vsAppMgrServerCredentials entry;
  std::vector<SHostCredentials> hosts;
  m_AppMgr.rewindCredentials();
  m_AppMgr.getCredentials(entry, hosts);
  for (;;) {
    if (entry.sServerName.empty()) return true;
    if (!SchedularInterfaceNet::GetTaskOptionString(m_nJobId, kOptRestoreHostOrCluster, buffer, kTaskBufferSize)) {
      KYlog(m_pLogDef, -1,
            "%sFailed to check the optRstHostHostOrCluster name for this type of restore. Failing the restore",
            kName);
      return false;
    }
    m_sESXName = buffer;
    if (m_sESXName.empty()) {
      m_sESXName = m_AppMgr.getSnapMountESXServer();
      KYlog(m_pLogDef, 1, "%s Snap mount proxy ESX server from Subclient [%s]", kName, m_sESXName.c_str());
    } else {
      KYlog(m_pLogDef, 1, "%s:esx name:[%s]", kName, m_sESXName.c_str());
    }

    if (IsVirtualCenterInstance(instanceType)) {
      KYlog(m_pLogDef, -1, "%sVirtual Center Instance", kName);
      m_sVCName = entry.sServerName;
      m_sUserName = entry.sUserName;
      m_ProxyDecryptedPassword = entry.sPassword;
      m_sPassword = entry.sEncryptedPassword;
      KYlog(m_pLogDef, -1, "%s server:[%s]Username:[%s]", kName, m_sVCName.c_str(), m_sUserName.c_str());
      return true;
    }
    if (instanceType == 100 && SameHost(entry.sServerName, m_sESXName)) {
      m_sVCName = entry.sServerName;
      m_sUserName = entry.sUserName;
      m_ProxyDecryptedPassword = entry.sPassword;
      m_sPassword = entry.sEncryptedPassword;
      return true;
    }
    m_AppMgr.getCredentials(entry, hosts);
  }
}

// The second half of step 5: the server and ESX names from the task, and a
// cross-vc snap restore; 1 done, -1 failed, 0 go on with step 6.
int DataReaderVSBase::RestoreHostsFromTask(vsAppMgr& parentAppMgr, bool indexingV2, bool failback,
                                           std::string const& sourceHost, char* buffer) {
  if (!SchedularInterfaceNet::GetTaskOptionString(m_nJobId, kOptServerName, buffer, kTaskBufferSize)) {
    KYlog(m_pLogDef, -1, "%sFailed to check the server name for this type of restore. Failing the restore", kName);
    return -1;
  }
  m_sVCName = buffer;
  KYlog(m_pLogDef, 1, "%s:vc name:[%s]", kName, m_sVCName.c_str());

  if (!SchedularInterfaceNet::GetTaskOptionString(m_nJobId, kOptRestoreHostOrCluster, buffer, kTaskBufferSize)) {
    KYlog(m_pLogDef, -1,
          "%sFailed to check the optRstHostHostOrCluster name for this type of restore. Failing the restore", kName);
    return -1;
  }
  m_sESXName = buffer;
  if (!m_sESXName.empty()) {
    KYlog(m_pLogDef, 1, "%s:esx name:[%s]", kName, m_sESXName.c_str());
  } else {
    m_sESXName = m_AppMgr.getSnapMountESXServer();
    KYlog(m_pLogDef, 1, "%s Snap mount proxy ESX server from Subclient [%s]", kName, m_sESXName.c_str());
    if (!m_sESXName.empty()) {
      if (!indexingV2 && !SameHost(m_sVCName, sourceHost)) {
        KYlog(m_pLogDef, 1, "%s This is a cross-vc V1 snap restore - Source [%s] Dest [%s]", kName,
              sourceHost.c_str(), m_sVCName.c_str());
        if (!failback) m_sVCName = sourceHost;
        m_AppMgr.getCredentialsForServer(m_sVCName, m_sUserName, m_ProxyDecryptedPassword, m_sPassword);
        KYlog(m_pLogDef, 1, "%s:user name:[%s]", kName, m_sUserName.c_str());
        return 1;
      }
    } else if (indexingV2) {
      m_sESXName = parentAppMgr.getSnapMountESXServer();
      KYlog(m_pLogDef, 1, "%s: ESX name for mounting snap :[%s]", kName, m_sESXName.c_str());
      const std::string parentHost = parentAppMgr.getHostName();
      if (!SameHost(m_sVCName, parentHost)) {
        KYlog(m_pLogDef, 1, "%s This is a cross-vc V2 snap restore - Source [%s] Dest [%s]", kName,
              parentHost.c_str(), m_sVCName.c_str());
        if (!failback) m_sVCName = parentHost;
        m_AppMgr.getCredentialsForServer(m_sVCName, m_sUserName, m_ProxyDecryptedPassword, m_sPassword);
        KYlog(m_pLogDef, 1, "%s:user name:[%s]", kName, m_sUserName.c_str());
        return 1;
      }
    }
  }
  return 0;
}

// Steps 6 and 7: the user and password from the task, else from the
// instance's credential entries.
bool DataReaderVSBase::RestoreUserAndPassword(int instanceType, char* buffer) {
  // 6. User and password from the task.
  if (!SchedularInterfaceNet::GetTaskOptionString(m_nJobId, kOptUserId, buffer, kTaskBufferSize)) {
    KYlog(m_pLogDef, -1, "%sFailed to check the user id for this type of restore. Failing the restore", kName);
    return false;
  }
  m_sUserName = buffer;
  KYlog(m_pLogDef, 1, "%s:user name:[%s]", kName, m_sUserName.c_str());

  if (!SchedularInterfaceNet::GetTaskOptionString(m_nJobId, kOptUserPassword, buffer, kTaskBufferSize)) {
    KYlog(m_pLogDef, -1, "%sFailed to check the user password for this type of restore. Failing the restore", kName);
    return false;
  }
  std::string taskPassword = buffer;
  std::memset(buffer, 0, kTaskBufferSize);
  KYlog(m_pLogDef, 1, "%s:Pwd len:[%d]", kName, static_cast<int>(taskPassword.size()));
  if (!taskPassword.empty()) {
    m_sPassword = taskPassword;
    if (m_AppMgr.decryptPassword(taskPassword, m_ProxyDecryptedPassword) != 0) {
      KYlog(m_pLogDef, -1, "%sFailed to get the decrypted password", kName);
      return false;
    }
    return true;
  }

  // 7. Password from the instance's credential entries.
  vsJobMgr jobMgr;
  char jobIdText[32];
  std::snprintf(jobIdText, sizeof(jobIdText), "%llu", static_cast<unsigned long long>(m_nJobId));
  jobMgr.setJobId(jobIdText);
  KYlog(m_pLogDef, -1, "%s: Receiving Job Options", kName);
  if (!jobMgr.LoadJobOptions()) {
    KYlog(m_pLogDef, -1, "%s: Failed to recieve the Job Options", kName);
    return false;
  }
  const vsRestoreOptions& restoreOptions = jobMgr.getRestoreOptions();
  if ((instanceType == 101 && restoreOptions.restoreFlag == 1) || instanceType == 301 || instanceType == 601) {
    long long instanceId = static_cast<long long>(restoreOptions.virtualServer.instanceId);
    if (instanceId == 0) {
      KYlog(m_pLogDef, -1, "%s: Failed to get Instance Id from the task xml", kName);
      return false;
    }
    KYlog(m_pLogDef, -1, "%s: Instance Id got from the task xml : %d ", kName, static_cast<int>(instanceId));
    if (m_AppMgr.querySettingsForInstance(instanceId) != 0) {
      KYlog(m_pLogDef, -1, "%s: Failed to credentials for Instance Id - %d.", kName, static_cast<int>(instanceId));
      return false;
    }
  }

  KYlog(m_pLogDef, -1, "%s: Getting the pwd from instance level", kName);
  vsAppMgrServerCredentials entry;
  std::vector<SHostCredentials> hosts;
  m_AppMgr.rewindCredentials();
  for (m_AppMgr.getCredentials(entry, hosts); !entry.sServerName.empty(); m_AppMgr.getCredentials(entry, hosts)) {
    if (!SameHost(entry.sServerName, m_sVCName)) continue;
    m_ProxyDecryptedPassword = entry.sPassword;
    m_sPassword = entry.sEncryptedPassword;
    if (m_sUserName.empty()) m_sUserName = entry.sUserName;
    return true;
  }
  return true;
}
