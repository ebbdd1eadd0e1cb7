// Restores the file backup engine's entries of a stream under a folder:
// "<VM GUID>\<volume>/<path>" becomes DIR/<VM GUID>/<volume>/<path>, with
// the file's contents, permission bits and modification time, folders
// (empty ones too) and links as links; owner and group only when run as
// root. Every output is opened relative to its parent folder's descriptor
// without following a link (O_NOFOLLOW per component), files are created
// with O_EXCL; an existing file or link is replaced only with `force`, and
// then removed first, never written through. Folder modes and times are
// set last, deepest first, so writing into a folder does not undo them.
// The folder is locked like every restore's (OutputFolder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/restore/RestoreRequest.h"
#include "host/util/ProgressLine.h"

class KyEvent;

namespace dmhost {

struct FileEntryRestoreResult {
  bool ok = false;
  std::string error;  // "offset N: ..." or "<path>: ..."
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t links = 0;
  uint64_t dataBytes = 0;
  uint64_t incomplete = 0;  // entries that ended as failed (restored as far as they go, with --force)
  bool stopped = false;     // by `stop`; `error` says where
  std::string removed;      // the file cut short by the end of the restore, removed
  // "entry \"...\": <why>": entries that could not be made (a link whose
  // target no file system takes); the rest of the stream is restored.
  std::vector<std::string> leftOut;
};

// `stop` (may be null) is polled between records: once set, the restore
// ends with `stopped`. An entry whose data or holes pass its size ends the
// restore; a file cut short by any early end is removed, not left behind.
FileEntryRestoreResult RestoreFileEntries(const std::string& streamPath, const std::string& toDir, bool force,
                                          KyEvent* stop, ProgressLine* progress, uint64_t streamBytes);

// `dmhost restore` of a stream of entries: restores with SIGINT/SIGTERM
// routed to a stop, prints the summary, the stop or the failure; returns
// the exit code.
int RunFileEntryRestore(const RestoreRequest& request, ProgressLine* progress, uint64_t streamBytes);

}  // namespace dmhost
