// The in-memory settings and job of `dmhost copy`: one snapshot folder as
// archive file 1 of the snapshot catalogue, this machine as the store node
// (a client entry under its host name, so the snapshot mount finds its
// client id), an application without task server name or credentials (the
// restore options' default road: nothing to log in to), and one request per
// VM asking for change ids, with per-disk change ids and start extents.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/job/JobSpec.h"
#include "host/stream/ChangeIdMap.h"

namespace dmhost {

struct CopyPlan {
  std::string snapshotDir;  // absolute
  std::string workDir;      // absolute: holds logs/ and jobresults/
  std::string stateDir;     // change-id state
  uint64_t extentSize = 0;  // 0: the platform's default
  std::string storeNode;    // this machine's short name
  std::vector<std::string> vms;
  ChangeIdMap changeIds;                                       // from --since
  std::vector<std::pair<std::string, uint64_t>> startExtents;  // --start-extent DISK=N
  // VM GUID -> its folder disks (FolderDisks.h): the extent reader is told
  // they are done, and the file-collection reader copies them whole.
  std::map<std::string, std::vector<std::string>> folderDisks;
  // The extent reader's volume mode: each VM's guest volumes as extents
  // (folder volumes, which hold no blocks, are in folderDisks as done).
  bool volumes = false;
  bool usedBlocksOnly = false;  // setting VirtualDisk/bUsedBlocksOnly
  std::string compression;      // Pipeline / sCompression when not empty
};

// Fixed identities of a copy job (one job, one archive file).
constexpr long long kCopyJobId = 1;
constexpr int kCopyArchiveFileId = 1;

std::string CopyLogDir(const std::string& workDir);
std::string CopyJobResultsDir(const std::string& workDir);

// The settings document (XML text) for the plan.
std::string BuildCopySettings(const CopyPlan& plan);
// The job: extent reader, setters, archive file 1, one request per VM; then,
// into the same stream, the file-collection reader with one request per VM
// that has folder disks.
JobSpec BuildCopyJob(const CopyPlan& plan);
// The options XML of the request for `vm`.
std::string CopyRequestOptions(const CopyPlan& plan, const std::string& vm);

}  // namespace dmhost
