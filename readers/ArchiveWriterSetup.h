// What the readers do alike with their archive stream writer and their
// throughput counters at Initialize and OpenArchiveFile.
#pragma once

#include <string>

#include "interfaces/CMediaSpeedCounter.h"
#include "interfaces/KYlog.h"
#include "interfaces/vsArchive.h"
#include "records/ReaderRecords.h"

class CPipelayer;

namespace writersetup {

// Names, resets and turns on logging of the read and write counters
// ("Virtual Disk Read Speed", "Pipeline Write Speed").
void InitCounters(CMediaSpeedCounter& diskRead, CMediaSpeedCounter& pipelineWrite);

// Creates the writer into `*archive` (replacing one already there) and
// attaches it to `pipelayer`. On failure logs "Failed to allocate KYArchive
// object." or "Failed to attach to KYArchive to pipeline." and returns -1;
// the caller owns whatever `*archive` holds either way.
int CreateAndAttach(_KyLogDef* logDef, CPipelayer* pipelayer, vsSim* sim, const std::string& realmServerHostName,
                    const std::string& shortClientName, vsArchive** archive);

// The disk readers' Initialize after the base's: InitCounters, then
// CreateAndAttach (same failures).
int CountersAndWriter(_KyLogDef* logDef, CPipelayer* pipelayer, vsSim* sim, const std::string& realmServerHostName,
                      const std::string& shortClientName, CMediaSpeedCounter& diskRead,
                      CMediaSpeedCounter& pipelineWrite, vsArchive** archive);

// Hands the writer the archive identity, job id and job token of an archive
// file, before the base opens it; false (nothing done) without a writer.
bool SetArchiveIdentity(vsArchive* archive, DMInitParams const& init, DMOpenArchiveParams const& open);

// Closes the writer as succeeded, deletes it and nulls `*archive`; nothing
// when there is none.
void ReleaseWriter(vsArchive** archive);

}  // namespace writersetup
