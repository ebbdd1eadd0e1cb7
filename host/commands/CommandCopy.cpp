#include <cstdint>
#include <string>

#include "host/commands/Commands.h"
#include "host/copy/CopyRun.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"
#include "platform/vdisk/ExtentSize.h"

namespace dmhost {

int CmdCopy(const Args& args) {
  ArgParser parser("copy",
                   {{"snapshot"},
                    {"out"},
                    {"vm", true, true},
                    {"since"},
                    {"start-extent", true, true},
                    {"extent-size"},
                    {"log-dir"},
                    {"state-dir"},
                    {"progress"},
                    {"streams"},
                    {"compress"},
                    {"force", false},
                    {"volumes", false},
                    {"used-blocks-only", false},
                    {"dry-run", false},
                    {"json", false}},
                   0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("copy");
  CopyRequest r;
  r.snapshotDir = a.Get("snapshot");
  r.outPath = a.Get("out");
  r.vms = a.All("vm");
  r.sincePath = a.Get("since");
  for (const std::string& s : a.All("start-extent")) {
    size_t eq = s.rfind('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("copy", "--start-extent takes DISK=N, not '" + s + "'");
    uint64_t n = ParseCount("copy", "the extent of --start-extent " + s, s.substr(eq + 1));
    if (n == 0) throw UsageError("copy", "--start-extent " + s + ": extents are numbered from 1");
    r.startExtents.emplace_back(s.substr(0, eq), n);
  }
  if (a.Has("extent-size")) {
    r.extentSize = ParseCount("copy", "--extent-size", a.Get("extent-size"));
    if (!vdisk::ValidExtentSize(r.extentSize)) {
      throw UsageError("copy", std::string("--extent-size must be ") + vdisk::kExtentSizeRule);
    }
  }
  r.logDir = a.Get("log-dir");
  r.stateDir = a.Get("state-dir");
  r.force = a.Has("force");
  r.volumes = a.Has("volumes");
  r.usedBlocksOnly = a.Has("used-blocks-only");
  r.dryRun = a.Has("dry-run");
  r.json = a.Has("json");
  r.compression = a.Get("compress");
  r.progress = ParseProgressMode("copy", a.Get("progress", "auto"));
  if (a.Has("streams")) {
    const std::string n = a.Get("streams");
    uint64_t count = n == "auto" ? 1 : ParseCount("copy", "--streams", n);
    if (count == 0 || count > kMaxStreams) {
      throw UsageError("copy", "--streams takes auto or a count from 1 to " + std::to_string(kMaxStreams));
    }
    r.streams = n == "auto" ? kAutoStreams : static_cast<int>(count);
  }
  SessionResult result;
  return RunCopy(r, &result);
}

}  // namespace dmhost
