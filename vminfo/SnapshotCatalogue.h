// The catalogue of hardware snapshots: section "Snapshots" of the settings,
//   <snapshot archiveFileId="7" jobId="5123" dir="snaps/7"/>
// maps an archive file id to the directory that holds its snapshot (resolved
// with platform::Settings::ResolvePath) and the job that took it.
#pragma once

#include <cstdint>
#include <string>

namespace vminfo {

struct SnapshotEntry {
  uint64_t archiveFileId = 0;
  int64_t jobId = 0;
  std::string dir;  // resolved, not yet checked for existence
};

// The first entry for `archiveFileId`. False with a message when there is
// none, or when that entry's jobId or dir is missing or malformed.
[[nodiscard]] bool FindSnapshot(uint64_t archiveFileId, SnapshotEntry* entry, std::string* error);

}  // namespace vminfo
