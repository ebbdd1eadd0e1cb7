/*
 * Prepares and releases the archive stream writer through the caller's own pointer, so that
 * pointer always shows whether a writer exists. CreateAndAttach comes first, SetArchiveIdentity
 * needs the writer it made, and ReleaseWriter ends its life.
 */
#include "readers/ArchiveWriterSetup.h"

#include <new>

namespace writersetup {

void InitCounters(CMediaSpeedCounter& diskRead, CMediaSpeedCounter& pipelineWrite) {
  diskRead.Init("Virtual Disk Read Speed", 0);
  diskRead.Reset();
  diskRead.EnableLogging();
  pipelineWrite.Init("Pipeline Write Speed", 0);
  pipelineWrite.Reset();
  pipelineWrite.EnableLogging();
}

int CreateAndAttach(_KyLogDef* logDef, CPipelayer* pipelayer, vsSim* sim, const std::string& realmServerHostName,
                    const std::string& shortClientName, vsArchive** archive) {
  // Any earlier writer goes first; deleting null does nothing. The nothrow allocation then stores
  // null on failure, which the check below turns into -1.
  delete *archive;
  *archive = new (std::nothrow) vsArchive(nullptr, nullptr, sim, realmServerHostName);
  if (!*archive) {
    KYlog(logDef, 1, "Failed to allocate KYArchive object.");
    return -1;
  }
  if ((*archive)->init(pipelayer, logDef, shortClientName) != 0) {
    KYlog(logDef, 1, "Failed to attach to KYArchive to pipeline.");
    return -1;
  }
  return 0;
}

// The result speaks only for the writer: the counters are set up and logging even when attaching
// fails.
int CountersAndWriter(_KyLogDef* logDef, CPipelayer* pipelayer, vsSim* sim, const std::string& realmServerHostName,
                      const std::string& shortClientName, CMediaSpeedCounter& diskRead,
                      CMediaSpeedCounter& pipelineWrite, vsArchive** archive) {
  InitCounters(diskRead, pipelineWrite);
  return CreateAndAttach(logDef, pipelayer, sim, realmServerHostName, shortClientName, archive);
}

bool SetArchiveIdentity(vsArchive* archive, DMInitParams const& init, DMOpenArchiveParams const& open) {
  if (!archive) return false;
  archive->SetArchiveFileId(static_cast<unsigned>(open.realmId), static_cast<unsigned>(open.archiveGroupId),
                            static_cast<unsigned>(open.archiveFileId));
  archive->SetJobId(init.jobId);
  archive->SetJobToken(init.jobToken);
  return true;
}

// Nulling the caller's pointer makes a second call do nothing.
void ReleaseWriter(vsArchive** archive) {
  if (!*archive) return;
  (*archive)->close(true);
  delete *archive;
  *archive = nullptr;
}

}  // namespace writersetup
