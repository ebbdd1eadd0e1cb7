// DiskPlan: what one request asks of each disk of a mounted VM, read once
// from the request's options. A request walks the VM's items twice (a pass
// that opens and announces disks, a pass that sends them); both passes read
// the same plan, so the change id a disk is opened against, whether its
// unchanged extents are left out, where its transfer starts and the name it
// is filed under all come from that one request.
//
// Disks are matched against the options' diskInfoList ignoring ASCII case:
// by snapDiskName in alternate-name mode (the first entry carries one), by
// diskName otherwise. Plain values, no ownership, no failure.
#pragma once

#include <string>
#include <vector>

#include "interfaces/VirtualServerMessages.h"

namespace diskplan {

struct PlannedDisk {
  std::string name;                    // the mount-info Name: key of the disk handles and of source paths
  std::string reportedName;            // the name in the stream (see DiskPlan::Build)
  bool matched = false;                // an options entry names this disk
  bool needed = true;                  // false when that entry says the disk was processed before
  std::string cbtId;                   // change id to read against; empty: read everything
  unsigned long long startExtent = 0;  // first extent to send; 0: from the first
  // Unchanged extents are left out exactly when the disk is read against a change id.
  bool SkipUnchanged() const { return !cbtId.empty(); }
};

class DiskPlan {
 public:
  // One PlannedDisk per name, in the order given (mount-info order). In
  // alternate-name mode a matched disk is reported under its entry's
  // diskName; an unmatched disk, or an entry with an empty diskName, keeps
  // the disk's own name, so no disk is ever filed under an empty name.
  static DiskPlan Build(VirtualServer::SnapSrcPathOptions const& options, std::vector<std::string> const& names);

  bool alternate() const { return alternate_; }
  std::vector<PlannedDisk> const& disks() const { return disks_; }
  // The plan of the disk called `name` (exact comparison, as a source path
  // names a disk); null when no such disk was planned. The first wins when
  // a name was given twice.
  PlannedDisk const* Find(std::string const& name) const;

 private:
  bool alternate_ = false;
  std::vector<PlannedDisk> disks_;
};

// Alternate-name mode: the list is non-empty and its first entry has a snapDiskName.
bool IsAlternateNameMode(VirtualServer::SnapSrcPathOptions const& options);

// The first entry of the options whose key (snapDiskName when `alternate`,
// diskName otherwise) equals `name` ignoring ASCII case; null when none.
VirtualServer::SnapSrcPathDiskInfo const* FindDiskOptions(VirtualServer::SnapSrcPathOptions const& options,
                                                          std::string const& name, bool alternate);

// A plan for the items of a mount-info list for which `isDisk(item)` holds
// (any item type with a string member Name).
template <class Item, class IsDisk>
DiskPlan PlanDisks(VirtualServer::SnapSrcPathOptions const& options, std::vector<Item> const& items, IsDisk isDisk) {
  std::vector<std::string> names;
  for (Item const& item : items) {
    if (isDisk(item)) names.push_back(item.Name);
  }
  return DiskPlan::Build(options, names);
}

}  // namespace diskplan
