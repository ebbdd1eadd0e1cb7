#include <cstdio>

#include "host/commands/Commands.h"
#include "host/job/CopyTracker.h"
#include "host/job/JobFile.h"
#include "host/job/JobSession.h"
#include "host/job/SettingsCheck.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"
#include "platform/settings/Settings.h"

namespace dmhost {

namespace {

void PrintRunRestartAdvice(const std::string& jobPath, const CopyTracker& tracker) {
  const DiskProgress* disk = tracker.CurrentDisk();
  if (disk == nullptr) {
    std::fprintf(stderr, "To finish, run the job %s again.\n", jobPath.c_str());
    return;
  }
  std::fprintf(stderr,
               "To finish, run the job again from the request of VM %s, with a diskInfoList entry for disk "
               "\"%s\" whose startExtent is %llu (docs/host.md), or run the whole job again.\n",
               disk->vm.c_str(), disk->disk.c_str(), static_cast<unsigned long long>(disk->lastExtent + 1));
}

}  // namespace

int CmdRun(const Args& args) {
  ArgParser parser("run", {{"settings"}, {"job"}, {"out"}, {"progress"}, {"force", false}}, 0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("run");
  for (const char* required : {"settings", "job", "out"}) {
    if (!a.Has(required)) throw UsageError("run", std::string("--") + required + " is required");
  }
  ProgressMode progress = ParseProgressMode("run", a.Get("progress", "auto"));
  RefuseExistingStream(a.Get("out"), a.Has("force"));

  std::string error;
  if (!platform::Settings::Load(a.Get("settings"), &error) || !CheckSettingsFile(a.Get("settings"), &error)) {
    throw InputError(error);
  }
  JobSpec job;
  if (!LoadJobFile(a.Get("job"), &job, &error)) throw InputError(error);

  SessionOptions options;
  options.command = "run";
  options.outPath = a.Get("out");
  options.progress = progress;
  std::string jobPath = a.Get("job");
  options.restartAdvice = [&](const CopyTracker& tracker) { PrintRunRestartAdvice(jobPath, tracker); };
  SessionResult result;
  return RunSession(job, options, &result);
}

}  // namespace dmhost
