// DataReaderVSDiskBase: what the extent and the file-collection readers add
// alike to the common base. Each writes the stream itself: it owns an
// archive stream writer (created at Initialize, handed the archive file's
// identity at OpenArchiveFile, closed and deleted at destruction) with its
// two throughput counters, and keeps handles on the disks of the VM most
// recently mounted (CloseAllDiskHandles: at Close, before another VM is
// mounted and at destruction). A source-path request runs through
// HandleSnapSrcPath, the reader's own steps, so that a request that fails
// part way is not left marked processed (requeststeps::RunRequest).
//
// The operations keep the base's contract: 0 or -1, the reason in the log,
// no exception out of them; their log lines name the derived reader
// ("DataReaderVSExtent::Initialize").
#pragma once

#include <string>
#include <vector>

#include "interfaces/CMediaSpeedCounter.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsArchive.h"
#include "readers/DataReaderVSBase.h"
#include "readers/RequestSteps.h"

class DataReaderVSDiskBase : public DataReaderVSBase {
 public:
  // Releases the writer ("<reader> deleted successfully."); the derived
  // reader's destructor has closed its disk handles before.
  ~DataReaderVSDiskBase() override;

  // The base's, then the counters and the writer.
  int Initialize() override;
  // Hands the writer the archive file's identity, then the base's.
  int OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) override;
  int OnSnapSrcPath(FSRSnapSrcPath* request) override;
  // Closes the disk handles, then the base with 1 whatever `releaseService` is.
  int Close(int releaseService) override;

 protected:
  // Initialises the logger with `logTag` and `logLevelName` (InitKYLog);
  // `readerName` is the derived class's name, for the log lines.
  DataReaderVSDiskBase(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId, char const* logTag,
                       char const* logLevelName, char const* readerName);
  // For the derived destructor, while its handles still exist:
  // CloseAllDiskHandles, under the destructor's no-exception guard.
  void CloseAllDiskHandlesAtTeardown();

  // OnSnapSrcPath's steps; the caller withdraws the processed mark on failure.
  virtual int HandleSnapSrcPath(FSRSnapSrcPath* request) = 0;
  virtual int CloseAllDiskHandles() = 0;

  // requeststeps::DecodeOptions and requeststeps::IsProcessed on this
  // reader's log and processed paths.
  int ProcessSnapSrcPathOptions(char const* xml, VirtualServer::SnapSrcPathOptions& options);
  bool CheckForSnapPathProcessed(char const* path);

  // --- mount information ------------------------------------------------------
  // The service's description of the VM mounted as `ctx`: its disks (full)
  // or its volumes (file-level). False when there is no service or it
  // answers 0; its error is then reported (CheckVMInfoError).
  [[nodiscard]] bool QueryFullMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& full);
  [[nodiscard]] bool QueryFileMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& volumes);
  // Appends `item` to `items` and logs it (requeststeps::LogMountInfoItem).
  void AddMountInfoItem(std::vector<DataReaderVSExent_VMMountInfo>& items, DataReaderVSExent_VMMountInfo const& item);

  vsSim m_vsSim;
  vsArchive* m_pArchive = nullptr;  // owned
  CMediaSpeedCounter m_diskReadSpeed;
  CMediaSpeedCounter m_pipelineWriteSpeed;

 private:
  // `answered` is what a mount-information query gave; reports a refusal.
  bool ServiceAnswered(MountCtx& ctx, bool answered);

  // The names the operations' log lines carry, made at construction so that
  // naming an operation allocates nothing.
  struct OperationNames {
    std::string reader;           // "DataReaderVSExtent"
    std::string destructor;       // "DataReaderVSExtent::~DataReaderVSExtent"
    std::string initialize;       // "DataReaderVSExtent::Initialize"
    std::string openArchiveFile;  // "DataReaderVSExtent::OpenArchiveFile"
    std::string close;            // "DataReaderVSExtent::Close"
  };
  OperationNames m_names;
};
