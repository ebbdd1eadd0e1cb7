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
  for (const auto& entry : scan.diskCopies) {
    std::printf("copy of disk \\%s: %s\n", entry.first.c_str(), DescribeDiskCopy(entry.second).c_str());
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
