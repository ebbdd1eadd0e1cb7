#include "readers/DataReaderVSFileCollection.h"

#include "readers/ArchiveWriterSetup.h"

DataReaderVSFileCollection::DataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : DataReaderVSBase(pipelayer, stopEvent, jobId) {
  InitKYLog("DM_FS\t", "nDATAREADERVSFS", jobId);
}

DataReaderVSFileCollection::~DataReaderVSFileCollection() {
  CloseAllDiskHandles();  // the base's destructor closes and tears down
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

int DataReaderVSFileCollection::CloseAllDiskHandles() {
  if (m_mapDiskHandles.empty()) return 0;
  m_mapDiskHandles.clear();
  KYlog(m_pLogDef, 1, "Closed all disks");
  return 0;
}
