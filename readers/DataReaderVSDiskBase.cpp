/*
 * Adds disk handles and an archive writer to the life cycle of the base reader, running each
 * operation inside a guard that is given the operation's name. Initialize creates the writer in
 * m_pArchive, OpenArchiveFile gives it its identity before the base opens the file, and Close
 * closes the disk handles before the base shuts down. Snapshot path requests pass through
 * OnSnapSrcPath to HandleSnapSrcPath, with m_mapProcessedSnapPaths recording the paths. Mount
 * information queries share one failure report.
 */
#include "readers/DataReaderVSDiskBase.h"

#include "readers/ArchiveWriterSetup.h"
#include "readers/NoThrow.h"
#include "readers/RequestSteps.h"

DataReaderVSDiskBase::DataReaderVSDiskBase(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId, char const* logTag,
                                           char const* logLevelName, char const* readerName)
    : DataReaderVSBase(pipelayer, stopEvent, jobId) {
  // readerName must not be null, as a std::string is built from it. The operation names are made
  // once here and kept, so the guards can use their text for the reader's whole life.
  const std::string reader = readerName;
  m_names = OperationNames{reader, reader + "::~" + reader, reader + "::Initialize", reader + "::OpenArchiveFile",
                           reader + "::Close"};
  InitKYLog(logTag, logLevelName, jobId);
}

void DataReaderVSDiskBase::CloseAllDiskHandlesAtTeardown() {
  nothrow::GuardTeardown(m_pLogDef, m_names.destructor.c_str(), [&] { CloseAllDiskHandles(); });
}

DataReaderVSDiskBase::~DataReaderVSDiskBase() {
  nothrow::GuardTeardown(m_pLogDef, m_names.destructor.c_str(), [&] {
    writersetup::ReleaseWriter(&m_pArchive);  // the base's destructor closes and tears down
    KYlog(m_pLogDef, 1, "%s deleted successfully.", m_names.reader.c_str());
  });
}

int DataReaderVSDiskBase::Initialize() {
  return nothrow::GuardOperation(m_pLogDef, m_names.initialize.c_str(), [&]() -> int {
    // The base goes first. If it fails, its status is returned and no writer is created.
    int status = DataReaderVSBase::Initialize();
    if (status != 0) return status;
    return writersetup::CountersAndWriter(m_pLogDef, m_pPipelayer, &m_vsSim, m_sRealmServerHostName, m_sShortClientName,
                                          m_diskReadSpeed, m_pipelineWriteSpeed, &m_pArchive);
  });
}

int DataReaderVSDiskBase::OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) {
  return nothrow::GuardOperation(m_pLogDef, m_names.openArchiveFile.c_str(), [&]() -> int {
    // Without an identity for the writer the archive file is not opened at all, and the caller
    // gets -1.
    if (!writersetup::SetArchiveIdentity(m_pArchive, init, open)) return -1;
    return DataReaderVSBase::OpenArchiveFile(init, open);
  });
}

// The argument is ignored and the base is given 1 whatever the caller passes. Disk handles are
// closed first, before the base takes down what they rest on.
int DataReaderVSDiskBase::Close(int /*releaseService*/) {
  return nothrow::GuardOperation(m_pLogDef, m_names.close.c_str(), [&]() -> int {
    CloseAllDiskHandles();
    return DataReaderVSBase::Close(1);
  });
}

int DataReaderVSDiskBase::ProcessSnapSrcPathOptions(char const* xml, VirtualServer::SnapSrcPathOptions& options) {
  return requeststeps::DecodeOptions(m_pLogDef, xml, options);
}

bool DataReaderVSDiskBase::CheckForSnapPathProcessed(char const* path) {
  return requeststeps::IsProcessed(m_mapProcessedSnapPaths, path);
}

int DataReaderVSDiskBase::OnSnapSrcPath(FSRSnapSrcPath* request) {
  // A null request is passed on as a null path, so the request is not dereferenced here.
  return requeststeps::RunRequest(m_pLogDef, m_mapProcessedSnapPaths, request ? request->srcPath : nullptr,
                                  [&] { return HandleSnapSrcPath(request); });
}

bool DataReaderVSDiskBase::QueryFullMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& full) {
  // A missing service object counts as no answer. The query runs before ServiceAnswered is
  // entered, so the error code read there belongs to this query.
  return ServiceAnswered(ctx, m_pVMInfo && m_pVMInfo->GetFullMountInfo(ctx, full) != 0);
}

bool DataReaderVSDiskBase::QueryFileMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& volumes) {
  return ServiceAnswered(ctx, m_pVMInfo && m_pVMInfo->GetFileMountInfo(ctx, volumes) != 0);
}

// Passes the outcome through unchanged and reports a failure on the way. Without a service object
// there is no code to ask for, so nothing is reported.
bool DataReaderVSDiskBase::ServiceAnswered(MountCtx& ctx, bool answered) {
  if (!answered && m_pVMInfo) CheckVMInfoError(m_pVMInfo, ctx);
  return answered;
}

void DataReaderVSDiskBase::AddMountInfoItem(std::vector<DataReaderVSExent_VMMountInfo>& items,
                                            DataReaderVSExent_VMMountInfo const& item) {
  items.push_back(item);
  // Logs the stored copy, so the line shows what the list really holds.
  requeststeps::LogMountInfoItem(m_pLogDef, items.back());
}
