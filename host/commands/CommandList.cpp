// dmhost list: one line per item of a stream, then its totals.
#include <cstdio>
#include <string>

#include "host/commands/Commands.h"
#include "host/stream/ScanReport.h"
#include "host/stream/StreamScan.h"
#include "host/stream/StreamSet.h"
#include "host/stream/StreamTree.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"
#include "host/util/JsonText.h"
#include "platform/stream/StreamFormat.h"

namespace dmhost {

namespace {

// The closing object of `list --json` (docs/host.md, "JSON output").
std::string ListTotalsJson(const std::string& path, const StreamScan& scan, uint64_t items) {
  // Both end-record fields hang on hasEnd: without an end record jobSucceeded is false, so a
  // truncated stream never passes for a job that succeeded.
  JsonObject o;
  o.Add("stream", path)
      .Add("items", items)
      .Add("vms", static_cast<uint64_t>(scan.vmCount))
      .Add("disks", static_cast<uint64_t>(scan.diskCount))
      .Add("extents", static_cast<uint64_t>(scan.extentCount))
      .Add("configurationFiles", static_cast<uint64_t>(scan.configFileCount))
      .Add("folderDiskFiles", static_cast<uint64_t>(scan.folderFileCount))
      .Add("endRecord", scan.hasEnd)
      .Add("jobSucceeded", scan.hasEnd && scan.end.jobSucceeded)
      .Add("readToEnd", scan.readToEnd);
  // The key is there only when the scan found a problem; a reader of the JSON tests for its
  // presence, not for an empty text.
  if (scan.problem) o.Add("problem", scan.problemText);
  return o.Text();
}

// `list --json` and `list --summary`: an object per item, or the tree, in
// place of the table.
int ListStreamAs(const std::string& path, bool json, bool summary) {
  // Filled only with --summary, since the tree can be printed only once the whole stream is
  // scanned. Plain --json keeps nothing per item and prints each object as the scan reaches it.
  StreamTree tree;
  uint64_t items = 0;
  StreamScan scan = ScanStream(path, [&](const ItemSummary& item) {
    ++items;
    if (summary) {
      tree.Add(item);
    } else {
      JsonObject o;
      o.Add("item", item.name)
          .Add("ended", ItemEndingName(item.ending))
          .Add("size", item.size)
          .Add("dataBytes", item.dataBytes)
          .Add("storedBytes", item.storedDataBytes)
          .Add("holeBytes", item.holeBytes);
      std::printf("%s\n", o.Text().c_str());
    }
  });
  // Checked before the tree and totals are printed, so a stream that would not open ends in an
  // error and not in totals of zero.
  if (!scan.opened) throw InputError(scan.openError);
  if (summary && json) PrintTreeJson(tree.VMs());
  if (summary && !json) PrintTreeText(tree.VMs());
  // With --json the totals object comes last, after the item objects or the tree.
  if (json) {
    std::printf("%s\n", ListTotalsJson(path, scan, items).c_str());
  } else {
    std::printf("VMs %llu, disks %llu, extents %llu, configuration files %llu, folder-disk files %llu\n",
                static_cast<unsigned long long>(scan.vmCount), static_cast<unsigned long long>(scan.diskCount),
                static_cast<unsigned long long>(scan.extentCount),
                static_cast<unsigned long long>(scan.configFileCount),
                static_cast<unsigned long long>(scan.folderFileCount));
    if (!scan.readToEnd) std::printf("stream: cannot be read to its end: %s\n", scan.decodeError.c_str());
  }
  // The exit code follows readToEnd alone: a stream read to its end gives kExitOk even when the
  // totals object carries a problem.
  return scan.readToEnd ? kExitOk : kExitFailed;
}

int ListStream(const std::string& path) {
  // Indexed by the numeric value of the item's ending and printed below as complete, failed and
  // cut. The enum's values must therefore stay 0, 1 and 2 in that order, or the totals are
  // mislabelled or written out of bounds.
  uint64_t counts[3] = {0, 0, 0};
  uint64_t items = 0, size = 0, diskSize = 0, data = 0, stored = 0, holes = 0;
  bool headed = false;
  // A compressed stream (2.x) has a column more: the bytes it stores of
  // each item's data.
  bool compressed = false;
  // The heading waits for the first item because only then is it known whether the STORED column
  // is needed. The headed flag makes later calls do nothing, so it can be called before each row.
  auto head = [&headed, &compressed]() {
    if (headed) return;
    if (compressed) {
      std::printf("%-8s %14s %14s %14s %14s  %s\n", "ENDED", "SIZE", "DATA", "STORED", "HOLES", "NAME");
    } else {
      std::printf("%-8s %14s %14s %14s  %s\n", "ENDED", "SIZE", "DATA", "HOLES", "NAME");
    }
    headed = true;
  };
  StreamScan scan = ScanStream(path, [&](const ItemSummary& item) {
    // Set before head() runs, since the first call fixes the columns. Once true it stays true for
    // the rest of the stream.
    compressed = compressed || item.compressedStream;
    head();
    std::printf("%-8s %14llu %14llu ", ItemEndingName(item.ending), static_cast<unsigned long long>(item.size),
                static_cast<unsigned long long>(item.dataBytes));
    if (compressed) std::printf("%14llu ", static_cast<unsigned long long>(item.storedDataBytes));
    std::printf("%14llu  %s\n", static_cast<unsigned long long>(item.holeBytes), item.name.c_str());
    ++items;
    ++counts[static_cast<int>(item.ending)];
    // A disk's size is that of its extents again: the totals keep them apart.
    (item.container ? diskSize : size) += item.size;
    data += item.dataBytes;
    stored += item.storedDataBytes;
    holes += item.holeBytes;
  });
  if (!scan.opened) throw InputError(scan.openError);
  // A stream without items never ran the callback, so the version in its start record decides
  // here, and head() still prints a heading above the totals.
  compressed = compressed || scan.start.versionMajor >= vsstream::kCompressedVersionMajor;
  head();
  // With 700 stored bytes this reads " (stored 700)" after the data total; for an uncompressed
  // stream it is empty and the line keeps its shorter form.
  const std::string storedText = compressed ? " (stored " + std::to_string(stored) + ")" : "";
  std::printf(
      "total: %llu items (%llu complete, %llu failed, %llu cut), size %llu, data %llu%s, holes %llu; "
      "disk sizes %llu (not added: their extents are)\n",
      static_cast<unsigned long long>(items), static_cast<unsigned long long>(counts[0]),
      static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
      static_cast<unsigned long long>(size), static_cast<unsigned long long>(data), storedText.c_str(),
      static_cast<unsigned long long>(holes), static_cast<unsigned long long>(diskSize));
  std::printf("VMs %llu, disks %llu, extents %llu, configuration files %llu\n",
              static_cast<unsigned long long>(scan.vmCount), static_cast<unsigned long long>(scan.diskCount),
              static_cast<unsigned long long>(scan.extentCount), static_cast<unsigned long long>(scan.configFileCount));
  PrintDiskCopies(scan);
  PrintFileEntryCounts(scan);
  if (scan.collectionCount > 0) {
    std::printf("file collections %llu, nodes %llu\n", static_cast<unsigned long long>(scan.collectionCount),
                static_cast<unsigned long long>(scan.nodeCount));
  }
  if (scan.hasEnd) {
    std::printf("stream: end record present, the job %s\n", scan.end.jobSucceeded ? "succeeded" : "failed");
  }
  // The totals above cover what was read before the break, so they are printed even for a stream
  // that then fails here.
  if (!scan.readToEnd) {
    std::printf("stream: cannot be read to its end: %s\n", scan.decodeError.c_str());
    return kExitFailed;
  }
  // A problem in a stream that could be read to its end is reported but leaves the exit code at
  // kExitOk: listing shows what is there and does not judge it.
  if (scan.problem) std::printf("first problem: %s\n", scan.problemText.c_str());
  return kExitOk;
}

}  // namespace

// Exactly one positional argument is accepted, which is what makes positional()[0] below valid.
int CmdList(const Args& args) {
  ArgParser parser("list", {{"json", false}, {"summary", false}}, 1, 1);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("list");
  const bool json = a.Has("json"), summary = a.Has("summary");
  return ForEachSetMember("list", a.positional()[0], [json, summary](const std::string& member, int k, int n) {
    // The heading appears only for a set of several streams, with a blank line before each but the
    // first. JSON output goes without it, so that standard output holds nothing but JSON.
    if (n > 1 && !json) std::printf("%sstream %d of %d: %s\n", k > 1 ? "\n" : "", k, n, member.c_str());
    return json || summary ? ListStreamAs(member, json, summary) : ListStream(member);
  });
}

}  // namespace dmhost
