/*
 * Prints what a stream holds, or whether it passes verification, without writing anything but
 * text. Both commands read the stream once through ScanStream and differ in what they make of the
 * result: the list shows each item as it is scanned and tolerates a problem as long as the stream
 * can be read to its end, while verify prints nothing until the scan is over and fails on any
 * problem.
 */
#include <cstdio>

#include "host/ArgParser.h"
#include "host/Commands.h"
#include "host/HostError.h"
#include "host/StreamScan.h"

namespace dmhost {

namespace {

// Silent when there are no file entries, so streams without them keep a shorter report.
void PrintFileEntryCounts(const StreamScan& scan) {
  const FileEntryCounts& c = scan.fileEntries;
  if (c.Total() == 0) return;
  std::printf("file entries: %llu files, %llu folders, %llu links, %llu bytes\n",
              static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.folders),
              static_cast<unsigned long long>(c.links), static_cast<unsigned long long>(c.bytes));
}

}  // namespace

int CmdList(const Args& args) {
  ArgParser parser("list", {}, 1, 1);
  ParsedArgs a = parser.Parse(args);
  // Help is answered before the positional argument is used, since a help request need not carry a
  // path.
  if (a.help()) return PrintHelp("list");
  const std::string path = a.positional()[0];
  uint64_t counts[3] = {0, 0, 0};
  uint64_t items = 0, size = 0, data = 0, holes = 0;
  // The heading waits for the first item, so a stream that cannot be opened or holds no items
  // prints none.
  bool headed = false;
  StreamScan scan = ScanStream(path, [&](const ItemSummary& item) {
    if (!headed) {
      std::printf("%-8s %14s %14s %14s  %s\n", "ENDED", "SIZE", "DATA", "HOLES", "NAME");
      headed = true;
    }
    std::printf("%-8s %14llu %14llu %14llu  %s\n", ItemEndingName(item.ending),
                static_cast<unsigned long long>(item.size), static_cast<unsigned long long>(item.dataBytes),
                static_cast<unsigned long long>(item.holeBytes), item.name.c_str());
    ++items;
    // The ending serves as the index, so its values have to stay 0 complete, 1 failed and 2 cut,
    // the order in which the total line prints them. A further ending would need a larger array.
    ++counts[static_cast<int>(item.ending)];
    size += item.size;
    data += item.dataBytes;
    holes += item.holeBytes;
  });
  // Checked only after the scan, because opening happens inside it; the totals mean nothing if it
  // failed.
  if (!scan.opened) throw InputError(scan.openError);
  std::printf("total: %llu items (%llu complete, %llu failed, %llu cut), size %llu, data %llu, holes %llu\n",
              static_cast<unsigned long long>(items), static_cast<unsigned long long>(counts[0]),
              static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(data),
              static_cast<unsigned long long>(holes));
  std::printf("VMs %llu, disks %llu, extents %llu, configuration files %llu\n",
              static_cast<unsigned long long>(scan.vmCount), static_cast<unsigned long long>(scan.diskCount),
              static_cast<unsigned long long>(scan.extentCount), static_cast<unsigned long long>(scan.configFileCount));
  PrintFileEntryCounts(scan);
  if (scan.collectionCount > 0) {
    std::printf("file collections %llu, nodes %llu\n", static_cast<unsigned long long>(scan.collectionCount),
                static_cast<unsigned long long>(scan.nodeCount));
  }
  // The job's outcome is known only from the end record, so nothing is said about it when that
  // record is absent.
  if (scan.hasEnd) {
    std::printf("stream: end record present, the job %s\n", scan.end.jobSucceeded ? "succeeded" : "failed");
  }
  // The totals above then cover just the part that was read. This is the one scan result that
  // gives the list a failing exit code; a problem in a stream read to its end is printed and still
  // returns kExitOk.
  if (!scan.readToEnd) {
    std::printf("stream: cannot be read to its end: %s\n", scan.decodeError.c_str());
    return kExitFailed;
  }
  if (scan.problem) std::printf("first problem: %s\n", scan.problemText.c_str());
  return kExitOk;
}

int CmdVerify(const Args& args) {
  ArgParser parser("verify", {}, 1, 1);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("verify");
  const std::string path = a.positional()[0];
  StreamScan scan = ScanStream(path);
  if (!scan.opened) throw InputError(scan.openError);
  // Goes to stderr, so stdout carries only the confirmation of a verified stream.
  if (scan.problem) {
    std::fprintf(stderr, "%s: not verified: %s\n", path.c_str(), scan.problemText.c_str());
    return kExitFailed;
  }
  std::printf(
      "%s: verified: %llu VMs, %llu disks, %llu extents, %llu configuration files; %llu records, "
      "%llu data bytes, %llu hole bytes\n",
      path.c_str(), static_cast<unsigned long long>(scan.vmCount), static_cast<unsigned long long>(scan.diskCount),
      static_cast<unsigned long long>(scan.extentCount), static_cast<unsigned long long>(scan.configFileCount),
      static_cast<unsigned long long>(scan.end.records), static_cast<unsigned long long>(scan.end.dataBytes),
      static_cast<unsigned long long>(scan.end.holeBytes));
  PrintFileEntryCounts(scan);
  if (scan.collectionCount > 0) {
    std::printf("%s: verified: %llu file collections, %llu nodes\n", path.c_str(),
                static_cast<unsigned long long>(scan.collectionCount), static_cast<unsigned long long>(scan.nodeCount));
  }
  return kExitOk;
}

}  // namespace dmhost
