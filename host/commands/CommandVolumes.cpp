// `dmhost volumes --snapshot DIR --vm VM`: the guest volumes the VM
// information service offers for one VM, in columns a person can read and
// a script can split at runs of blanks: name, GUID, what it holds, its
// size, and where it lives (a disk and partition, or a folder).
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>

#include "host/commands/Commands.h"
#include "host/copy/CopyJob.h"
#include "host/copy/GuestVolumes.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/JsonText.h"
#include "host/util/ProgressLine.h"
#include "host/util/StopSignals.h"
#include "interfaces/KyEvent.h"
#include "platform/settings/Settings.h"

namespace dmhost {

namespace {

// The service keeps its log and job folders in a folder of the command's
// own: the one given, else a fresh one removed when the command ends.
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& given) {
    if (!given.empty()) {
      path_ = AbsolutePath(given);
      return;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dmhost-volumes.XXXXXX";
    if (!mkdtemp(&pattern[0])) throw InputError("cannot create a work folder " + pattern + ": " + ErrnoText(errno));
    path_ = pattern;
    temporary_ = true;
  }
  ~WorkFolder() {
    std::string ignored;
    if (temporary_) RemoveTree(path_, &ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool temporary_ = false;
};

// One object per volume (docs/host.md, "JSON output").
void PrintRowsJson(const std::string& vmGuid, const std::vector<GuestVolumeRow>& rows) {
  for (const GuestVolumeRow& r : rows) {
    JsonObject o;
    o.Add("vm", vmGuid).Add("name", r.name).Add("guid", r.guid).Add("kind", r.kind).Add("size", r.size);
    o.Add("disk", r.disk);
    if (r.partition >= 0) o.Add("partition", static_cast<uint64_t>(r.partition));
    std::printf("%s\n", o.Text().c_str());
  }
}

void PrintRows(const std::vector<GuestVolumeRow>& rows) {
  std::vector<std::vector<std::string>> table = {{"NAME", "GUID", "KIND", "SIZE", "DISK", "PARTITION"}};
  for (const GuestVolumeRow& r : rows) {
    table.push_back({r.name.empty() ? "-" : r.name, r.guid, r.kind, HumanBytes(r.size), r.disk.empty() ? "-" : r.disk,
                     r.partition < 0 ? "-" : std::to_string(r.partition)});
  }
  std::vector<size_t> widths(table[0].size(), 0);
  for (const auto& line : table) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  for (const auto& line : table) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
    }
    std::printf("%s\n", text.c_str());
  }
}

}  // namespace

int CmdVolumes(const Args& args) {
  ArgParser parser("volumes", {{"snapshot"}, {"vm"}, {"log-dir"}, {"json", false}}, 0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("volumes");
  for (const char* required : {"snapshot", "vm"}) {
    if (!a.Has(required)) throw UsageError("volumes", std::string("--") + required + " is required");
  }
  CopyPlan plan;
  plan.snapshotDir = AbsolutePath(a.Get("snapshot"));
  SnapshotListing listing;
  const SnapshotVM& vm = ListAndChooseSnapshotVM(plan.snapshotDir, a.Get("vm"), &listing);
  std::string error;
  WorkFolder work(a.Get("log-dir"));
  plan.workDir = work.path();
  plan.stateDir = JoinPath(plan.workDir, "state");
  plan.storeNode = "localhost";
  for (const std::string& dir : {CopyLogDir(plan.workDir), CopyJobResultsDir(plan.workDir)}) {
    if (!MakeDirs(dir, &error)) throw InputError(error);
  }
  if (!platform::Settings::LoadFromString(BuildCopySettings(plan), "dmhost volumes settings", &error)) {
    std::fprintf(stderr, "dmhost volumes: the settings built for the listing were refused: %s\n", error.c_str());
    return kExitFailed;
  }
  // A stop waits for the listing (it reads a few sectors per disk) so that
  // the work folder goes with the command.
  std::vector<GuestVolumeRow> rows;
  {
    KyEvent stop;
    StopSignalGuard signals(&stop);
    rows = ListGuestVolumeRows(vm);
    if (StopSignalGuard::ReceivedSignal() != 0) {
      std::fprintf(stderr, "dmhost volumes: stopped by %s\n",
                   StopSignalGuard::ReceivedSignal() == SIGINT ? "SIGINT" : "SIGTERM");
      return kExitFailed;
    }
  }
  if (a.Has("json")) {
    PrintRowsJson(vm.guid, rows);
    return kExitOk;
  }
  if (rows.empty()) {
    std::printf("VM %s has no guest volumes\n", vm.guid.c_str());
    return kExitOk;
  }
  PrintRows(rows);
  return kExitOk;
}

}  // namespace dmhost
