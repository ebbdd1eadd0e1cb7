// Restore options and credentials of the job (readers/RestoreOptions.h works
// them out), and the one place the process-wide decrypted password is set.
#include <mutex>

#include "readers/DataReaderVSBase.h"
#include "readers/InstanceTypes.h"
#include "readers/RestoreOptions.h"

namespace {

// Guards m_ProxyDecryptedPassword (the plug-in includes no platform header,
// so the mark on it is a comment).
std::mutex& ProxyPasswordLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void DataReaderVSBase::SetProxyDecryptedPassword(std::string const& plain) {
  std::lock_guard<std::mutex> hold(ProxyPasswordLock());
  m_ProxyDecryptedPassword = plain;
}

std::string DataReaderVSBase::ProxyDecryptedPassword() {
  std::lock_guard<std::mutex> hold(ProxyPasswordLock());
  return m_ProxyDecryptedPassword;
}

bool DataReaderVSBase::getInPlaceRestoreOptions(unsigned long long realmId, unsigned long long appId) {
  restoreoptions::ResolverInputs inputs;
  inputs.logDef = m_pLogDef;
  inputs.app = &m_AppMgr;
  inputs.jobId = m_nJobId;
  inputs.instanceType = instancetypes::TypeNumber(m_eVSInstanceType);
  inputs.snapEngineId = m_nSnapEngineId;
  inputs.snapRestore = m_bSnapRestore;
  inputs.firstArchiveFileId = m_vecAFileIDs.empty() ? 0 : m_vecAFileIDs.front().archiveFileId;
  inputs.realmId = realmId;
  inputs.appId = appId;

  restoreoptions::RestoreOptions options{m_sVCName, m_sESXName, {m_sUserName, ProxyDecryptedPassword(), m_sPassword}};
  const bool resolved = restoreoptions::RestoreOptionsResolver(inputs).Resolve(options);

  // Written once, also after a failed step: what the steps before it found
  // stays, as their log lines said.
  m_sVCName = options.vcName;
  m_sESXName = options.esxName;
  m_sUserName = options.login.userName;
  m_sPassword = options.login.storedPassword;
  SetProxyDecryptedPassword(options.login.plainPassword);
  return resolved;
}
