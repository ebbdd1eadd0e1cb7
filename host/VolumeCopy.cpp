/*
 * Checks, sizes and explains a copy made with --volumes. PlanVolumeCopy looks only at VMs already
 * chosen in plan->vms, so that list must be filled first; it returns the bytes of their partitions
 * and notes the other volumes in folderDisks.
 */
#include "host/VolumeCopy.h"

#include <algorithm>
#include <cstdio>

#include "host/GuestVolumes.h"
#include "host/HostError.h"
#include "host/ShellQuote.h"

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
}

uint64_t PlanVolumeCopy(const SnapshotListing& listing, bool quiet, CopyPlan* plan) {
  uint64_t bytes = 0;
  for (const SnapshotVM& vm : listing.vms) {
    if (std::find(plan->vms.begin(), plan->vms.end(), vm.guid) == plan->vms.end()) continue;
    for (const GuestVolumeRow& row : ListGuestVolumeRows(vm)) {
      // Partition 0 still counts as bytes to copy; only a negative number marks a folder of files,
      // which adds nothing to the sum.
      if (row.partition >= 0) {
        bytes += row.size;
        continue;
      }
      plan->folderDisks[vm.guid].push_back(row.guid);
      if (!quiet) {
        std::fprintf(stderr,
                     "dmhost copy: VM %s: volume %s (%s) is a folder of files, not a partition: not copied "
                     "(dmhost files copies its files)\n",
                     vm.guid.c_str(), row.name.c_str(), row.guid.c_str());
      }
    }
  }
  return bytes;
}

void PrintVolumeRestartAdvice(const CopyRequest& request, const CopyPlan& plan) {
  std::string vms;
  for (const std::string& vm : plan.vms) vms += " --vm " + vm;
  // The suffix is added before quoting so that it ends up inside the quotes. For the VMs a and b
  // the command ends in " --vm a --vm b".
  std::fprintf(stderr, "To finish the copy, run it again whole:\n  dmhost copy --snapshot %s --out %s --volumes%s%s\n",
               ShellQuote(request.snapshotDir).c_str(), ShellQuote(request.outPath + ".part2").c_str(),
               request.usedBlocksOnly ? " --used-blocks-only" : "", vms.c_str());
}

}  // namespace dmhost
