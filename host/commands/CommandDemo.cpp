/*
 * Proves the copy and restore path on a sample snapshot it builds itself. CmdDemo makes the folder
 * and the sample, then runs Round twice: a full copy, then, after changing the sample, an
 * incremental one against the first stream. Each round copies, verifies the stream, restores it
 * and compares the result with the source, stopping at the first problem. The rounds share the
 * change id folder and the restore folder, so the second depends on what the first left there.
 */
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "host/commands/Commands.h"
#include "host/copy/CopyRun.h"
#include "host/demo/DemoCompare.h"
#include "host/demo/DemoDatastore.h"
#include "host/job/CopySummary.h"
#include "host/restore/RestoreRun.h"
#include "host/stream/StreamScan.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"

namespace dmhost {

namespace {

// Drops line ends from the end of a text, so "a differs\n" becomes "a differs" and the problem
// sits on one result line.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void PrintCopy(const char* label, const SessionResult& r) {
  // The rate counts bytes read from the source, not bytes sent: 50000000 bytes in 2 seconds give
  // 25000000 per second even if most were holes. A run too short to time gives 0 instead of a
  // division by zero.
  double rate = r.seconds > 0 ? static_cast<double>(r.bytesRead) / r.seconds : 0;
  std::printf("%s: %s, %s, %s; %s data and %s holes (all-zero extents) sent; %s not sent; %s/s\n", label,
              CountOf(r.vms, "VM", "VMs").c_str(), CountOf(r.disks, "disk", "disks").c_str(),
              CountOf(r.files, "configuration file", "configuration files").c_str(),
              HumanBytes(r.outcome.totals.dataBytes).c_str(), HumanBytes(r.outcome.totals.holeBytes).c_str(),
              CountOf(r.extentsSkipped, "extent", "extents").c_str(), HumanBytes(static_cast<uint64_t>(rate)).c_str());
}

// One round: copy, verify, restore, compare. "" when everything matched,
// else the first problem.
std::string Round(const char* label, const DemoDatastore& ds, const std::string& dir, const std::string& stream,
                  const std::string& since, ProgressMode progress) {
  CopyRequest copy;
  copy.snapshotDir = ds.dir;
  copy.outPath = JoinPath(dir, stream);
  copy.sincePath = since.empty() ? "" : JoinPath(dir, since);
  copy.extentSize = kDemoExtentSize;
  copy.logDir = JoinPath(dir, stream + ".logs");
  // The same folder in both rounds, unlike the logs, because change ids recorded by the full copy
  // are looked up there when the incremental one checks its base.
  copy.stateDir = JoinPath(dir, "changeids");
  copy.progress = progress;
  copy.quiet = true;
  copy.force = true;  // a demo run again in the same folder replaces its streams
  SessionResult result;
  if (RunCopy(copy, &result) != kExitOk) {
    // The name of a failed call is preferred; without one the stream's own error text is used.
    std::string why =
        result.outcome.failedCall.empty() ? result.outcome.streamError : result.outcome.failedCall + " failed";
    return std::string(label) + " failed: " + why + "; logs in " + copy.logDir;
  }
  PrintCopy(label, result);

  StreamScan scan = ScanStream(copy.outPath);
  if (!scan.Verified()) return "verify " + stream + ": " + (scan.opened ? scan.problemText : scan.openError);
  std::printf("  verify %s: verified (%llu extents, %llu configuration files)\n", stream.c_str(),
              static_cast<unsigned long long>(scan.extentCount), static_cast<unsigned long long>(scan.configFileCount));

  RestoreRequest restore;
  restore.streamPath = copy.outPath;
  // Both rounds restore here, so the incremental stream lands on the images of the full one. That
  // is why the comparison can expect complete disks after a stream that carries only changes.
  restore.toDir = JoinPath(dir, "restored");
  restore.progress = progress;
  restore.quiet = true;
  RestoreResult restored;
  if (RunRestore(restore, &restored) != kExitOk) return "restore " + stream + ": " + restored.error;
  std::string diff = CompareRestore(ds, restore.toDir);
  if (!diff.empty()) return "compare after " + stream + ": " + Trimmed(diff);
  // Sums the space the images take up on disk, which can be far below their size where holes were
  // left unwritten. The path has to follow the restore's layout: a folder per VM GUID with
  // NAME.raw in it.
  uint64_t allocated = 0;
  for (const DemoDisk& d : ds.disks) {
    allocated += AllocatedBytes(JoinPath(JoinPath(restore.toDir, d.vmGuid), d.name + ".raw"));
  }
  std::printf(
      "  restore %s%s: %llu extents, %s written; images occupy %s; every disk and file matches the "
      "source\n",
      stream.c_str(), since.empty() ? "" : " onto the first restore", static_cast<unsigned long long>(restored.extents),
      HumanBytes(restored.dataBytes).c_str(), HumanBytes(allocated).c_str());
  return "";
}

}  // namespace

int CmdDemo(const Args& args) {
  ArgParser parser("demo", {{"dir"}, {"progress"}}, 0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("demo");
  ProgressMode progress = ParseProgressMode("demo", a.Get("progress", "never"));
  bool temporary = !a.Has("dir");
  std::string dir;
  if (temporary) {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so afterwards `pattern`
    // holds the name of the new folder.
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/dmhost-demo-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw InputError(pattern + ": cannot create: " + ErrnoText(errno));
    dir = pattern;
  } else {
    dir = AbsolutePath(a.Get("dir"));
    std::string error;
    if (!MakeDirs(dir, &error)) throw InputError(error);
  }

  std::printf("dmhost demo in %s\n", dir.c_str());
  DemoDatastore ds;
  std::string error;
  if (!BuildDemoDatastore(JoinPath(dir, "snapshot"), &ds, &error)) {
    std::fprintf(stderr, "dmhost demo: building the sample snapshot failed: %s\n", error.c_str());
    return kExitFailed;
  }
  std::string formats;
  for (const DemoDisk& d : ds.disks) formats += (formats.empty() ? "" : ", ") + d.format;
  std::printf("snapshot: %zu VMs, %zu disks (%s)%s\n", ds.vms.size(), ds.disks.size(), formats.c_str(),
              ds.sparseVmdk ? "" : "; no VMDK sparse disk: qemu-img is not installed");

  // The full copy has to come first: its stream is the base named in the second round. Its empty
  // `since` is what makes it full.
  std::string problem = Round("full copy", ds, dir, "full.stream", "", progress);
  if (problem.empty()) {
    if (!ChangeDemoDatastore(ds, &error)) {
      problem = "changing the snapshot: " + error;
    } else {
      std::printf(
          "changed the snapshot: extents changed, zeroed, discarded and added; a configuration file "
          "changed\n");
      problem = Round("incremental copy", ds, dir, "incremental.stream", "full.stream", progress);
    }
  }
  // On failure even a temporary folder is left, so that the streams and logs can be looked into.
  if (!problem.empty()) {
    std::printf("result: FAILED: %s\n", problem.c_str());
    std::printf("the demo folder is kept: %s\n", dir.c_str());
    return kExitFailed;
  }
  std::printf("result: verified\n");
  if (temporary) {
    // A folder that cannot be removed is reported but does not change the exit code, since the
    // copies themselves were verified.
    if (RemoveTree(dir, &error)) {
      std::printf("the demo folder %s is removed (give --dir to keep one)\n", dir.c_str());
    } else {
      std::printf("the demo folder could not be removed: %s\n", error.c_str());
    }
  } else {
    std::printf("streams, logs and restores are in %s\n", dir.c_str());
  }
  return kExitOk;
}

}  // namespace dmhost
