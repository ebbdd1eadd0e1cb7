// Binding to the VM information service: the library is loaded once with the
// dynamic loader and never unloaded; the service object is created through
// the library's factory, initialised and (unless in block-level mode)
// connected, and released again through the library.
#include <dlfcn.h>

#include <cerrno>

#include "readers/DataReaderVSBase.h"
#include "readers/InstanceTypes.h"

// Returns at once when the library handle is already held, so callers may ask as often as they
// like. A failed load leaves m_hVMInfoLib null, and the next call tries again.
bool DataReaderVSBase::LoadVMInfoDLL() {
  if (m_hVMInfoLib) return true;
  // With RTLD_LAZY a function symbol is resolved at its first use, so a missing one can show up
  // later than this call.
  m_hVMInfoLib = dlopen(kVMInfoLibraryFile, RTLD_LAZY);
  if (!m_hVMInfoLib) {
    int err = errno;
    // dlerror hands out its text once and then forgets it, so the pointer is kept for both the
    // test and the log line.
    const char* reason = dlerror();
    KYlog(m_pLogDef, -1, "%s: ERROR: LoadLibrary(%s) failed! Err=0x%x", "DataReaderVSBase::LoadVMInfoDLL",
          kVMInfoLibraryFile, static_cast<unsigned int>(err));
    // The loader's own text says which file or symbol was missing.
    if (reason) KYlog(m_pLogDef, -1, "%s: %s", "DataReaderVSBase::LoadVMInfoDLL", reason);
    return false;
  }
  return true;
}

// Loads the library on demand. The caller owns the object and gives it back through
// DeleteIVMInfoObject, not with delete.
IVMInfo* DataReaderVSBase::CreateIVMInfoObject() {
  if (!m_hVMInfoLib && !LoadVMInfoDLL()) return nullptr;
  CreateVMInfoObjectByJobIdFn create =
      reinterpret_cast<CreateVMInfoObjectByJobIdFn>(dlsym(m_hVMInfoLib, kCreateVMInfoObjectByJobIdSymbol));
  if (!create) {
    int err = errno;
    KYlog(m_pLogDef, -1, "%s: ERROR: Could not map proc address CreateVMInfoObject in VMInfo.dll Err=0x%x",
          "DataReaderVSBase::CreateIVMInfoObject", static_cast<unsigned int>(err));
    return nullptr;
  }
  // Starts as null, so a factory that stores nothing gives the caller null, the same answer as a
  // failed lookup.
  IVMInfo* object = nullptr;
  create(static_cast<int32_t>(m_eVSInstanceType), m_nJobId, &object);
  return object;
}

// Leaves m_pVMInfo alone, so callers set their pointer to null themselves afterwards.
bool DataReaderVSBase::DeleteIVMInfoObject(IVMInfo* obj) {
  DeleteVMInfoObjectFn destroy =
      m_hVMInfoLib ? reinterpret_cast<DeleteVMInfoObjectFn>(dlsym(m_hVMInfoLib, kDeleteVMInfoObjectSymbol)) : nullptr;
  if (destroy) {
    destroy(obj);
  } else {
    int err = errno;
    KYlog(m_pLogDef, -1, "%s: ERROR: Could not map proc address DeleteVMInfoObject in VMInfo.dll Err=0x%x",
          "DataReaderVSBase::DeleteIVMInfoObject", static_cast<unsigned int>(err));
  }
  return true;
}

// Leaves m_pVMInfo either null or ready for use: each failure below releases the object and resets
// the pointer, so a later call starts from the beginning.
bool DataReaderVSBase::PrepareVMInfoObject() {
  static const char kName[] = "DataReaderVSBase::PrepareVMInfoObject";
  if (m_pVMInfo) return true;

  m_pVMInfo = CreateIVMInfoObject();
  if (!m_pVMInfo) return false;

  // The service reports failure as 0, the reverse of this class's int methods, where 0 is success.
  if (m_pVMInfo->Init(0) == 0) {
    KYlog(m_pLogDef, 1, "%s: IVMInfo::Init() failed.", kName);
    DeleteIVMInfoObject(m_pVMInfo);
    m_pVMInfo = nullptr;
    return false;
  }

  const int type = static_cast<int>(m_eVSInstanceType);
  std::string server, user, password;
  if (instancetypes::ConnectsWithRestoreLogin(type)) {
    server = m_sVCName;
    user = m_sUserName;
    password = ProxyDecryptedPassword();
  }

  if (m_bVSBlockLevel) return true;

  vsAppMgrServerCredentials entry;
  std::vector<SHostCredentials> credentials;
  m_AppMgr.getCredentials(entry, credentials);

  // A cloud instance takes just the server from the first credential; user and password stay as
  // set above.
  if (instancetypes::IsCloudInstance(type) && !credentials.empty()) {
    server = credentials.front().sServerName;
    KYlog(m_pLogDef, 1, "%s: Setting Server for Azure [%s]", kName, server.c_str());
  }
  if (type == instancetypes::kInstanceCredentialLogin && !credentials.empty()) {
    server = credentials.front().sServerName;
    user = credentials.front().sUserName;
    password = credentials.front().sPassword;
  }

  m_pVMInfo->SetConnectionPurpose("connectForBackupCopy", 0);
  if (m_pVMInfo->Connect(server, user, password, credentials) == 0) {
    KYlog(m_pLogDef, 1, "%s: IVMInfo::Connect() failed.", kName);
    // This object was initialised, so it needs UnInit before its release; the failed Init above
    // skips that step.
    m_pVMInfo->UnInit(1);
    DeleteIVMInfoObject(m_pVMInfo);
    m_pVMInfo = nullptr;
    return false;
  }

  KYlog(m_pLogDef, 2, "%s: Virtual Server Extent based DataReader now has a connected IVMInfo interface to use.",
        kName);
  return true;
}

// Run the unmounts before this. Without a service object UnMountSnap keeps its contexts and
// UnMountAllMountedVMs drops its entries without a service call.
void DataReaderVSBase::CleanupVMInfoObject() {
  if (!m_pVMInfo) return;
  m_pVMInfo->Disconnect();
  m_pVMInfo->UnInit(1);
  DeleteIVMInfoObject(m_pVMInfo);
  m_pVMInfo = nullptr;
}
