#include "host/ScanReport.h"

#include <cstdio>

#include "host/RestoreLedger.h"

namespace dmhost {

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
