// `dmhost volumes --snapshot DIR --vm VM`: the guest volumes the VM
// information service offers for one VM, in columns a person can read and
// a script can split at runs of blanks: name, GUID, what it holds, its
// size, and where it lives (a disk and partition, or a folder).
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "host/commands/Commands.h"
#include "host/commands/ServiceWorkspace.h"
#include "host/copy/CopyJob.h"
#include "host/copy/GuestVolumes.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/JsonText.h"
#include "host/util/ProgressLine.h"
#include "host/util/StopSignals.h"
#include "interfaces/KyEvent.h"

namespace dmhost {

namespace {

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
  const std::string snapshotDir = AbsolutePath(a.Get("snapshot"));
  SnapshotListing listing;
  const SnapshotVM& vm = ListAndChooseSnapshotVM("volumes", snapshotDir, a.Get("vm"), &listing);
  ServiceWorkspace work("volumes", snapshotDir, a.Get("log-dir"));
  // A stop waits for the listing (it reads a few sectors per disk) so that
  // the work folder goes with the command.
  std::vector<GuestVolumeRow> rows;
  std::vector<std::string> problems;
  {
    KyEvent stop;
    StopSignalGuard signals(&stop);
    rows = ListGuestVolumeRows(vm, &problems);
    if (StopSignalGuard::ReceivedSignal() != 0) {
      std::fprintf(stderr, "dmhost volumes: stopped by %s\n",
                   StopSignalGuard::ReceivedSignal() == SIGINT ? "SIGINT" : "SIGTERM");
      return kExitFailed;
    }
  }
  if (a.Has("json")) {
    PrintRowsJson(vm.guid, rows);
  } else if (rows.empty()) {
    std::printf("VM %s has no guest volumes\n", vm.guid.c_str());
  } else {
    PrintRows(rows);
  }
  // A disk whose volumes cannot be listed is named with the reason: the
  // list above lacks them.
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "dmhost volumes: VM %s: %s\n", vm.guid.c_str(), problem.c_str());
  }
  if (!problems.empty()) {
    std::fprintf(stderr, "dmhost volumes: the volumes of %zu disk(s) are not listed (above)\n", problems.size());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace dmhost
