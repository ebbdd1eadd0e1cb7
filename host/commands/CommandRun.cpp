/*
 * Turns the arguments of `run` into a job and its session options, then lets RunSession do the
 * work and supply the exit code. Missing arguments are thrown as UsageError before the settings or
 * job file is loaded; a file that fails to load ends in InputError with the loader's own text.
 */
#include <cstdio>

#include "host/commands/Commands.h"
#include "host/job/CopyTracker.h"
#include "host/job/JobFile.h"
#include "host/job/JobSession.h"
#include "host/job/RunRestartAdvice.h"
#include "host/job/SettingsCheck.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"
#include "platform/settings/Settings.h"

namespace dmhost {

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
  // The || stops at the first failure, so CheckSettingsFile sees only a file that Load accepted.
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
  // Holds jobPath by reference, so the callback must not outlive this frame.
  options.restartAdvice = [&](const CopyTracker& tracker) {
    std::fputs(RunRestartAdvice(jobPath, tracker).c_str(), stderr);
  };
  SessionResult result;
  return RunSession(job, options, &result);
}

}  // namespace dmhost
