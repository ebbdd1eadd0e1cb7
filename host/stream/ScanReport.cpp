#include "host/stream/ScanReport.h"

#include <cstdio>
#include <string>

namespace dmhost {

std::string DescribeDiskCopy(const vsstream::DiskInfo& info) {
  if (!info.copyKnown) return "a copy of a stream without copy information (format 1.0)";
  std::string what = info.baseChangeId.empty() ? "a full copy" : "the changes since change id " + info.baseChangeId;
  if (info.startExtent > 1) return what + " from extent " + std::to_string(info.startExtent) + " on";
  return what;
}

// One line per disk: a full copy, or the changes since which base.
void PrintDiskCopies(const StreamScan& scan) {
  // What the stream holds of each disk, not only what its copy was asked
  // to be: a disk named by its information record alone is not in it, and
  // one with a failed extent is no whole copy.
  for (const auto& entry : scan.diskCopies) {
    std::string holds = DescribeDiskCopy(entry.second);
    if (!scan.diskContainers.count(entry.first)) {
      holds = "not in the stream (only its information record: " + holds + ")";
    } else {
      auto bad = scan.incompleteDisks.find(entry.first);
      if (bad != scan.incompleteDisks.end()) {
        holds += ", incomplete: item \"" + bad->second + "\" ended as failed or was cut";
      }
    }
    std::printf("copy of disk \\%s: %s\n", entry.first.c_str(), holds.c_str());
  }
}

void PrintFileEntryCounts(const StreamScan& scan) {
  const FileEntryCounts& c = scan.fileEntries;
  if (c.Total() == 0) return;
  std::printf("file entries: %llu files, %llu folders, %llu links, %llu bytes\n",
              static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.folders),
              static_cast<unsigned long long>(c.links), static_cast<unsigned long long>(c.bytes));
}

}  // namespace dmhost
