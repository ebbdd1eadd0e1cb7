// Restores the file-collection items of a stream as folders:
//
//   DIR/<VM GUID>/<disk name>/<node name>   files with their data, folders
//                                           (empty ones too), symbolic
//                                           links as links
//
// with the nodes' permission bits and modification times, and their owner
// and group when run as root (docs/stream-format.md, "File-collection
// items"). Folders get their modes and times at Finish, after everything in
// them was written.
//
// The rules are those of the rest of the restore (RestoreWriter.h): names
// are checked by the caller (CollectionItemNameFault); every output is
// reached through OutputFolder, so no link below DIR is followed; a file or
// link node is written under a temporary name (TempOutputs, O_EXCL) and
// renamed into place at its complete end (in one pass: once the whole
// stream has checked out), so a node cut short leaves the earlier entry as
// it was; every output path is claimed (OutputClaims), so
// two items never land on one path. A node's own place may hold a file or
// a link of an earlier restore: it is replaced by the rename, which replaces
// the entry itself and never writes through a link. A folder in the way of
// a file or link, or anything that is neither file, link nor folder, leaves
// the node out. A link is created as a link, its target text never
// resolved. Nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/restore/OutputClaims.h"
#include "host/restore/OutputFolder.h"
#include "host/restore/RestoreWriter.h"
#include "host/restore/TempOutputs.h"
#include "host/stream/ItemName.h"
#include "platform/stream/StreamDecoder.h"

class KyEvent;

namespace dmhost {

class CollectionRestore {
 public:
  // `out`, `claims`, `temps` and `result` stay the caller's and outlive
  // this object; items not restored are added to result->leftOut. File and
  // link nodes take their names through `temps` (at once, or held until
  // the stream has checked out).
  CollectionRestore(const OutputFolder& out, OutputClaims* claims, TempOutputs* temps, RestoreResult* result);
  ~CollectionRestore();
  CollectionRestore(const CollectionRestore&) = delete;
  CollectionRestore& operator=(const CollectionRestore&) = delete;

  // The item `p` (its name checked) begins. True when the restore goes on,
  // with active() telling whether its data is wanted; false ends the
  // restore with the reason in *error.
  bool Begin(const vsstream::Item& item, const CollectionItemPath& p, std::string* error);
  bool active() const { return kind_ != 0; }
  // `size` bytes at `at` of the active node; the caller keeps them within
  // the node's size.
  bool Data(uint64_t at, const char* data, size_t size, std::string* error);
  // The active node ended complete: it gets its attributes and its place.
  bool End(const vsstream::Item& item, std::string* error);
  // Forgets the active node, removing its temporary file (a stop, a node
  // cut short or left out part way).
  void Drop();
  // Gives the restored folders their modes and times, deepest first, when
  // `keep`; problems are added to *errors. With `prune` (the whole stream
  // checked out and the user did not ask to keep extra entries) each folder
  // disk's folder is first made equal to the stream: every entry below it
  // the stream does not hold is removed (links removed as links, never
  // followed; each folder walked once, by device and inode), counted in
  // RestoreResult::extraRemoved. `stop` (may be null) ends the walk early.
  void Finish(bool keep, bool prune, KyEvent* stop, std::vector<std::string>* errors);

 private:
  struct Folder {
    std::string rel;
    vsstream::FCFileHeader header;
  };

  bool BeginNode(const vsstream::Item& item, const std::string& rel);
  void PruneExtra(const std::string& diskRel, KyEvent* stop, std::vector<std::string>* errors);
  // Removes the entry `name` of the folder `dirFd` and, for a folder,
  // everything below it; the entries removed are counted.
  bool RemoveEntry(int dirFd, const std::string& name, const std::string& display, KyEvent* stop, int depth,
                   std::vector<std::string>* errors);
  bool PlaceNode(const vsstream::Item& item, std::string* error);
  bool LeaveOut(const vsstream::Item& item, const std::string& why);

  const OutputFolder& out_;
  OutputClaims* claims_;
  TempOutputs* temps_;
  RestoreResult* result_;
  bool root_;
  std::set<std::string> leftOutDisks_;  // "<vm>/<disk>" of containers left out
  std::vector<std::string> disks_;      // "<vm>/<disk>" of containers restored, in order
  // Every node path of the stream, by its "<vm>/<disk>/<node>": true for a
  // folder node, whose entries the stream lists too.
  std::map<std::string, bool> nodes_;
  std::vector<Folder> folders_;

  // The active node.
  int64_t kind_ = 0;  // 0 none, else the header's kind
  vsstream::FCFileHeader header_;
  ScopedFd dir_;
  std::string dirRel_;
  ScopedFd file_;
  std::string leaf_;
  std::string temp_;
  std::string display_;
  std::string linkTarget_;
};

}  // namespace dmhost
