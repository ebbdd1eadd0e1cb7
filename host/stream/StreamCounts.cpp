/*
 * Splits each item name and files its parts as keys in sets, so a VM, disk or configuration file
 * met again counts once. Counts are the set sizes; folder files are a running sum without names.
 */
#include "host/stream/StreamCounts.h"

#include "host/job/CopySummary.h"
#include "host/stream/ItemName.h"

namespace dmhost {

void StreamCounter::OnItem(const std::string& name, bool container) {
  ItemPath p = SplitItemName(name);
  if (p.levels >= 1 && !p.vm.empty()) vms_.insert(p.vm);
  // An extent such as "\A\d0\Extent3" has three levels: it counts its VM but adds no disk, so
  // image disks come from container headers alone.
  if (p.levels != 2) return;
  (container ? disks_ : files_).insert(p.vm + "\\" + p.name);
}

void StreamCounter::OnCollectionItem(const std::string& name, long long kind) {
  CollectionItemPath p = SplitCollectionItemName(name);
  if (!p.valid) return;
  vms_.insert(p.vm);
  if (p.container) {
    disks_.insert(p.vm + "\\" + p.disk);
  } else if (kind == 1) {
    ++folderFiles_;
  }
}

void StreamCounter::Absorb(const StreamCounter& other) {
  vms_.insert(other.vms_.begin(), other.vms_.end());
  disks_.insert(other.disks_.begin(), other.disks_.end());
  files_.insert(other.files_.begin(), other.files_.end());
  // Added, not merged: a folder file present in both streams counts twice.
  folderFiles_ += other.folderFiles_;
}

StreamCounts StreamCounter::counts() const {
  StreamCounts c;
  c.vms = vms_.size();
  c.disks = disks_.size();
  c.configFiles = files_.size();
  c.folderFiles = folderFiles_;
  return c;
}

std::string CountsText(const StreamCounts& c) {
  std::string text = CountOf(c.vms, "VM", "VMs") + ", " + CountOf(c.disks, "disk", "disks") + ", " +
                     CountOf(c.configFiles, "configuration file", "configuration files");
  if (c.folderFiles > 0) text += ", " + CountOf(c.folderFiles, "folder-disk file", "folder-disk files");
  return text;
}

}  // namespace dmhost
