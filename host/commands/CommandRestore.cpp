#include <cstdio>
#include <string>

#include "host/commands/Commands.h"
#include "host/restore/RestoreRun.h"
#include "host/restore/RestoreTarget.h"
#include "host/stream/StreamSet.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"

namespace dmhost {

int CmdRestore(const Args& args) {
  ArgParser parser("restore",
                   {{"to"},
                    {"force", false},
                    {"keep-extra", false},
                    {"progress"},
                    {"include", true, true},
                    {"exclude", true, true},
                    {"base", true, true},
                    {"search", true, true}},
                   1, 1);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("restore");
  if (a.Has("include") || a.Has("exclude")) {
    if (!a.Has("to")) throw UsageError("restore", "--to DIR is required");
    if (a.Has("force"))
      throw UsageError("restore", "--force is not taken with --include: nothing is restored in place");
    return CmdRestoreSelected(a.positional()[0], a.Get("to"), a.All("include"), a.All("exclude"), a.All("base"),
                              a.All("search"));
  }
  if (a.Has("base") || a.Has("search")) {
    throw UsageError("restore", "--base and --search are taken with --include only");
  }
  RestoreRequest r;
  r.streamPath = a.positional()[0];
  if (r.streamPath == "-") r.streamPath = kStandardInput;
  if (!a.Has("to")) throw UsageError("restore", "--to DIR is required");
  r.toDir = a.Get("to");
  r.force = a.Has("force");
  r.keepExtra = a.Has("keep-extra");
  r.progress = ParseProgressMode("restore", a.Get("progress", "auto"));
  RefuseRestoreIntoSnapshot(r.toDir, r.force);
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
