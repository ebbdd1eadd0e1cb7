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

namespace dmhost {

namespace {

int VerifyStream(const std::string& path) {
  StreamScan scan = ScanStream(path);
  if (!scan.opened) throw InputError(scan.openError);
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
  ArgParser parser("verify", {}, 1, 1);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("verify");
  const std::string path = a.positional()[0];
  int verified = 0, streams = 0;
  const int code = ForEachSetMember("verify", path, [&](const std::string& member, int, int n) {
    const int one = VerifyStream(member);
    verified += one == kExitOk ? 1 : 0;
    streams = n;
    return one;
  });
  if (streams > 1) std::printf("%s: %d of the set's %d streams verified\n", path.c_str(), verified, streams);
  return code;
}

}  // namespace dmhost
