// Rebuilds the VMs of a stream under a folder:
//
//   DIR/<VM GUID>/<configuration file name>    whole file, replaced at its
//                                              complete end only
//   DIR/<VM GUID>/<disk name>.raw              raw image of the container's
//                                              size, extents at their offsets
//   DIR/<VM GUID>/<folder disk name>/          a file collection's tree
//                                              (CollectionRestore.h)
//
// Disk images are sparse: a hole extent is left unallocated in a new image
// and punched (or zeroed where the file system cannot punch) over an
// existing one, so restoring an incremental stream onto an earlier restore
// updates it in place. A new image is written under a temporary name and
// gets its own name when the stream has been read (to its end, or to its
// damage); a restore that is stopped or fails removes it. In one pass
// (RestoreOptions::check) configuration files and file-collection nodes
// wait under their temporary names too, until the stream has checked out.
// The stream of a request for one named extent (no container item) is written into the
// existing image of its disk, placed by the disk's information record.
// A disk the stream copies whole from its first extent replaces its image
// whole (written under a temporary name and renamed over it), so what the
// stream does not carry reads as zeros; the changes since a base, or the
// rest of a cut copy, apply only onto the image RestoreLedger says holds
// their base, else nothing is written.
//
// Every output is reached through OutputFolder: no symbolic link below DIR
// is followed or replaced, and nothing but a regular file is written.
// Names come from the stream and are checked (RestoreNames.h); an item with
// a name that cannot be written ends the restore. An item that cannot be
// restored as it stands is left out, with the reason, and the restore goes
// on: one that holds more bytes than its size, an extent outside its disk,
// two items that would land on one path, a link in the way. Nothing is
// ever written past an item's size or outside its disk.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/util/ProgressLine.h"
#include "platform/stream/Records.h"

class KyEvent;

namespace dmhost {

struct StreamScan;

struct RestoreOptions {
  ProgressLine* progress = nullptr;  // may be null
  uint64_t streamBytes = 0;          // sizes the progress line
  // Header offsets of the items that hold more bytes than their size, from
  // a scan before the restore, so that none of such an item is written.
  std::set<uint64_t> oversized;
  // Polled between records; once set, the restore stops (a stop signal).
  KyEvent* stop = nullptr;
  // What the stream's copy of each disk is (StreamScan::diskCopies); checked
  // against what the folder's images hold (RestoreLedger.h) before anything
  // is written. `force` passes a mismatch, with a warning.
  const std::map<std::string, vsstream::DiskInfo>* diskCopies = nullptr;
  // The change id each disk's copy leads to (StreamScan::diskTargets), so
  // that an image marked as being changed by this copy is completed.
  const std::map<std::string, std::string>* diskTargets = nullptr;
  bool force = false;
  // A folder disk restored onto an earlier restore keeps the entries the
  // stream does not hold (else they are removed once the stream checked out).
  bool keepExtra = false;
  // The whole stream verified before this restore (two passes): only then,
  // or once a one pass has checked out, are extra entries removed.
  bool verified = false;
  // Restore in one pass: the checks of verify (StreamChecker) run on each
  // record just before it is written, and *check holds what they found
  // (diskCopies is then check->diskCopies as the stream goes). New images
  // and files keep their temporary names until the whole stream has
  // checked out; a problem, a stop or a failure removes them all, and the
  // folders the restore made, so nothing is left under a final name. A
  // stream that would change an image of an earlier restore in place (or
  // holds file entries) is given up before that, with nothing left behind
  // and `twoPasses` set: verify it, then restore it as before.
  StreamScan* check = nullptr;
};

struct RestoreResult {
  bool ok = false;         // read to the end, nothing left out, not stopped
  std::string error;       // what ended the restore early: "offset N: ..." or "<path>: ..."
  bool stopped = false;    // by `stop`; `error` says where
  bool twoPasses = false;  // one pass given up (RestoreOptions::check)
  uint64_t vms = 0;
  uint64_t disks = 0;  // images of container items
  uint64_t files = 0;
  uint64_t extents = 0;                 // written whole
  uint64_t dataBytes = 0;               // written
  uint64_t holeBytes = 0;               // left unallocated or punched
  uint64_t itemsEnded = 0;              // items read to their end, restored or not
  uint64_t skippedExtents = 0;          // extents of disks left out
  uint64_t collections = 0;             // file-collection containers (folder disks)
  uint64_t nodes = 0;                   // their nodes restored whole
  uint64_t skippedNodes = 0;            // nodes of folder disks left out
  uint64_t extraRemoved = 0;            // entries of folder disks' folders the stream does not hold
  std::vector<std::string> leftOut;     // "item \"...\" <why>", one per item not restored
  std::vector<std::string> incomplete;  // items the stream ended as failed or cut
  // "<image>: incomplete from byte N (...)": images written with an extent
  // the stream ended as failed or cut (--force); they hold no whole state.
  std::vector<std::string> incompleteImages;
  // Images given their content (new ones published, earlier ones updated
  // in place) and configuration files put in place, by the restore's end.
  std::vector<std::string> restoredImages;
  // Nothing under a final name was made or changed (a one pass that did
  // not check out, a refusal before the first write).
  bool nothingRestored = false;
  // "<path> (...)": new images removed because the restore ended itself,
  // and existing images it had changed by then.
  std::vector<std::string> removedImages;
  std::vector<std::string> partlyUpdated;
  std::vector<std::string> warnings;  // mismatches passed with --force
  // VM GUID -> the name of its .vmx item ("alpha.vmx"), which names the VM
  // as its datastore folder did; the restore's folders are named by GUID.
  std::map<std::string, std::string> vmxNames;
};

RestoreResult RestoreStream(const std::string& streamPath, const std::string& toDir, const RestoreOptions& options);

}  // namespace dmhost
