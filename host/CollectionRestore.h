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
// Names come from the stream and are checked before use: the VM GUID one
// path component, the disk name and the node name relative paths of
// components without "." or ".."; another name is refused. Nothing is
// written through a link: every level is opened with O_NOFOLLOW relative to
// its parent, an entry already at a node's place that is not a folder is
// removed and the node created anew (O_EXCL), and a link is created as a
// link and never followed. A node whose item failed is removed again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream/StreamDecoder.h"

namespace dmhost {

struct CollectionTotals {
  uint64_t collections = 0;  // container items
  uint64_t nodes = 0;        // nodes restored complete
  uint64_t failedNodes = 0;  // nodes of failed or cut items, removed again
  uint64_t dataBytes = 0;
};

class CollectionRestore {
 public:
  explicit CollectionRestore(const std::string& toDir);
  ~CollectionRestore();
  CollectionRestore(const CollectionRestore&) = delete;
  CollectionRestore& operator=(const CollectionRestore&) = delete;

  // Every call returns false with the reason in *why (a refused name names
  // the item) and ends the restore.
  bool Begin(const vsstream::Item& item, std::string* why);
  bool Data(const vsstream::Item& item, uint64_t offset, const char* data, size_t size, std::string* why);
  bool End(const vsstream::Item& item, const vsstream::EndOfItem& end, std::string* why);
  // Gives the restored folders their modes and times, deepest first.
  bool Finish(std::string* why);

  const CollectionTotals& totals() const { return totals_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  CollectionTotals totals_;
};

}  // namespace dmhost
