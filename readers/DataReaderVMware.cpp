#include "readers/DataReaderVMware.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "interfaces/CPipelayer.h"
#include "readers/ArchiveWriterSetup.h"

DataReaderVMware::DataReaderVMware(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : DataReaderVSBase(pipelayer, stopEvent, jobId) {
  InitKYLog("DM_VSVMWARE", "nDATAMOVERVSWARE", jobId);
  if (!pipelayer) {
    KYlog(m_pLogDef, 1, "Invalid pipelayer pointer passed in.");
    m_bValid = false;
  } else if (!stopEvent) {
    KYlog(m_pLogDef, 1, "Invalid KyEvent pointer passed in.");
    m_bValid = false;
  } else {
    m_pVMwarePipelayer = pipelayer;
    m_pVMwareStopEvent = stopEvent;
    m_bValid = true;
  }
}

DataReaderVMware::~DataReaderVMware() {
  deleteFileWithListOfFile(m_sCollectFileName);  // the base destructor closes and tears down
  m_pVMwarePipelayer = nullptr;
  if (m_pClBackup) {
    delete m_pClBackup;
    m_pClBackup = nullptr;
  }
  if (m_pNameMapper) {
    delete m_pNameMapper;
    m_pNameMapper = nullptr;
  }
  KYlog(m_pLogDef, 1, "DataReaderVMware deleted successfully.");
  if (m_pArchive) {
    delete m_pArchive;
    m_pArchive = nullptr;
  }
  cleanUp();
}

int DataReaderVMware::Initialize() {
  int status = DataReaderVSBase::Initialize();
  if (status != 0) return status;

  status = writersetup::CreateAndAttach(m_pLogDef, m_pVMwarePipelayer, &m_vsSim, m_sRealmServerHostName,
                                        std::string(), &m_pArchive);
  if (status != 0) return status;
  m_pClBackup = new (std::nothrow) ClBackupFile(m_pVMwarePipelayer, m_pVMwareStopEvent, true);
  if (!m_pClBackup) {
    KYlog(m_pLogDef, 1, "Failed to allocate ClBackupW2kFile object.");
    m_bValid = false;
    return -1;
  }
  m_pNameMapper = new (std::nothrow) FSIDANameMapper();
  if (!m_pNameMapper) {
    KYlog(m_pLogDef, 1, "Failed to allocate OpenFileManager object.");
    m_bValid = false;
    return -1;
  }
  m_pClBackup->setFNameMapper(m_pNameMapper);
  return 0;
}

int DataReaderVMware::OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) {
  if (!m_pVMwarePipelayer) {
    KYlog(m_pLogDef, 1, "CPipelayer object is not initialized.");
    return -1;
  }
  if (!m_pClBackup) {
    KYlog(m_pLogDef, 1, "ClBackupW2kFile object is not initialized.");
    return -1;
  }
  if (!m_sCollectFileName.empty()) deleteFileWithListOfFile(m_sCollectFileName);
  m_sSnapMountPath.clear();
  m_sOrigClientMountPath.clear();
  m_sPathToRestore.clear();
  m_sFilePattern.clear();
  m_sCollectFileName.clear();

  m_VMwareInitParams = init;
  char appIdText[64];
  std::snprintf(appIdText, sizeof(appIdText), "%lu:%lu", static_cast<unsigned long>(m_VMwareInitParams.realmId),
                static_cast<unsigned long>(m_VMwareInitParams.appId));
  KYlog(m_pLogDef, 1, "App ID String is : [%s].", appIdText);
  m_VMwareOpenParams = open;

  m_pVMwarePipelayer->SetArchiveFileId(static_cast<unsigned>(open.archiveFileId));
  m_pVMwarePipelayer->SetJobId(init.jobId);
  m_pVMwarePipelayer->SetJobToken(init.jobToken);

  unsigned long long first = 0;
  unsigned long long second = 0;
  if (m_pClBackup->Init(6, 0, first, second) != 0) {
    KYlog(m_pLogDef, 1, "Failed to initialize ClBackupW2kFile object.");
    return -1;
  }
  return DataReaderVSBase::OpenArchiveFile(init, open);
}

int DataReaderVMware::PreOpenArchiveFile(char* list, unsigned long nonSnap) {
  m_bSnapRestore = nonSnap == 0;
  return DataReaderVSBase::PreOpenArchiveFile(list);
}

int DataReaderVMware::NotAvailable(const char* operation) {
  KYlog(m_pLogDef, 1, "%s: file-level reading is not available in this build", operation);
  return -1;
}

int DataReaderVMware::OnSnapSrcPath(char const* /*path*/) { return NotAvailable("DataReaderVMware::OnSnapSrcPath"); }

int DataReaderVMware::SendFiles(char const* /*collectFileName*/) { return NotAvailable("DataReaderVMware::SendFiles"); }

int DataReaderVMware::SendComponentRestoreMsgHdr(FSRSnapSrcPath const& /*request*/) {
  return NotAvailable("DataReaderVMware::SendComponentRestoreMsgHdr");
}

int DataReaderVMware::CreateListOfFilesToRead(FSRSnapSrcPath const& /*request*/, std::string& /*collectFileName*/) {
  return NotAvailable("DataReaderVMware::CreateListOfFilesToRead");
}

int DataReaderVMware::Close() { return DataReaderVSBase::Close(1); }

bool DataReaderVMware::isValid() { return m_bValid; }

bool DataReaderVMware::EnableReadSecurityOnly(bool flag) { return flag; }

void DataReaderVMware::deleteFileWithListOfFile(std::string const& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

int DataReaderVMware::cleanUp() {
  if (!m_sCollectFileName.empty()) {
    deleteFileWithListOfFile(m_sCollectFileName);
    m_sCollectFileName.clear();
  }
  return Close();
}
