#include "readers/DataReaderVSFileCollection.h"

#include <new>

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

  m_diskReadSpeed.Init("Virtual Disk Read Speed", 0);
  m_diskReadSpeed.Reset();
  m_diskReadSpeed.EnableLogging();
  m_pipelineWriteSpeed.Init("Pipeline Write Speed", 0);
  m_pipelineWriteSpeed.Reset();
  m_pipelineWriteSpeed.EnableLogging();

  delete m_pArchive;
  m_pArchive = new (std::nothrow) vsArchive(nullptr, nullptr, &m_vsSim, m_sRealmServerHostName);
  if (!m_pArchive) {
    KYlog(m_pLogDef, 1, "Failed to allocate KYArchive object.");
    return -1;
  }
  if (m_pArchive->init(m_pPipelayer, m_pLogDef, m_sShortClientName) != 0) {
    KYlog(m_pLogDef, 1, "Failed to attach to KYArchive to pipeline.");
    return -1;
  }
  return 0;
}

int DataReaderVSFileCollection::OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) {
  if (!m_pArchive) return -1;
  m_pArchive->SetArchiveFileId(static_cast<unsigned>(open.realmId), static_cast<unsigned>(open.archiveGroupId),
                               static_cast<unsigned>(open.archiveFileId));
  m_pArchive->SetJobId(init.jobId);
  m_pArchive->SetJobToken(init.jobToken);
  return DataReaderVSBase::OpenArchiveFile(init, open);
}

int DataReaderVSFileCollection::Close(int /*releaseService*/) {
  CloseAllDiskHandles();
  return DataReaderVSBase::Close(1);
}

int DataReaderVSFileCollection::CloseAllDiskHandles() {
  if (m_mapDiskHandles.empty()) return 0;
  m_mapDiskHandles.clear();
  KYlog(m_pLogDef, 1, "Closed all disks");
  return 0;
}
