#include <cstdio>
#include <string>

#include "host/commands/Commands.h"
#include "host/restore/RestoreRun.h"
#include "host/stream/StreamSet.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"

namespace dmhost {

int CmdRestore(const Args& args) {
  ArgParser parser("restore", {{"to"}, {"force", false}, {"progress"}}, 1, 1);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("restore");
  RestoreRequest r;
  r.streamPath = a.positional()[0];
  if (!a.Has("to")) throw UsageError("restore", "--to DIR is required");
  r.toDir = a.Get("to");
  r.force = a.Has("force");
  r.progress = ParseProgressMode("restore", a.Get("progress", "auto"));
  // A set's streams hold disjoint disks and files: restored one after the
  // other; a stop ends the set's restore, not only the stream's.
  bool stopped = false;
  return ForEachSetMember("restore", r.streamPath, [&r, &stopped](const std::string& member, int k, int n) {
    if (stopped) return static_cast<int>(kExitFailed);
    if (n > 1) std::printf("restore: stream %d of %d: %s\n", k, n, member.c_str());
    RestoreRequest one = r;
    one.streamPath = member;
    RestoreResult result;
    const int code = RunRestore(one, &result);
    stopped = result.stopped;
    if (stopped && k < n) {
      std::fprintf(stderr, "restore: not restored: streams %d to %d of the set\n", k + 1, n);
    }
    return code;
  });
}

}  // namespace dmhost
