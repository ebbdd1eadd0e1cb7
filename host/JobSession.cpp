/*
 * Runs one copy job from start to exit code and prints where its logs are. RunSession loads the
 * reader plug-in, settles the extent size, runs the job with a stop event and a progress tracker,
 * closes the output, and only then fills in the counts and chooses a message. That order matters:
 * closing the output can still turn a job that succeeded into a failed one, so no outcome is
 * reported before it. The log and event paths are read from the settings at each request and are
 * empty when no folder is set.
 */
#include "host/JobSession.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/FileUtil.h"
#include "host/HostError.h"
#include "host/PluginLoader.h"
#include "host/StopSignals.h"
#include "host/StreamOutput.h"
#include "host/Usage.h"
#include "interfaces/KYlog.h"
#include "interfaces/KyEvent.h"
#include "platform/settings/Settings.h"

namespace dmhost {

namespace {

constexpr uint64_t kDefaultExtentSize = 1048576;

// Monotonic, so a change of the wall clock during a job cannot make its duration wrong or
// negative.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// A set sLogDir wins; otherwise the answer is the "logs" folder below sJobResultsDir. With neither
// set the result is empty, and is returned as such instead of being passed to AbsolutePath.
std::string SettingsLogDir() {
  std::string jobResults = platform::Settings::GetString("Platform", "sJobResultsDir", "");
  std::string fallback = jobResults.empty() ? "" : JoinPath(platform::Settings::ResolvePath(jobResults), "logs");
  std::string dir = platform::Settings::GetString("Logging", "sLogDir", "");
  std::string resolved = dir.empty() ? fallback : platform::Settings::ResolvePath(dir);
  return resolved.empty() ? "" : AbsolutePath(resolved);
}

std::string JobEventsPath(long long jobId) {
  std::string jobResults = platform::Settings::GetString("Platform", "sJobResultsDir", "");
  // Without a results folder, job 7 gets an empty path and not a bare "JobEvents_7.txt".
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
  return "DM_VSEXT.log";
}

void PrintLogLines(FILE* out, long long jobId) {
  std::fprintf(out, "logs: %s\n", SettingsLogDir().c_str());
  std::string events = JobEventsPath(jobId);
  std::fprintf(out, "job events: %s%s\n", events.c_str(), PathExists(events) ? "" : " (no event raised)");
}

namespace {

// The host's own log (DMHOST.log beside the readers' logs) says which
// build ran each job, so a stream can be matched with the code that wrote it.
void LogJobStart(const JobSpec& job) {
  _KyLogDef def;
  InitKYlog(&def, "DMHOST\t", "nDMHOST", static_cast<unsigned long>(getpid()));
  KYlogSetJobID(&def, job.jobId);
  KYlog(&def, 1, "%s: job %lld starts with the %s reader", VersionText().c_str(), job.jobId,
        ReaderKindName(job.reader));
}

}  // namespace

int RunSession(const JobSpec& job, const SessionOptions& options, SessionResult* result) {
  *result = SessionResult();
  StreamOutput output(options.outPath);

  PluginLibrary plugin;
  std::string error;
  // A plug-in that does not load ends the session before the start line is logged, and the result
  // keeps its cleared values.
  if (!plugin.Load(PluginPath(), &error)) {
    std::fprintf(stderr, "dmhost %s: %s\n", options.command.c_str(), error.c_str());
    return kExitFailed;
  }

  LogJobStart(job);

  uint64_t extentSize = options.extentSize;
  // Zero means that the options gave no size. The sign is tested before the cast because a
  // configured -1 would become a huge unsigned size; it gives 1048576 instead.
  if (extentSize == 0) {
    long long configured = platform::Settings::GetNumber("VirtualDisk", "nExtentSize", 0LL);
    extentSize = configured > 0 ? static_cast<uint64_t>(configured) : kDefaultExtentSize;
  }
  ProgressLine progress(options.quiet ? ProgressMode::kNever : options.progress, options.command);
  CopyTracker tracker(&progress, extentSize);
  KyEvent stop;
  double start = Now();
  {
    // The inner block ends the guard as soon as RunJob returns; the event it is given is declared
    // outside and so outlives it.
    StopSignalGuard signals(&stop);
    result->outcome = RunJob(job, plugin, output.fd(), &stop, signals.WakeFd(), &tracker);
  }
  // Taken before the output is closed, so the rates below leave out the time that closing takes.
  result->seconds = Now() - start;
  progress.Finish();
  // A stream with its end record is kept, closed as failed too: it holds
  // the disks that completed. A cut one would only mislead.
  if (!output.Finish(result->outcome.streamClosed, &error)) {
    result->outcome.streamClosed = false;
    if (result->outcome.streamError.empty()) result->outcome.streamError = error;
    result->outcome.succeeded = false;
  }

  // A folder disk is a disk, and its regular files count as files.
  for (const DiskProgress& d : tracker.Items()) {
    // The conditional picks which counter to raise: a folder disk with 12 regular files adds 1 to
    // disks here and 12 to files on the next line.
    ++(d.isFile ? result->files : result->disks);
    result->files += d.nodeFiles;
  }
  result->vms = tracker.VMsSeen().size();
  result->bytesRead = tracker.BytesRead();
  result->extentsSkipped = tracker.ExtentsSkipped();

  const JobOutcome& o = result->outcome;
  const std::string cmd = "dmhost " + options.command;
  if (o.succeeded) {
    if (!options.quiet && job.reader == ReaderKind::kFileLevel) {
      // The file backup engine's entries, counted by the endpoint.
      const PipelineTotals& t = o.totals;
      double rate = result->seconds > 0 ? static_cast<double>(t.dataBytes) / result->seconds : 0;
      std::printf("%s: %llu files, %llu folders, %llu links: %s sent, %s/s\n", options.command.c_str(),
                  static_cast<unsigned long long>(t.entryFiles), static_cast<unsigned long long>(t.entryFolders),
                  static_cast<unsigned long long>(t.entryLinks), HumanBytes(t.dataBytes).c_str(),
                  HumanBytes(static_cast<uint64_t>(rate)).c_str());
    } else if (!options.quiet) {
      // Based on the bytes read, while the file-level rate above is based on the bytes sent.
      double rate = result->seconds > 0 ? static_cast<double>(result->bytesRead) / result->seconds : 0;
      std::printf(
          "%s: %llu VMs, %llu disks, %llu files: %s read, %s data and %s holes sent, %llu extents "
          "skipped, %s/s\n",
          options.command.c_str(), static_cast<unsigned long long>(result->vms),
          static_cast<unsigned long long>(result->disks), static_cast<unsigned long long>(result->files),
          HumanBytes(result->bytesRead).c_str(), HumanBytes(o.totals.dataBytes).c_str(),
          HumanBytes(o.totals.holeBytes).c_str(), static_cast<unsigned long long>(result->extentsSkipped),
          HumanBytes(static_cast<uint64_t>(rate)).c_str());
    }
    if (!options.quiet) {
      std::printf("stream: %s (%s)\n", options.outPath.c_str(), HumanBytes(o.streamBytes).c_str());
      PrintLogLines(stdout, job.jobId);
    }
    return kExitOk;
  }

  std::string logDir = SettingsLogDir();
  // ECANCELED marks a write that was abandoned, not an output that broke, so it is kept out of the
  // first case below and can be reported as a stop.
  const bool writeGivenUp = o.streamErrno == ECANCELED;
  if (!o.streamError.empty() && !writeGivenUp) {
    // The stream's own failure (a reader that closed the pipe, a full disk)
    // is the cause, whatever stop signal or failed call came with it.
    std::fprintf(stderr, "%s: writing the stream failed: %s\n", cmd.c_str(), o.streamError.c_str());
    std::fprintf(stderr, "stream: %s (cut: it has no end record; a file output is not kept)\n",
                 options.outPath.c_str());
  } else if (o.interrupted && writeGivenUp) {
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
    // Advice is given for this case alone: the reader stopped at a boundary and the stream could
    // still be closed.
    if (options.restartAdvice) options.restartAdvice(tracker);
  } else if (!o.failedCall.empty()) {
    std::fprintf(stderr,
                 "%s: the job failed: %s failed; see %s (and VMINFO.log there for the VM information "
                 "service)\n",
                 cmd.c_str(), o.failedCall.c_str(), JoinPath(logDir, ReaderLogName(o.failedReader)).c_str());
    std::fprintf(stderr, "stream: %s (closed as failed)\n", options.outPath.c_str());
  } else {
    std::fprintf(stderr, "%s: writing the stream failed: %s\n", cmd.c_str(), o.streamError.c_str());
  }
  // Failures are reported even in quiet mode, and on stderr, so they stay out of whatever reads
  // stdout.
  PrintLogLines(stderr, job.jobId);
  return kExitFailed;
}

}  // namespace dmhost
