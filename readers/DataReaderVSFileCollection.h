// DataReaderVSFileCollection: copies disks whose content is a collection of
// files, node by node. This build provides its lifecycle (construction, the
// writer, the counters, Close and destruction); requests for file-collection
// disks are not handled yet and fail through the base's OnSnapSrcPath.
#pragma once

#include <map>
#include <string>

#include "interfaces/CFileCollection.h"
#include "interfaces/CMediaSpeedCounter.h"
#include "interfaces/vsArchive.h"
#include "readers/DataReaderVSBase.h"

class DataReaderVSFileCollection : public DataReaderVSBase {
 public:
  DataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  ~DataReaderVSFileCollection() override;

  int Initialize() override;
  int OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) override;
  // Releases the collections, then the base with 1 whatever the argument is.
  int Close(int releaseService) override;

 protected:
  int CloseAllDiskHandles();

  vsSim m_vsSim;
  vsArchive* m_pArchive = nullptr;
  std::map<std::string, CFileCollectionPtr> m_mapDiskHandles;
  CMediaSpeedCounter m_diskReadSpeed;
  CMediaSpeedCounter m_pipelineWriteSpeed;
};
