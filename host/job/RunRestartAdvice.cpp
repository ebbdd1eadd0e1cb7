/*
 * Builds the restart text from the disk the tracker last saw: none, a folder disk or an extent
 * disk.
 */
#include "host/job/RunRestartAdvice.h"

namespace dmhost {

std::string RunRestartAdvice(const std::string& jobPath, const CopyTracker& tracker) {
  const DiskProgress* disk = tracker.CurrentDisk();
  if (disk == nullptr) return "To finish, run the job " + jobPath + " again.\n";
  if (disk->isCollection) {
    return "To finish, run the job again from the request of VM " + disk->vm + " (folder disk \"" + disk->disk +
           "\" was cut; folder disks are copied whole, so it is sent again), or run the whole job again.\n";
  }
  // Extents up to lastExtent are taken as done, so a disk whose lastExtent is 41 restarts at 42.
  return "To finish, run the job again from the request of VM " + disk->vm + ", with a diskInfoList entry for disk \"" +
         disk->disk + "\" whose startExtent is " + std::to_string(disk->lastExtent + 1) +
         " (docs/host.md), or run the whole job again.\n";
}

}  // namespace dmhost
