// Rebuilds the VMs of an extent reader's stream under a folder:
//
//   DIR/<VM GUID>/<configuration file name>    whole file, replaced at its
//                                              complete end only
//   DIR/<VM GUID>/<disk name>.raw              raw image of the container's
//                                              size, extents at their offsets
//   DIR/<VM GUID>/<disk name>/...              a file-collection disk's
//                                              nodes (CollectionRestore.h)
//
// Disk images are sparse: a hole extent is left unallocated in a new image
// and punched (or zeroed where the file system cannot punch) over an
// existing one, so restoring an incremental stream onto an earlier restore
// updates it in place. Nothing the stream does not carry is touched.
//
// Names come from the stream and are checked before use: the VM GUID must
// be one path component, a file or disk name one or more components
// without "." or ".."; an item with another name is refused. Pieces of an
// extent outside its disk are never written. Failures (a refused name, a
// failed write) end the restore with the reason; the caller has verified
// the stream first unless told to force.
#pragma once

#include <cstdint>
#include <string>

#include "host/ProgressLine.h"

namespace dmhost {

struct RestoreResult {
  bool ok = false;
  std::string error;          // "offset N: ..." or "<path>: ..."
  uint64_t vms = 0;
  uint64_t disks = 0;
  uint64_t files = 0;
  uint64_t extents = 0;
  uint64_t dataBytes = 0;     // written
  uint64_t holeBytes = 0;     // left unallocated or punched
  uint64_t skippedPieces = 0; // pieces of broken items not restored (with --force)
  uint64_t collections = 0;   // file-collection disks (CollectionRestore.h)
  uint64_t nodes = 0;         // their nodes restored whole
  uint64_t failedNodes = 0;   // nodes of failed items, not left behind
};

// `streamBytes` sizes the progress line.
RestoreResult RestoreStream(const std::string& streamPath, const std::string& toDir, ProgressLine* progress,
                            uint64_t streamBytes);

}  // namespace dmhost
