// The one counting of what a stream holds, for every command that reports
// it (copy and run as they write, list and verify as they read, restore as
// it writes): VMs are told apart by GUID (a VM's header comes once per
// reader that sent some of it), disks are its image disks and its folder
// disks, configuration files the VM's own files; the regular files of
// folder disks are counted apart. Fed item headers in stream order.
// Nothing throws (but std::bad_alloc).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace dmhost {

struct StreamCounts {
  uint64_t vms = 0;
  uint64_t disks = 0;        // image disks and folder disks
  uint64_t configFiles = 0;  // a VM's configuration files
  uint64_t folderFiles = 0;  // regular files of its folder disks
};

class StreamCounter {
 public:
  // A file header: a VM header, a disk container, a configuration file or
  // an extent (`container`: its header flag p4).
  void OnItem(const std::string& name, bool container);
  // A file-collection header: a folder disk's container or one of its
  // nodes (`kind` 1 for a regular file).
  void OnCollectionItem(const std::string& name, long long kind);

  StreamCounts counts() const;
  // Adds what `other` counted (another stream of one set): a VM in both
  // is one VM.
  void Absorb(const StreamCounter& other);

 private:
  std::set<std::string> vms_;
  std::set<std::string> disks_;  // "<vm>\<disk>"
  std::set<std::string> files_;  // "<vm>\<file>"
  uint64_t folderFiles_ = 0;
};

// "3 VMs, 5 disks, 5 configuration files", with ", 12 folder-disk files"
// when there are any.
std::string CountsText(const StreamCounts& counts);

}  // namespace dmhost
