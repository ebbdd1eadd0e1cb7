/*
 * Turns a request's options into one record per disk name, which later passes look up instead of
 * reading the options again. Build picks the matching key once for the whole request, then copies
 * each disk's settings from the first entry that matches. A disk without an entry keeps the
 * defaults: needed, no change id, start 0.
 */
#include "readers/DiskPlan.h"

#include <strings.h>

namespace diskplan {

bool IsAlternateNameMode(VirtualServer::SnapSrcPathOptions const& options) {
  return !options.diskInfoList.empty() && !options.diskInfoList.front().snapDiskName.empty();
}

VirtualServer::SnapSrcPathDiskInfo const* FindDiskOptions(VirtualServer::SnapSrcPathOptions const& options,
                                                          std::string const& name, bool alternate) {
  for (VirtualServer::SnapSrcPathDiskInfo const& entry : options.diskInfoList) {
    std::string const& key = alternate ? entry.snapDiskName : entry.diskName;
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return &entry;
  }
  return nullptr;
}

DiskPlan DiskPlan::Build(VirtualServer::SnapSrcPathOptions const& options, std::vector<std::string> const& names) {
  DiskPlan plan;
  plan.alternate_ = IsAlternateNameMode(options);
  for (std::string const& name : names) {
    PlannedDisk disk;
    disk.name = name;
    disk.reportedName = name;
    if (VirtualServer::SnapSrcPathDiskInfo const* entry = FindDiskOptions(options, name, plan.alternate_)) {
      disk.matched = true;
      disk.needed = entry->processed == 0;
      disk.cbtId = entry->cbtId;
      // A negative start is no extent number; it reads from the first.
      disk.startExtent = entry->startExtent > 0 ? static_cast<unsigned long long>(entry->startExtent) : 0;
      // With snapDiskName "snapA" and diskName "diskA", the disk is still found as "snapA" but is
      // reported as "diskA".
      if (plan.alternate_ && !entry->diskName.empty()) disk.reportedName = entry->diskName;
    }
    plan.disks_.push_back(disk);
  }
  return plan;
}

PlannedDisk const* DiskPlan::Find(std::string const& name) const {
  for (PlannedDisk const& disk : disks_) {
    // Case matters here, unlike in FindDiskOptions: an entry "DISK1" matches disk "disk1", yet
    // Find("DISK1") returns null.
    if (disk.name == name) return &disk;
  }
  return nullptr;
}

}  // namespace diskplan
