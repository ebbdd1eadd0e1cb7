// One job of `dmhost copy` or `dmhost run`, from the output file to the
// final lines: opens STREAM, loads the plug-in, routes SIGINT/SIGTERM to the
// stop event, drives the reader with the progress line and the tracker, and
// prints the outcome (figures, or the failing call and the log to read, or
// how to restart after a stop), ending with the logs and job events lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/job/CopyTracker.h"
#include "host/job/JobRunner.h"
#include "host/job/JobSpec.h"
#include "host/util/ProgressLine.h"

namespace dmhost {

struct SessionResult {
  JobOutcome outcome;
  uint64_t vms = 0;
  uint64_t disks = 0;
  uint64_t files = 0;        // configuration files
  uint64_t folderFiles = 0;  // regular files of folder disks
  uint64_t bytesRead = 0;
  uint64_t extentsSkipped = 0;
  double seconds = 0;
};

struct SessionOptions {
  std::string command;  // "copy" or "run", for messages
  std::string outPath;
  ProgressMode progress = ProgressMode::kAuto;
  uint64_t extentSize = 0;     // for progress; 0 = from the loaded settings
  uint64_t expectedBytes = 0;  // progress total known before the job (0: from the disk information)
  bool quiet = false;          // no report lines (the demo prints its own)
  bool json = false;           // the summary as one JSON object on standard output
  // "VM \"alpha\" (<GUID>)" for a request's source path in the summary of
  // failed requests; empty: the path as it is.
  std::function<std::string(const std::string& srcPath)> describeRequest;
  std::string requestNoun = "requests";  // "VMs" for copy
  // Prints the restart advice after a stop; given the tracker's view.
  std::function<void(const CopyTracker&)> restartAdvice;
  // Put before the size on the final "stream:" line ("a set of 2 streams: ...; ").
  std::string streamNote;
  // The copy asked for compressed data: the "stream:" line then gives the
  // ratio of the data to the stream's size.
  bool compressed = false;
};

// Exit code: 0 done, 1 the job failed (printed), 2 STREAM cannot be
// created (InputError thrown).
int RunSession(const JobSpec& job, const SessionOptions& options, SessionResult* result);

// The extent size the tracker counts with: the options', else the loaded
// settings', else the default.
uint64_t SessionExtentSize(const SessionOptions& options);

// Loads the plug-in (false, the reason printed, when it cannot be) and
// logs "<version>: job N starts with the X reader" to DMHOST.log.
[[nodiscard]] bool StartSession(const JobSpec& job, const SessionOptions& options, PluginLibrary* plugin);

// The figures or the failure of a job that has run (result->outcome and
// result->seconds set): what RunSession prints after the job.
int ReportSession(const JobSpec& job, const SessionOptions& options, const CopyTracker& tracker, SessionResult* result);

// Throws InputError when `outPath` is an existing regular file, or a link
// the stream would replace (CheckOutputLink), and `force` is false: a
// stream is replaced only when asked (FIFOs, devices and descriptors are
// written as they are).
void RefuseExistingStream(const std::string& outPath, bool force);

// "<sLogDir>" and "<sJobResultsDir>/JobEvents_<job>.txt" of the loaded settings.
std::string SettingsLogDir();
std::string JobEventsPath(long long jobId);
// The reader's log file name in the log folder ("DM_VSEXT.log", ...).
const char* ReaderLogName(ReaderKind kind);
void PrintLogLines(FILE* out, long long jobId);

}  // namespace dmhost
