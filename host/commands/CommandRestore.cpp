#include "host/commands/CommandRestore.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/commands/Commands.h"
#include "host/job/CopySummary.h"
#include "host/restore/FileEntryRestore.h"
#include "host/restore/RestoreTarget.h"
#include "host/stream/StreamEndCheck.h"
#include "host/stream/StreamScan.h"
#include "host/stream/StreamSet.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/StopSignals.h"
#include "interfaces/KyEvent.h"

namespace dmhost {

namespace {

// What `-` names: standard input, opened again by this path so that every
// reader of a stream path reads it alike.
const char kStandardInput[] = "/dev/stdin";

// Left-out items named one per line, up to this many.
const size_t kMaxNamed = 20;

// While the stream is verified nothing is written yet, so a stop signal
// ends the program at once, saying so (with write(2): async-signal-safe).
char g_verifyStopText[2][512];

extern "C" void OnStopWhileVerifying(int signo) {
  const char* text = g_verifyStopText[signo == SIGTERM ? 1 : 0];
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
  _exit(kExitFailed);
}

class VerifyStopHandler {
 public:
  explicit VerifyStopHandler(const std::string& stream) {
    for (int i = 0; i < 2; ++i) {
      std::snprintf(g_verifyStopText[i], sizeof(g_verifyStopText[i]),
                    "dmhost restore: stopped by %s while verifying %.400s: nothing was restored\n",
                    i == 0 ? "SIGINT" : "SIGTERM", stream.c_str());
    }
    struct sigaction sa = {};
    sa.sa_handler = OnStopWhileVerifying;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~VerifyStopHandler() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }

 private:
  struct sigaction oldInt_;
  struct sigaction oldTerm_;
};

void PrintLines(const char* heading, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size() && i < kMaxNamed; ++i) {
    std::fprintf(stderr, "dmhost restore: %s: %s\n", heading, lines[i].c_str());
  }
  if (lines.size() > kMaxNamed) {
    std::fprintf(stderr, "dmhost restore: %s: ... and %zu more\n", heading, lines.size() - kMaxNamed);
  }
}

void PrintVerifyFailure(const RestoreRequest& request, const StreamScan& scan) {
  std::fprintf(stderr, "dmhost restore: %s fails verification: %s\n", request.streamPath.c_str(),
               scan.problemText.c_str());
  std::fprintf(stderr, "dmhost restore: nothing restored; give --force to restore what the stream holds\n");
}

void PrintSummary(FILE* to, const RestoreRequest& request, const RestoreResult& r) {
  std::fprintf(to, "restore: %s, %s (%s), %s into %s: %s data written, %s holes\n", CountOf(r.vms, "VM", "VMs").c_str(),
               CountOf(r.disks + r.collections, "disk", "disks").c_str(),
               CountOf(r.extents, "extent", "extents").c_str(),
               CountOf(r.files, "configuration file", "configuration files").c_str(), request.toDir.c_str(),
               HumanBytes(r.dataBytes).c_str(), HumanBytes(r.holeBytes).c_str());
  if (r.collections > 0) {
    std::fprintf(to, "restore: %s, %s\n", CountOf(r.collections, "file collection", "file collections").c_str(),
                 CountOf(r.nodes, "node", "nodes").c_str());
  }
  if (r.extraRemoved > 0) {
    std::fprintf(to, "restore: removed %s of folder disks the stream does not hold (--keep-extra keeps them)\n",
                 CountOf(r.extraRemoved, "entry", "entries").c_str());
  }
}

// A stop: what was restored, what was not, and what the stop left behind.
void PrintStopped(const RestoreRequest& request, const RestoreResult& r, uint64_t items) {
  std::fprintf(stderr, "dmhost restore: %s: %s; the rest of the stream was not restored\n", request.streamPath.c_str(),
               r.error.c_str());
  std::fprintf(stderr, "restore: restored before the stop: %s of %s into %s\n",
               CountOf(r.files, "configuration file", "configuration files").c_str(),
               CountOf(r.vms, "VM", "VMs").c_str(), request.toDir.c_str());
  if (r.nodes > 0) {
    std::fprintf(stderr, "restore: restored before the stop: %s of file collections\n",
                 CountOf(r.nodes, "node", "nodes").c_str());
  }
  uint64_t notRestored = items > r.itemsEnded ? items - r.itemsEnded : 0;
  std::fprintf(stderr, "restore: not restored: %llu of the stream's %llu items, from the stop to its end\n",
               static_cast<unsigned long long>(notRestored), static_cast<unsigned long long>(items));
  for (const std::string& image : r.removedImages) {
    std::fprintf(stderr, "restore: removed: %s: it was not complete\n", image.c_str());
  }
  for (const std::string& image : r.partlyUpdated) {
    std::fprintf(stderr, "restore: partly updated: %s; restore the stream again to complete it\n", image.c_str());
  }
}

// After a failure: what the restore kept, removed and left partly updated,
// so that the user knows what the folder holds now.
void PrintWhatWasKept(const RestoreRequest& request, const RestoreResult& r) {
  if (r.nothingRestored) {
    if (r.error.find("nothing was restored") == std::string::npos) {
      std::fprintf(stderr, "restore: nothing was restored\n");
    }
    return;
  }
  std::fprintf(stderr, "restore: restored before the failure: %s and %s of %s into %s\n",
               CountOf(r.files, "configuration file", "configuration files").c_str(),
               CountOf(r.restoredImages.size(), "disk image", "disk images").c_str(),
               CountOf(r.vms, "VM", "VMs").c_str(), request.toDir.c_str());
  if (r.nodes > 0) {
    std::fprintf(stderr, "restore: restored before the failure: %s of file collections\n",
                 CountOf(r.nodes, "node", "nodes").c_str());
  }
  for (const std::string& image : r.removedImages) {
    std::fprintf(stderr, "restore: removed: %s: it was not complete\n", image.c_str());
  }
  for (const std::string& image : r.partlyUpdated) {
    std::fprintf(stderr, "restore: partly updated: %s; restore the stream again to complete it\n", image.c_str());
  }
}

// What a restore did, from its warnings to its summary; the exit code.
int ReportRestore(const RestoreRequest& request, const RestoreResult& r, uint64_t items) {
  PrintLines("warning", r.warnings);
  if (r.stopped) {
    PrintStopped(request, r, items);
    return kExitFailed;
  }
  PrintLines("left out", r.leftOut);
  if (r.skippedExtents > 0) {
    std::fprintf(stderr, "dmhost restore: left out: %llu extents of the disks above\n",
                 static_cast<unsigned long long>(r.skippedExtents));
  }
  if (r.skippedNodes > 0) {
    std::fprintf(stderr, "dmhost restore: left out: %llu nodes of the folder disks above\n",
                 static_cast<unsigned long long>(r.skippedNodes));
  }
  PrintLines("incomplete", r.incompleteImages);
  if (!r.error.empty()) {
    std::fprintf(stderr, "dmhost restore: %s: %s\n", request.streamPath.c_str(), r.error.c_str());
    PrintWhatWasKept(request, r);
    return kExitFailed;
  }
  if (!request.quiet) {
    PrintSummary(stdout, request, r);
    for (const auto& vm : r.vmxNames) {
      std::printf("restore: VM %s (%s) -> %s\n", vm.second.substr(0, vm.second.size() - 4).c_str(), vm.second.c_str(),
                  JoinPath(request.toDir, vm.first).c_str());
    }
    for (const std::string& line : r.incomplete) std::printf("restore: not restored: %s\n", line.c_str());
  }
  if (!r.leftOut.empty()) {
    std::fprintf(stderr, "dmhost restore: %s: items left out: %zu (named above)\n", request.streamPath.c_str(),
                 r.leftOut.size());
    return kExitFailed;
  }
  // Restored as asked (--force), but not as the disk was: never a success.
  if (!r.incompleteImages.empty()) {
    std::fprintf(stderr, "dmhost restore: %s: %s incomplete (named above): they do not hold what the disks did\n",
                 request.streamPath.c_str(), CountOf(r.incompleteImages.size(), "image is", "images are").c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// The restore of a stream file in one pass; false when it was given up
// before anything was written (the stream changes an earlier restore in
// place, or holds file entries): then it takes two passes.
bool RestoreInOnePass(const RestoreRequest& request, uint64_t streamBytes, RestoreResult* result, int* code) {
  StreamScan scan;
  RestoreOptions options;
  options.check = &scan;
  options.streamBytes = streamBytes;
  options.keepExtra = request.keepExtra;
  ProgressLine progress(request.quiet ? ProgressMode::kNever : request.progress, "restore");
  options.progress = &progress;
  KyEvent stop;
  options.stop = &stop;
  {
    StopSignalGuard signals(&stop);
    *result = RestoreStream(request.streamPath, request.toDir, options);
  }
  progress.Finish();
  if (result->twoPasses) {
    *result = RestoreResult();
    return false;
  }
  if (!scan.openError.empty()) throw InputError(scan.openError);
  if (result->stopped) {
    std::fprintf(stderr, "dmhost restore: %s: %s while restoring: nothing was restored\n", request.streamPath.c_str(),
                 result->error.c_str());
    *code = kExitFailed;
    return true;
  }
  if (scan.problem) {
    PrintVerifyFailure(request, scan);
    *code = kExitFailed;
    return true;
  }
  *code = ReportRestore(request, *result, scan.end.items);
  return true;
}

// Standard input that is not a file (a pipe, a socket): it can be read
// only once, so it cannot be verified before it is restored.
bool ReadableOnce(const std::string& path) {
  struct stat in;
  struct stat named;
  if (fstat(STDIN_FILENO, &in) != 0 || S_ISREG(in.st_mode)) return false;
  return path == kStandardInput ||
         (stat(path.c_str(), &named) == 0 && named.st_dev == in.st_dev && named.st_ino == in.st_ino);
}

}  // namespace

int RunRestore(const RestoreRequest& request, RestoreResult* result) {
  *result = RestoreResult();
  int onceCode = kExitFailed;
  if (ReadableOnce(request.streamPath)) {
    // In one pass, as a stream file is: nothing takes its final name before
    // the whole stream has checked out, whatever --force says. A stream that
    // would change an earlier restore in place (or holds file entries) needs
    // its check first, which a pipe cannot give: it is refused, with nothing
    // written.
    if (RestoreInOnePass(request, 0, result, &onceCode)) return onceCode;
    std::fprintf(stderr,
                 "dmhost restore: %s: the stream changes what an earlier restore wrote, or holds file entries: "
                 "it must be verified before it is restored, which standard input read once does not allow; "
                 "nothing was restored (save the stream to a file and restore that)\n",
                 request.streamPath.c_str());
    return kExitFailed;
  }
  // A stream file whose end checks out is checked record by record as it
  // is written. A pipe cannot be read twice by one reader and --force
  // restores what a damaged stream holds: both are verified first.
  struct stat input;
  std::string why;
  int code = kExitFailed;
  if (!request.force && stat(request.streamPath.c_str(), &input) == 0 && S_ISREG(input.st_mode) &&
      CheckStreamEnd(request.streamPath, &why) &&
      RestoreInOnePass(request, static_cast<uint64_t>(input.st_size), result, &code)) {
    return code;
  }
  RestoreOptions options;
  uint64_t items = 0;
  StreamScan scan;
  {
    VerifyStopHandler stopHandler(request.streamPath);
    scan = ScanStream(request.streamPath, [&](const ItemSummary& item) {
      ++items;
      if (item.holeBytes > item.size || item.dataBytes > item.size - item.holeBytes) {
        options.oversized.insert(item.offset);
      }
    });
  }
  if (!scan.opened) throw InputError(scan.openError);
  if (scan.problem) {
    if (!request.force) {
      PrintVerifyFailure(request, scan);
      return kExitFailed;
    }
    if (!request.quiet) {
      std::fprintf(stderr, "dmhost restore: %s fails verification (%s); restoring anyway (--force)\n",
                   request.streamPath.c_str(), scan.problemText.c_str());
    }
  }
  if (!scan.refusedEntry.empty()) {
    // Written out, such a name would land outside the folder: --force does not apply.
    std::fprintf(stderr, "dmhost restore: %s: refused: %s\n", request.streamPath.c_str(), scan.refusedEntry.c_str());
    return kExitFailed;
  }
  struct stat st;
  options.streamBytes = stat(request.streamPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  ProgressLine progress(request.quiet ? ProgressMode::kNever : request.progress, "restore");
  // A file-level stream holds engine entries only: restored by their own writer.
  if (scan.fileEntries.Total() > 0) return RunFileEntryRestore(request, &progress, options.streamBytes);
  options.progress = &progress;
  KyEvent stop;
  options.stop = &stop;
  options.diskCopies = &scan.diskCopies;
  options.diskTargets = &scan.diskTargets;
  options.force = request.force;
  options.keepExtra = request.keepExtra;
  options.verified = !scan.problem;
  {
    StopSignalGuard signals(&stop);
    *result = RestoreStream(request.streamPath, request.toDir, options);
  }
  progress.Finish();
  return ReportRestore(request, *result, items);
}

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
