/*
 * Takes one job from loading the plugin to the exit code, and tells the user how it ended.
 * RunSession hands RunJob the output's descriptor, a stop event, a CopyTracker and a log watcher,
 * then has the output finished according to whether the stream got its end record. The reporting
 * half works from the job's outcome and the tracker: it fills the counts in SessionResult, prints
 * a success on standard output and a failure on standard error, and picks the exit code. With JSON
 * asked for, one object takes the place of the standard output text. The log and event paths are
 * worked out from the settings each time they are needed.
 */
#include "host/job/JobSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "host/job/CopySummary.h"
#include "host/job/EntryNotesReport.h"
#include "host/job/OutputTarget.h"
#include "host/job/PluginLoader.h"
#include "host/job/ServiceLog.h"
#include "host/job/SettingsCheck.h"
#include "host/job/StreamOutput.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/JsonText.h"
#include "host/util/StopSignals.h"
#include "host/util/Version.h"
#include "interfaces/KYlog.h"
#include "interfaces/KyEvent.h"
#include "platform/settings/Settings.h"

namespace dmhost {

namespace {

// 1 MiB, used when neither the options nor the settings give a size above zero.
constexpr uint64_t kDefaultExtentSize = 1048576;

// Seconds on the monotonic clock, so setting the system time during a job does not distort its
// duration. Only the difference of two calls means anything: 5 s and 250000000 ns give 5.25.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// An sLogDir setting wins; without it the logs go to "logs" under the job results folder, so one
// that resolves to /srv/jr gives /srv/jr/logs. With neither set the result is "", which callers
// must expect.
std::string SettingsLogDir() {
  std::string jobResults = platform::Settings::GetString("Platform", "sJobResultsDir", "");
  std::string fallback = jobResults.empty() ? "" : JoinPath(platform::Settings::ResolvePath(jobResults), "logs");
  std::string dir = platform::Settings::GetString("Logging", "sLogDir", "");
  std::string resolved = dir.empty() ? fallback : platform::Settings::ResolvePath(dir);
  return resolved.empty() ? "" : AbsolutePath(resolved);
}

// Builds the name only and does not look at the disk: job 42 gives JobEvents_42.txt in the job
// results folder. The result is "" when that folder is not configured.
std::string JobEventsPath(long long jobId) {
  std::string jobResults = platform::Settings::GetString("Platform", "sJobResultsDir", "");
  if (jobResults.empty()) return "";
  return JoinPath(AbsolutePath(platform::Settings::ResolvePath(jobResults)),
                  "JobEvents_" + std::to_string(jobId) + ".txt");
}

const char* ReaderLogName(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::kExtent:
      return "DM_VSEXT.log";
    case ReaderKind::kFileCollection:
      return "DM_FS.log";
    case ReaderKind::kFileLevel:
      return "DM_VSVMWARE.log";
  }
  // Reached by a value that matches no case. Leaving out a default in the switch lets the compiler
  // warn about an enumerator that was not given a log name.
  return "DM_VSEXT.log";
}

// Goes to standard output after a success and to standard error after a failure, so `out` must be
// the stream the rest of the report used.
void PrintLogLines(FILE* out, long long jobId) {
  std::fprintf(out, "logs: %s\n", SettingsLogDir().c_str());
  std::string events = JobEventsPath(jobId);
  if (!events.empty() && !IsDirectory(DirName(events))) {
    // No event can have been raised into a folder that is not there.
    std::fprintf(out, "job events: none (their folder %s does not exist)\n", DirName(events).c_str());
    return;
  }
  std::fprintf(out, "job events: %s%s\n", events.c_str(), PathExists(events) ? "" : " (no event raised)");
}

namespace {

// The job went on past failed requests: what failed and why, and what the
// stream holds.
void PrintFailedRequests(const SessionOptions& options, const std::vector<FailedRequest>& failed, const JobSpec& job,
                         ReaderKind reader) {
  // Counted by the first level of their paths: a copy's VM may have a
  // request per reader.
  std::set<std::string> all, bad;
  // Every reader that feeds this stream counts, not just the first, so the total covers the same
  // requests that RunJob could report as failed.
  std::vector<const JobSpec*> specs = {&job};
  for (const JobSpec& more : job.sameStream) specs.push_back(&more);
  for (const JobSpec* spec : specs) {
    for (const ArchiveFileSpec& a : spec->archiveFiles) {
      for (const RequestSpec& r : a.requests) all.insert(RequestTop(r.srcPath));
    }
  }
  // Uses the same key as the total, so the two numbers compare. Three requests under two top
  // levels, with both requests of one level failed, read "1 of 2".
  for (const FailedRequest& f : failed) bad.insert(RequestTop(f.srcPath));
  const size_t requests = all.size();
  const std::string cmd = "dmhost " + options.command;
  std::fprintf(stderr, "%s: %zu of %zu %s failed; the others were copied:\n", cmd.c_str(), bad.size(), requests,
               options.requestNoun.c_str());
  // Lists requests, not top levels, so there can be more lines here than the number of failures in
  // the heading.
  for (const FailedRequest& f : failed) {
    std::string who = options.describeRequest ? options.describeRequest(f.srcPath) : "[" + f.srcPath + "]";
    std::string why = f.reason.empty() ? "the reader's log says why" : f.reason;
    std::fprintf(stderr, "  %s: %s\n", who.c_str(), why.c_str());
  }
  std::fprintf(stderr, "stream: %s (closed as failed: it holds every one that worked; restore it with --force)\n",
               options.outPath.c_str());
  std::fprintf(stderr, "%s: see %s (and VMINFO.log there for the VM information service)\n", cmd.c_str(),
               JoinPath(SettingsLogDir(), ReaderLogName(reader)).c_str());
}

// The job went through, but some items of the stream are not whole: the
// run is no success, and the user learns which.
bool PrintItemProblems(const std::string& cmd, const CopyTracker& tracker) {
  // The count is complete while the list of texts may be shorter: 25 problems with 20 texts print
  // 20 lines and "... and 5 more".
  const uint64_t count = tracker.ItemProblemCount();
  if (count == 0) return false;
  // Standard output may be buffered; flushing it first keeps the summary ahead of these lines when
  // both go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %llu item%s of the stream %s not whole:\n", cmd.c_str(),
               static_cast<unsigned long long>(count), count == 1 ? "" : "s", count == 1 ? "is" : "are");
  for (const std::string& p : tracker.ItemProblems()) std::fprintf(stderr, "  %s\n", p.c_str());
  if (count > tracker.ItemProblems().size()) {
    std::fprintf(stderr, "  ... and %llu more (dmhost list shows every item's ending)\n",
                 static_cast<unsigned long long>(count - tracker.ItemProblems().size()));
  }
  // True means that something was printed; the caller turns it into a failing exit code.
  return true;
}

}  // namespace

// Must succeed before RunJob, which creates its readers through the plugin. A failed load is
// reported here, so the caller only has to return.
bool StartSession(const JobSpec& job, const SessionOptions& options, PluginLibrary* plugin) {
  std::string error;
  if (!plugin->Load(PluginPath(), &error)) {
    std::fprintf(stderr, "dmhost %s: %s\n", options.command.c_str(), error.c_str());
    return false;
  }
  // The host's own log (DMHOST.log beside the readers' logs) says which
  // build ran each job, so a stream can be matched with the code that wrote it.
  _KyLogDef def;
  // The later log calls work on the same `def`, so it is set up first and then given the job's id.
  InitKYlog(&def, "DMHOST\t", "nDMHOST", static_cast<unsigned long>(getpid()));
  KYlogSetJobID(&def, job.jobId);
  KYlog(&def, 1, "%s: job %lld starts with the %s reader", VersionText().c_str(), job.jobId,
        ReaderKindName(job.reader));
  return true;
}

// Zero in the options means not given. A configured value of zero or below falls back to the
// default; cast to unsigned, -1 would become 18446744073709551615.
uint64_t SessionExtentSize(const SessionOptions& options) {
  if (options.extentSize != 0) return options.extentSize;
  long long configured = platform::Settings::GetNumber("VirtualDisk", "nExtentSize", 0LL);
  return configured > 0 ? static_cast<uint64_t>(configured) : kDefaultExtentSize;
}

// Throws InputError instead of returning a status, so it belongs before any work on the job
// begins.
void RefuseExistingStream(const std::string& outPath, bool force) {
  CheckOutputLink(outPath, force);
  struct stat st;
  // lstat does not follow a link, so a symbolic link is not a regular file here and is left to
  // CheckOutputLink above. Devices and pipes pass too, as there is no earlier stream in them to
  // lose.
  if (force || lstat(outPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  throw InputError(outPath +
                   ": exists; give --force to replace it (it is replaced only once the new stream is "
                   "complete)");
}

// When the plugin does not load, the result keeps its defaults and nothing is run; otherwise the
// exit code is the one ReportSession picks.
int RunSession(const JobSpec& job, const SessionOptions& options, SessionResult* result) {
  *result = SessionResult();
  StreamOutput output(options.outPath);

  PluginLibrary plugin;
  if (!StartSession(job, options, &plugin)) return kExitFailed;
  std::string error;

  const uint64_t extentSize = SessionExtentSize(options);
  // Quiet overrides whatever progress mode was chosen. The tracker below keeps the address of this
  // object, so it has to be declared first and outlive it.
  ProgressLine progress(options.quiet ? ProgressMode::kNever : options.progress, options.command);
  progress.SetTotal(options.expectedBytes);
  CopyTracker tracker(&progress, extentSize);
  // Declared outside the block so that it outlives the signal guard, which holds its address.
  KyEvent stop;
  double start = Now();
  {
    // The guard covers only the run itself. The report asks for the received signal later through
    // a static call, so it does not need this object.
    StopSignalGuard signals(&stop);
    ServiceLogWatcher watcher(JoinPath(SettingsLogDir(), "VMINFO.log"));
    result->outcome = RunJob(job, plugin, output.fd(), &stop, signals.WakeFd(), &tracker, &watcher);
  }
  result->seconds = Now() - start;
  progress.Finish();
  // A stream with its end record is kept, closed as failed too: it holds
  // the disks that completed. A cut one would only mislead, and so would
  // one of a job whose reader never began (it holds nothing).
  if (result->outcome.failedCall == "Initialize" && result->outcome.totals.items == 0) {
    // Clearing this makes Finish below treat the stream as one not to keep. The item count matters
    // when several readers share the stream: if the second fails in Initialize after the first
    // sent items, the stream stays.
    result->outcome.streamClosed = false;
    result->outcome.notBegun = true;
  }
  // A stream that could not be finished turns even a job whose calls all worked into a failure. An
  // error the pipeline already gave is kept, since it came first.
  if (!output.Finish(result->outcome.streamClosed, &error)) {
    result->outcome.streamClosed = false;
    if (result->outcome.streamError.empty()) result->outcome.streamError = error;
    result->outcome.succeeded = false;
  }

  return ReportSession(job, options, tracker, result);
}

namespace {

// Declared ahead because ReportSession, which has to be outside the unnamed namespace, calls it
// before its body appears. Both unnamed blocks are the same namespace, so this is the function
// defined below.
int ReportSessionText(const JobSpec& job, const SessionOptions& options, const CopyTracker& tracker,
                      SessionResult* result);

// The summary object of docs/host.md ("JSON output").
std::string SessionJson(const SessionOptions& options, const CopyTracker& tracker, const SessionResult& r, int code,
                        long long jobId) {
  uint64_t extentsSent = 0;
  // Files count as zero, so the number is about disk extents only, as in the text summary.
  for (const DiskProgress& d : tracker.Items()) extentsSent += d.isFile ? 0 : d.extentsSent;
  std::string notWhole = "[";
  // The length test places the commas: the bare "[" has length 1, so the first text gets none and
  // each later one does.
  for (const std::string& p : tracker.ItemProblems()) notWhole += (notWhole.size() > 1 ? "," : "") + JsonString(p);
  notWhole += "]";
  const PipelineTotals& t = r.outcome.totals;
  JsonObject o;
  // `succeeded` follows the exit code, not the outcome's own flag: a job whose calls all worked
  // but which left an item not whole says false here. `itemsNotWhole` can be larger than the
  // length of `notWhole`.
  o.Add("command", options.command)
      .Add("succeeded", code == kExitOk)
      .Add("exitCode", static_cast<uint64_t>(code))
      .Add("vms", r.vms)
      .Add("disks", r.disks)
      .Add("configurationFiles", r.files)
      .Add("folderDiskFiles", r.folderFiles)
      .Add("extentsSent", extentsSent)
      .Add("dataBytes", static_cast<uint64_t>(t.dataBytes))
      .Add("holeBytes", static_cast<uint64_t>(t.holeBytes))
      .Add("bytesRead", r.bytesRead)
      .Add("seconds", r.seconds)
      .Add("stream", options.outPath)
      .Add("streamBytes", static_cast<uint64_t>(r.outcome.streamBytes))
      .Add("streamClosed", r.outcome.streamClosed)
      .Add("itemsNotWhole", tracker.ItemProblemCount())
      .AddRaw("notWhole", notWhole)
      .Add("logs", SettingsLogDir())
      .Add("jobEvents", JobEventsPath(jobId));
  return o.Text();
}

}  // namespace

int ReportSession(const JobSpec& job, const SessionOptions& options, const CopyTracker& tracker,
                  SessionResult* result) {
  if (!options.json) return ReportSessionText(job, options, tracker, result);
  // The object takes the place of the text on standard output; what went
  // wrong is still told on standard error.
  SessionOptions quiet = options;
  quiet.quiet = true;
  // Has to run before SessionJson, because it fills the counts and bytes read that the object
  // takes from the result.
  const int code = ReportSessionText(job, quiet, tracker, result);
  std::printf("%s\n", SessionJson(options, tracker, *result, code, job.jobId).c_str());
  return code;
}

namespace {

int ReportSessionText(const JobSpec& job, const SessionOptions& options, const CopyTracker& tracker,
                      SessionResult* result) {
  // A folder disk is a disk, and its regular files count as files.
  const StreamCounts counts = tracker.Counts();
  result->vms = counts.vms;
  result->disks = counts.disks;
  result->files = counts.configFiles;
  result->folderFiles = counts.folderFiles;
  result->bytesRead = tracker.BytesRead();
  result->extentsSkipped = tracker.ExtentsSkipped();

  const JobOutcome& o = result->outcome;
  const std::string cmd = "dmhost " + options.command;
  if (o.succeeded) {
    if (!options.quiet && job.reader == ReaderKind::kFileLevel) {
      // The file backup engine's entries, counted by the endpoint.
      const PipelineTotals& t = o.totals;
      // The zero test avoids a division by zero. 3000 bytes in 2 seconds give 1500 per second;
      // this branch counts bytes sent, the other one bytes read.
      double rate = result->seconds > 0 ? static_cast<double>(t.dataBytes) / result->seconds : 0;
      std::printf("%s: %llu files, %llu folders, %llu links: %s sent, %s/s\n", options.command.c_str(),
                  static_cast<unsigned long long>(t.entryFiles), static_cast<unsigned long long>(t.entryFolders),
                  static_cast<unsigned long long>(t.entryLinks), HumanBytes(t.dataBytes).c_str(),
                  HumanBytes(static_cast<uint64_t>(rate)).c_str());
    } else if (!options.quiet) {
      double rate = result->seconds > 0 ? static_cast<double>(result->bytesRead) / result->seconds : 0;
      uint64_t extentsSent = 0;
      for (const DiskProgress& d : tracker.Items()) extentsSent += d.isFile ? 0 : d.extentsSent;
      std::printf(
          "%s\n",
          CopySummaryLine(options.command, counts, extentsSent, o.totals, ClassifyNotSent(tracker, job), rate).c_str());
    }
    if (!options.quiet) {
      std::string ratio;
      // An empty stream gets no ratio, which also avoids dividing by zero. 3000 bytes of data in a
      // stream of 1000 print as 3.0:1.
      if (options.compressed && o.streamBytes > 0) {
        char text[96];
        std::snprintf(text, sizeof(text), " for %s of data: %.1f:1",
                      HumanBytes(static_cast<uint64_t>(o.totals.dataBytes)).c_str(),
                      static_cast<double>(o.totals.dataBytes) / static_cast<double>(o.streamBytes));
        ratio = text;
      }
      std::printf("stream: %s (%s%s%s)\n", options.outPath.c_str(), options.streamNote.c_str(),
                  HumanBytes(o.streamBytes).c_str(), ratio.c_str());
      PrintLogLines(stdout, job.jobId);
    }
    // Every call worked, but what was asked for is not all in the stream
    // as it was: the stream stands, the job's exit says it is not clean.
    bool clean = !PrintItemProblems(cmd, tracker);
    // Checked even when item problems were already printed, so the user sees both kinds in one
    // run.
    if (o.notes.Total() > 0) {
      std::fflush(stdout);
      PrintEntryNotes(stderr, cmd, o.notes);
      clean = false;
    }
    return clean ? kExitOk : kExitFailed;
  }

  std::string logDir = SettingsLogDir();
  // A write given up after a stop also leaves a stream error. Telling it apart keeps a stop by the
  // user from being reported as a broken output.
  const bool writeGivenUp = o.streamErrno == ECANCELED;
  if (!o.streamError.empty() && !writeGivenUp) {
    // The stream's own failure (a reader that closed the pipe, a full disk)
    // is the cause, whatever stop signal or failed call came with it.
    std::fprintf(stderr, "%s: writing the stream failed: %s\n", cmd.c_str(), o.streamError.c_str());
    const bool inSet = !o.brokenStream.empty();
    std::fprintf(stderr, "stream: %s (cut: it has no end record; a file output is not kept)\n",
                 (inSet ? o.brokenStream : options.outPath).c_str());
    // A set is restored whole or not at all, so its other streams cannot stand in for the cut one.
    if (inSet)
      std::fprintf(stderr, "the set %s is not whole without it: run the whole copy again.\n", options.outPath.c_str());
  } else if (o.interrupted && writeGivenUp) {
    // Zero means that no signal was recorded, so the message names the stop event instead.
    int signo = StopSignalGuard::ReceivedSignal();
    std::fprintf(stderr,
                 "%s: stopped by %s while the stream's reader took nothing: the stream %s is cut (it has "
                 "no end record); run the copy again.\n",
                 cmd.c_str(), signo ? SignalName(signo) : "the stop event", options.outPath.c_str());
  } else if (o.interrupted) {
    int signo = StopSignalGuard::ReceivedSignal();
    const char* unit = job.reader == ReaderKind::kFileLevel ? "files" : "extents";
    std::fprintf(stderr,
                 "%s: stopped by %s: the reader stopped between two %s; the stream %s is closed "
                 "as failed.\n",
                 cmd.c_str(), signo ? SignalName(signo) : "the stop event", unit, options.outPath.c_str());
    // Optional, and given the tracker so that the advice can depend on how far the copy got.
    if (options.restartAdvice) options.restartAdvice(tracker);
  } else if (!o.failedRequests.empty() && o.streamClosed) {
    // Needs the end record, because the text promises that the stream holds every request that
    // worked. Without it the failure is told by one of the branches below.
    PrintFailedRequests(options, o.failedRequests, job, o.failedReader);
  } else if (!o.failedCall.empty() && !ExplainFailedCall(o.failedCall).empty()) {
    std::fprintf(stderr, "%s: the job failed: %s failed: %s\n", cmd.c_str(), o.failedCall.c_str(),
                 ExplainFailedCall(o.failedCall).c_str());
    std::fprintf(stderr, "stream: %s (%s)\n", options.outPath.c_str(),
                 o.notBegun ? "not kept: the reader never began, so it would hold nothing" : "closed as failed");
  } else if (!o.failedCall.empty()) {
    // No explanation is known for this call, so the user is sent to the log of the reader that
    // made it, which need not be the job's first one.
    std::fprintf(stderr,
                 "%s: the job failed: %s failed; see %s (and VMINFO.log there for the VM information "
                 "service)\n",
                 cmd.c_str(), o.failedCall.c_str(), JoinPath(logDir, ReaderLogName(o.failedReader)).c_str());
    std::fprintf(stderr, "stream: %s (%s)\n", options.outPath.c_str(),
                 o.notBegun ? "not kept: the reader never began, so it would hold nothing" : "closed as failed");
  } else {
    // Here no call failed. `interrupted` requires a failed call, so a write given up after the
    // last call, while the stream was being closed, ends here and not in the branches for a stop.
    std::fprintf(stderr, "%s: writing the stream failed: %s\n", cmd.c_str(), o.streamError.c_str());
  }
  PrintEntryNotes(stderr, cmd, o.notes);
  PrintLogLines(stderr, job.jobId);
  return kExitFailed;
}

}  // namespace

}  // namespace dmhost
