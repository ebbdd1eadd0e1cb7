// dmhost verify: the whole stream checked, the first problem named with its
// byte offset (the checks themselves are StreamScan's).
#include <cstdio>
#include <string>

#include "host/commands/Commands.h"
#include "host/stream/ScanReport.h"
#include "host/stream/StreamScan.h"
#include "host/stream/StreamSet.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"
#include "host/util/JsonText.h"

namespace dmhost {

namespace {

// The verify object of docs/host.md ("JSON output").
std::string VerifyJson(const std::string& path, const StreamScan& scan) {
  JsonObject o;
  o.Add("stream", path).Add("verified", !scan.problem);
  // These two keys appear only on a failure, while the counts below are added either way; a reader
  // must test "verified" before looking for "offset".
  if (scan.problem) o.Add("problem", scan.problemText).Add("offset", static_cast<uint64_t>(scan.problemOffset));
  o.Add("vms", static_cast<uint64_t>(scan.vmCount))
      .Add("disks", static_cast<uint64_t>(scan.diskCount))
      .Add("extents", static_cast<uint64_t>(scan.extentCount))
      .Add("configurationFiles", static_cast<uint64_t>(scan.configFileCount))
      .Add("folderDiskFiles", static_cast<uint64_t>(scan.folderFileCount))
      .Add("records", static_cast<uint64_t>(scan.end.records))
      .Add("dataBytes", static_cast<uint64_t>(scan.end.dataBytes))
      .Add("holeBytes", static_cast<uint64_t>(scan.end.holeBytes));
  return o.Text();
}

// Scans one stream and reports it as JSON or text. A file that could not be opened throws in both
// modes, so it gets no JSON object; a problem inside an opened stream is printed and returned as
// kExitFailed.
int VerifyStream(const std::string& path, bool json) {
  StreamScan scan = ScanStream(path);
  if (!scan.opened) throw InputError(scan.openError);
  if (json) {
    std::printf("%s\n", VerifyJson(path, scan).c_str());
    return scan.problem ? kExitFailed : kExitOk;
  }
  // The hint needs all three conditions. Version 0 with a problem at offset 0 gets it, the same
  // version with a problem at offset 512 does not, and neither does a text containing "stream
  // version", so rewording that message in the scan changes what is printed here.
  if (scan.problem) {
    // Nothing read back as the start record: the file is no stream at all.
    const bool noStream = scan.start.versionMajor == 0 && scan.problemOffset == 0 &&
                          scan.problemText.find("stream version") == std::string::npos;
    std::fprintf(stderr, "%s: not verified: %s%s\n", path.c_str(),
                 noStream ? "this is not a dmhost stream (it does not begin with a stream's start record): " : "",
                 scan.problemText.c_str());
    return kExitFailed;
  }
  std::printf(
      "%s: verified: %llu VMs, %llu disks, %llu extents, %llu configuration files; %llu records, "
      "%llu data bytes, %llu hole bytes\n",
      path.c_str(), static_cast<unsigned long long>(scan.vmCount), static_cast<unsigned long long>(scan.diskCount),
      static_cast<unsigned long long>(scan.extentCount), static_cast<unsigned long long>(scan.configFileCount),
      static_cast<unsigned long long>(scan.end.records), static_cast<unsigned long long>(scan.end.dataBytes),
      static_cast<unsigned long long>(scan.end.holeBytes));
  // Reached only in text mode and for a stream without a problem, so these lines never mix with
  // JSON.
  PrintDiskCopies(scan);
  PrintFileEntryCounts(scan);
  if (scan.collectionCount > 0) {
    std::printf("%s: verified: %llu file collections, %llu nodes\n", path.c_str(),
                static_cast<unsigned long long>(scan.collectionCount), static_cast<unsigned long long>(scan.nodeCount));
  }
  return kExitOk;
}

}  // namespace

int CmdVerify(const Args& args) {
  ArgParser parser("verify", {{"json", false}}, 1, 1);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("verify");
  const std::string path = a.positional()[0];
  const bool json = a.Has("json");
  int verified = 0, streams = 0;
  // The callback keeps its own tally beside the exit code that ForEachSetMember returns. It stores
  // n on every call because the set's size is known only there; streams stays 0 if no member is
  // visited.
  const int code = ForEachSetMember("verify", path, [&](const std::string& member, int, int n) {
    const int one = VerifyStream(member, json);
    verified += one == kExitOk ? 1 : 0;
    streams = n;
    return one;
  });
  // With three members visited and one failing, this prints "2 of the set's 3 streams verified". A
  // lone stream needs no total, and under --json the line would break output made of one object
  // per line.
  if (streams > 1 && !json) std::printf("%s: %d of the set's %d streams verified\n", path.c_str(), verified, streams);
  return code;
}

}  // namespace dmhost
