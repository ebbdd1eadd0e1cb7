// What a stream holds as a tree, VM -> disks, folder disks and files, for
// `list --summary`: built from the items of a scan as they end, one entry
// per disk (not per extent), so its size follows the disks and files, not
// the extents. Nothing throws (but std::bad_alloc).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/stream/StreamScan.h"

namespace dmhost {

struct TreeEntry {
  std::string name;
  uint64_t size = 0;     // the disk's or file's size as its header says
  uint64_t extents = 0;  // of an image disk
  uint64_t files = 0;    // regular files of a folder disk
  uint64_t data = 0;     // data bytes
  uint64_t holes = 0;    // hole bytes
  bool complete = true;  // every item of it ended complete
};

struct TreeVM {
  std::string guid;
  std::vector<TreeEntry> disks, folderDisks, files;
};

class StreamTree {
 public:
  void Add(const ItemSummary& item);
  // VMs in the order they came first.
  std::vector<TreeVM> VMs() const;

 private:
  TreeEntry* Entry(std::vector<TreeEntry>* list, const std::string& name);
  std::vector<TreeVM> vms_;
  std::map<std::string, size_t> index_;
};

// The tree as text lines ("VM <guid>", "  disk <name>: ...") or as JSON,
// one object per VM.
void PrintTreeText(const std::vector<TreeVM>& vms);
void PrintTreeJson(const std::vector<TreeVM>& vms);

}  // namespace dmhost
