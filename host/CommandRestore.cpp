/*
 * Restores a stream into a folder after checking it whole. CmdRestore turns the command line into
 * a request, and RunRestore scans the stream first and writes only if the scan found no problem or
 * the request forces it. The stream is thus read twice by path, so it has to be something that can
 * be opened again, such as a regular file.
 */
#include <sys/stat.h>

#include <cstdio>

#include "host/ArgParser.h"
#include "host/Commands.h"
#include "host/HostError.h"
#include "host/RestoreCommand.h"
#include "host/StreamScan.h"

namespace dmhost {

// The result is reset first, so a refused restore leaves zero counts and not those of an earlier
// call.
int RunRestore(const RestoreRequest& request, RestoreResult* result) {
  *result = RestoreResult();
  StreamScan scan = ScanStream(request.streamPath);
  if (!scan.opened) throw InputError(scan.openError);
  if (scan.problem) {
    // Even a quiet request gets the reason for a refusal; quiet drops only the warning, the
    // progress and the summary.
    if (!request.force) {
      std::fprintf(stderr, "dmhost restore: %s fails verification: %s\n", request.streamPath.c_str(),
                   scan.problemText.c_str());
      std::fprintf(stderr, "dmhost restore: nothing restored; give --force to restore what the stream holds\n");
      return kExitFailed;
    }
    if (!request.quiet) {
      std::fprintf(stderr, "dmhost restore: %s fails verification (%s); restoring anyway (--force)\n",
                   request.streamPath.c_str(), scan.problemText.c_str());
    }
  }
  struct stat st;
  // Serves the progress display only: if stat fails the size is 0 and the restore goes on.
  uint64_t streamBytes = stat(request.streamPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  ProgressLine progress(request.quiet ? ProgressMode::kNever : request.progress, "restore");
  *result = RestoreStream(request.streamPath, request.toDir, &progress, streamBytes);
  progress.Finish();
  // The progress line is finished before this, so the message does not land in the middle of it.
  if (!result->ok) {
    std::fprintf(stderr, "dmhost restore: %s: %s\n", request.streamPath.c_str(), result->error.c_str());
    return kExitFailed;
  }
  // Nodes and pieces left out are reported below but do not change the exit code: a forced restore
  // that skipped some still returns kExitOk.
  if (!request.quiet) {
    std::printf("restore: %llu VMs, %llu disks (%llu extents), %llu files into %s: %s data written, %s holes\n",
                static_cast<unsigned long long>(result->vms), static_cast<unsigned long long>(result->disks),
                static_cast<unsigned long long>(result->extents), static_cast<unsigned long long>(result->files),
                request.toDir.c_str(), HumanBytes(result->dataBytes).c_str(),
                HumanBytes(result->holeBytes).c_str());
    if (result->collections > 0) {
      std::printf("restore: %llu file collections, %llu nodes\n", static_cast<unsigned long long>(result->collections),
                  static_cast<unsigned long long>(result->nodes));
    }
    if (result->failedNodes > 0) {
      std::printf("restore: %llu nodes of failed items were not restored\n",
                  static_cast<unsigned long long>(result->failedNodes));
    }
    if (result->skippedPieces > 0) {
      std::printf("restore: %llu broken pieces were not restored\n",
                  static_cast<unsigned long long>(result->skippedPieces));
    }
  }
  return kExitOk;
}

int CmdRestore(const Args& args) {
  ArgParser parser("restore", {{"to"}, {"force", false}, {"progress"}}, 1, 1);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("restore");
  RestoreRequest r;
  r.streamPath = a.positional()[0];
  // Checked here, after help, so that asking for help does not demand a target.
  if (!a.Has("to")) throw UsageError("restore", "--to DIR is required");
  r.toDir = a.Get("to");
  r.force = a.Has("force");
  r.progress = ParseProgressMode("restore", a.Get("progress", "auto"));
  RestoreResult result;
  return RunRestore(r, &result);
}

}  // namespace dmhost
