/*
 * Flattens the disk entries of a job's requests into a list and returns a function that looks up,
 * by VM and disk name, the base change id and first extent of that disk's copy. Settings and
 * change ids are checked once, when the planner is made. Later calls only search the list, so they
 * don't notice a setting or state record that changes afterwards.
 */
#include "host/job/DiskCopyPlan.h"

#include <strings.h>

#include <map>
#include <memory>
#include <vector>

#include "host/stream/PreviousStream.h"
#include "host/util/FileUtil.h"
#include "host/util/SnapshotFolder.h"
#include "interfaces/VirtualServerMessages.h"
#include "platform/settings/Settings.h"
#include "platform/vdisk/ExtentSize.h"

namespace dmhost {

namespace {

struct PlannedDisk {
  std::string vm;  // canonical GUID
  std::string name;
  std::string snapName;
  CPipelayer::DiskCopy copy;
};

// Where the disk reader keeps change-id state (docs/settings.md).
std::string ChangeStateDir() {
  // An explicit state folder wins; otherwise it is "changeids" under the job results folder, or ""
  // when neither is set.
  std::string dir;
  if (platform::Settings::GetString("ChangeTracking", "sStateDir", &dir) && !dir.empty()) {
    return platform::Settings::ResolvePath(dir);
  }
  std::string results = platform::Settings::GetString("Platform", "sJobResultsDir", "");
  return results.empty() ? "" : JoinPath(platform::Settings::ResolvePath(results), "changeids");
}

std::string RequestVM(const std::string& srcPath) { return CanonicalGuid(RequestTop(srcPath)); }

}  // namespace

std::function<CPipelayer::DiskCopy(const std::string&, const std::string&)> DiskCopyPlanner(const JobSpec& job) {
  // Shared, because the returned function outlives this call and may be copied.
  auto disks = std::make_shared<std::vector<PlannedDisk>>();
  // A base the reader cannot use makes it send every extent: a full copy.
  const std::string stateDir = ChangeStateDir();
  const long long configured = platform::Settings::GetNumber("VirtualDisk", "nExtentSize", 0LL);
  const uint64_t extentSize = configured > 0 ? static_cast<uint64_t>(configured) : vdisk::kDefaultExtentSize;
  for (const ArchiveFileSpec& archive : job.archiveFiles) {
    for (const RequestSpec& request : archive.requests) {
      VirtualServer::SnapSrcPathOptions options;
      if (!request.hasOptions || !options.Decode(request.options)) continue;
      std::string vm = RequestVM(request.srcPath);
      for (const VirtualServer::SnapSrcPathDiskInfo& entry : options.diskInfoList) {
        // A disk marked done is not sent by this request: its entry plans nothing.
        if (entry.processed != 0) continue;
        PlannedDisk d;
        d.vm = vm;
        d.name = entry.diskName;
        d.snapName = entry.snapDiskName;
        if (!entry.cbtId.empty() && WhyChangeIdUnusable(stateDir, extentSize, entry.cbtId).empty()) {
          d.copy.baseChangeId = entry.cbtId;
        }
        // Extents count from 1, so 0 and negative values mean the start of the disk.
        d.copy.startExtent = entry.startExtent > 1 ? static_cast<unsigned long long>(entry.startExtent) : 1;
        disks->push_back(d);  // a later request for the same disk overrides
      }
    }
  }
  return [disks](const std::string& vm, const std::string& disk) {
    std::string guid = CanonicalGuid(vm);
    CPipelayer::DiskCopy found;
    // The loop doesn't stop at a match, which is how the last entry wins; an entry answers to
    // either its disk name or its snapshot disk name.
    for (const PlannedDisk& d : *disks) {
      bool named = strcasecmp(d.name.c_str(), disk.c_str()) == 0 ||
                   (!d.snapName.empty() && strcasecmp(d.snapName.c_str(), disk.c_str()) == 0);
      if (named && d.vm == guid) found = d.copy;
    }
    return found;
  };
}

}  // namespace dmhost
