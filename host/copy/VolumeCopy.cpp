/*
 * Prepares a copy of guest volumes in two steps. RefuseVolumeCopyOptions rejects the options a
 * volume copy cannot honour, then PlanVolumeCopy asks ListGuestVolumeRows about the planned VMs
 * and narrows the CopyPlan in place. What is left in the plan are the VMs with at least one row,
 * and the returned byte count covers partitions and logical volumes.
 */
#include "host/copy/VolumeCopy.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/copy/GuestVolumes.h"
#include "host/util/HostError.h"

namespace dmhost {

void RefuseVolumeCopyOptions(const CopyRequest& request) {
  if (!request.volumes) {
    if (request.usedBlocksOnly) throw UsageError("copy", "--used-blocks-only needs --volumes");
    return;
  }
  if (!request.sincePath.empty()) {
    throw UsageError("copy", "--volumes copies guest volumes whole: they have no change ids for --since");
  }
  if (!request.startExtents.empty()) {
    throw UsageError("copy", "--volumes copies guest volumes whole: --start-extent names a disk");
  }
  // kAutoStreams is tested by name, so an automatic stream count is refused as well as an explicit
  // one above 1.
  if (request.streams > 1 || request.streams == kAutoStreams) {
    throw UsageError("copy", "--volumes writes one stream: --streams hands out disks, not volumes");
  }
}

uint64_t PlanVolumeCopy(const SnapshotListing& listing, bool quiet, CopyPlan* plan, std::vector<std::string>* leftOut) {
  uint64_t bytes = 0;
  std::vector<std::string> withVolumes;
  for (const SnapshotVM& vm : listing.vms) {
    if (std::find(plan->vms.begin(), plan->vms.end(), vm.guid) == plan->vms.end()) continue;
    std::vector<std::string> problems;
    const std::vector<GuestVolumeRow> rows = ListGuestVolumeRows(vm, &problems);
    // Volumes a damaged disk hides are asked for and not copied: the user
    // learns which and why, and the copy's outcome says so.
    for (const std::string& problem : problems) {
      std::fprintf(stderr, "dmhost copy: VM %s: %s: its volumes are not copied\n", vm.guid.c_str(), problem.c_str());
      leftOut->push_back("VM " + vm.guid + ": " + problem);
    }
    // The reader fails a VM that gives it nothing to send; a VM without
    // volumes is simply not part of a volume copy.
    if (rows.empty()) {
      if (!quiet) std::fprintf(stderr, "dmhost copy: VM %s has no guest volumes: not copied\n", vm.guid.c_str());
      continue;
    }
    withVolumes.push_back(vm.guid);
    for (const GuestVolumeRow& row : rows) {
      // A logical volume has partition -1, just like a folder, so only its flag gets it counted
      // here.
      if (row.partition >= 0 || row.logicalVolume) {
        bytes += row.size;
        continue;
      }
      // A VM with nothing but folder volumes stays in the plan and adds 0 to the total.
      plan->folderDisks[vm.guid].push_back(row.guid);
      if (!quiet) {
        std::fprintf(stderr,
                     "dmhost copy: VM %s: volume %s (%s) is a folder of files, not a partition: not copied "
                     "(dmhost files copies its files)\n",
                     vm.guid.c_str(), row.name.c_str(), row.guid.c_str());
      }
    }
  }
  // withVolumes is in listing order, so the plan's own list is filtered instead of replaced by it:
  // a plan of B, A stays B, A even when the listing has A first.
  std::vector<std::string> kept;
  for (const std::string& vm : plan->vms) {
    if (std::find(withVolumes.begin(), withVolumes.end(), vm) != withVolumes.end()) kept.push_back(vm);
  }
  if (kept.empty()) throw InputError(plan->snapshotDir + ": no VM copied has guest volumes");
  plan->vms = kept;
  return bytes;
}

}  // namespace dmhost
