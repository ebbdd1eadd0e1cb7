/*
 * Turns a copy command line into a plan and runs it. CmdCopy parses the options into a
 * CopyRequest; RunCopy checks them, lists the VMs of the snapshot, fills a CopyPlan and hands it
 * to RunSession for one stream or to RunCopySet for several. The inputs are checked before log and
 * state folders are made, and a dry run returns before the settings are loaded. Change ids of a
 * base stream are read, followed through disk chains, narrowed to the disks copied and then
 * stripped of unusable ones, in that order. When a copy stops, a callback turns the tracker's
 * position into commands that finish it.
 */
#include "host/commands/CommandCopy.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "host/commands/Commands.h"
#include "host/copy/CopyJob.h"
#include "host/copy/CopyWorkers.h"
#include "host/copy/FolderDisks.h"
#include "host/copy/VolumeCopy.h"
#include "host/job/OutputTarget.h"
#include "host/stream/PreviousStream.h"
#include "host/stream/StreamSet.h"
#include "host/util/ArgParser.h"
#include "host/util/Choosers.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/ProgressLine.h"
#include "host/util/ShellQuote.h"
#include "host/util/SnapshotFolder.h"
#include "platform/settings/Settings.h"
#include "platform/stream/DataCompression.h"

namespace dmhost {

namespace {

// The host's name up to its first dot, so "node1.lab" gives "node1"; a name that starts with a dot
// is kept as it is. The buffer is zeroed and gethostname gets one byte less than its size, so the
// text ends in a null even when the name is cut. A failed call or an empty name gives "localhost".
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "localhost";
  std::string name = buf;
  size_t dot = name.find('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The change id of disk `disk` of VM `vm` in `changeIds`, by the disk's name
// or, as the reader matches names, without case; null when it has none.
const std::string* ChangeIdOf(const ChangeIdMap& changeIds, const std::string& vm, const std::string& disk) {
  // The exact name wins over one that differs in case, should the map hold both. The pointer
  // returned points into `changeIds`, so it must not be used after the entry is erased or the map
  // destroyed.
  auto exact = changeIds.find({vm, disk});
  if (exact != changeIds.end()) return &exact->second;
  for (const auto& entry : changeIds) {
    if (entry.first.first == vm && strcasecmp(entry.first.second.c_str(), disk.c_str()) == 0) return &entry.second;
  }
  return nullptr;
}

// Drops the change ids of disks the copy does not read (other VMs', disks
// a VM no longer has).
void KeepCopiedDisks(const std::vector<SnapshotVM>& chosen, ChangeIdMap* changeIds) {
  // The ids are filed again under the snapshot's own spelling of the disk: a base entry
  // "Disk.vmdk" found for "disk.vmdk" is kept under "disk.vmdk", so later exact lookups hit. Each
  // id is copied into `kept` before the swap, because ChangeIdOf points into the old map.
  ChangeIdMap kept;
  for (const SnapshotVM& vm : chosen) {
    for (const std::string& disk : ImageDisksOf(vm)) {
      const std::string* id = ChangeIdOf(*changeIds, vm.guid, disk);
      if (id != nullptr) kept[{vm.guid, disk}] = *id;
    }
  }
  changeIds->swap(kept);
}

// One line per image disk copied: the base change id its changes are sent
// against, or why it is copied whole (a disk DropUnusableChangeIds named
// already is not named again).
std::vector<std::string> SinceBaseLines(const std::string& since, const std::vector<SnapshotVM>& chosen,
                                        const ChangeIdMap& changeIds, const std::set<std::string>& vmsInBase,
                                        const std::vector<std::string>& alreadySaid) {
  std::vector<std::string> lines;
  for (const SnapshotVM& vm : chosen) {
    for (const std::string& disk : ImageDisksOf(vm)) {
      // This wording has to stay the same as the start of the notes in `alreadySaid`, since the
      // test below recognises a disk by this text followed by a colon. If the two drift apart, the
      // disk is reported twice.
      const std::string who = "disk \"" + disk + "\" of VM " + vm.guid;
      bool said = false;
      for (const std::string& note : alreadySaid) said = said || note.compare(0, who.size() + 1, who + ":") == 0;
      if (said) continue;
      const std::string* id = ChangeIdOf(changeIds, vm.guid, disk);
      if (id != nullptr) {
        lines.push_back(who + ": the changes since change id " + *id + " (from " + since + ")");
      } else if (vmsInBase.count(vm.guid) == 0) {
        // `vmsInBase` separates a VM the base does not know from a known VM whose disk has no id.
        // By now `changeIds` alone could not tell the two apart, as ids have been dropped from it.
        lines.push_back(who + ": a full copy: " + since + " holds no disk of this VM");
      } else {
        lines.push_back(who + ": a full copy: " + since + " holds no change id for this disk");
      }
    }
  }
  return lines;
}

// What a copy would read and write, and where, for --dry-run: every check
// of the command line and the inputs has run, nothing was opened for
// writing.
void PrintDryRun(const CopyRequest& request, const CopyPlan& plan, const std::vector<SnapshotVM>& chosen, int streams) {
  // Reads the finished plan, so the lines show the change ids left after the unusable ones were
  // dropped. A VM without a name is shown by the last part of its folder.
  std::printf("copy --dry-run: nothing was read or written; the copy would:\n");
  for (const SnapshotVM& vm : chosen) {
    const std::string name = vm.name.empty() ? BaseName(vm.folder) : vm.name;
    std::printf("  read VM \"%s\" %s from %s (%s of disks and files):\n", name.c_str(), vm.guid.c_str(),
                vm.folder.c_str(), HumanBytes(ExpectedCopyBytes(vm)).c_str());
    if (plan.volumes) {
      std::printf("    its guest volumes in the partitions of its disks\n");
    } else {
      for (const std::string& disk : ImageDisksOf(vm)) {
        const std::string* id = ChangeIdOf(plan.changeIds, vm.guid, disk);
        std::printf("    disk %s: %s\n", disk.c_str(),
                    id ? ("the extents changed since change id " + *id).c_str() : "a full copy");
      }
      auto folders = plan.folderDisks.find(vm.guid);
      if (folders != plan.folderDisks.end()) {
        for (const std::string& f : folders->second) std::printf("    folder disk %s: whole\n", f.c_str());
      }
    }
    std::printf("    its configuration files\n");
  }
  std::printf("  write the stream %s", request.outPath.c_str());
  if (streams > 1) {
    std::printf(" as a set of %d streams (%s ... %s)", streams, request.outPath.c_str(),
                SetMemberPath(request.outPath, streams).c_str());
  }
  std::printf("%s\n", request.force ? ", replacing what is there" : "");
  std::printf("  keep its logs in %s\n", plan.workDir.c_str());
  std::printf("  record change ids in %s\n", plan.stateDir.c_str());
}

// A --start-extent for a disk no copied VM has would be ignored.
void CheckStartExtents(const CopyRequest& request, const SnapshotListing& listing,
                       const std::vector<std::string>& chosen) {
  // Each disk name is matched without case against the disk files of the chosen VMs. The names are
  // gathered along the way, so that a misspelt one is answered with the names that would have
  // worked, or "none" when the chosen VMs have no disk files.
  for (const auto& start : request.startExtents) {
    bool found = false;
    std::string disks;
    for (const SnapshotVM& vm : listing.vms) {
      if (std::find(chosen.begin(), chosen.end(), vm.guid) == chosen.end()) continue;
      for (const std::string& d : vm.diskFiles) {
        found = found || strcasecmp(d.c_str(), start.first.c_str()) == 0;
        disks += (disks.empty() ? "" : ", ") + d;
      }
    }
    if (!found) {
      throw UsageError(
          "copy", "--start-extent " + start.first + "=" + std::to_string(start.second) +
                      ": no VM copied has a disk of that name (their disks: " + (disks.empty() ? "none" : disks) + ")");
    }
  }
}

// Gives the GUIDs to copy: those of the whole listing when no --vm was given, else those asked
// for, in the order of the command line. Duplicates are dropped after each choice is resolved to
// its GUID, so two spellings of the same VM copy it once. A snapshot without VMs is an error, not
// an empty copy.
std::vector<std::string> ChooseVMs(const CopyRequest& request, const SnapshotListing& listing) {
  std::vector<std::string> chosen;
  if (request.vms.empty()) {
    for (const SnapshotVM& vm : listing.vms) chosen.push_back(vm.guid);
    if (chosen.empty()) {
      throw InputError(request.snapshotDir + ": holds no VM (no folder with a .vmx and a GUID)");
    }
    return chosen;
  }
  for (const std::string& given : request.vms) {
    std::string guid = ChooseVM("copy", request.snapshotDir, listing, given).guid;
    if (std::find(chosen.begin(), chosen.end(), guid) == chosen.end()) chosen.push_back(guid);
  }
  return chosen;
}

// `path` with its links resolved; for a name that does not exist yet, its
// folder's resolved path and the name. "" when the folder cannot be resolved.
std::string ResolvedPath(const std::string& path) {
  // realpath allocates its result with malloc when given a null buffer, hence the unique_ptr that
  // calls free. It fails on a path that does not exist, which is usual for a stream yet to be
  // written, so the folder is resolved on its own and the name put back.
  std::unique_ptr<char, decltype(&std::free)> full(realpath(path.c_str(), nullptr), &std::free);
  if (full) return full.get();
  std::string abs = AbsolutePath(path);
  std::unique_ptr<char, decltype(&std::free)> dir(realpath(DirName(abs).c_str(), nullptr), &std::free);
  return dir ? JoinPath(dir.get(), BaseName(abs)) : "";
}

// Bounds on HoldsFile's walk, which keep a huge or deep folder from holding up the start of a
// copy. The snapshot folder is depth 0, so folders down to 8 levels below it are read. The entry
// budget is one counter shared by the whole recursion, not one per folder.
constexpr int kSourceWalkDepth = 8;
constexpr int kSourceWalkEntries = 100000;

// True when some entry below `dir` is the file `target` (the same inode: a
// hard link, or a symbolic link to it). Links to folders are not entered.
bool HoldsFile(const std::string& dir, const struct stat& target, int depth, int* budget) {
  if (depth > kSourceWalkDepth) return false;
  // Closes the folder on every way out, including the early return when the file is found deep in
  // the recursion.
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  if (!d) return false;
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    // The order of the tests matters: "." and ".." are passed over before the budget is counted
    // down, so they use none of it.
    if (name == "." || name == ".." || --*budget < 0) continue;
    std::string path = JoinPath(dir, name);
    struct stat st, lst;
    // stat follows links, so a symbolic link to the target has the target's device and inode and
    // is recognised. The lstat below does not follow them, so a linked folder is not taken for a
    // folder and the walk cannot loop through it.
    if (stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
    if (lstat(path.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode) && HoldsFile(path, target, depth + 1, budget)) {
      return true;
    }
  }
  return false;
}

// A stream written into the snapshot would overwrite or add to the very
// files the copy reads.
void RefuseOutputInSnapshot(const std::string& snapshotDir, const std::string& outPath) {
  std::string snapshot = ResolvedPath(snapshotDir);
  std::string out = ResolvedPath(outPath);
  // The slash is part of the comparison so that a sibling with the same beginning is not refused:
  // for the snapshot "/data/snap", "/data/snap/x" is inside but "/data/snap2/x" is not. The result
  // counts only when both paths could be resolved, which the next line tests.
  bool inside = out == snapshot || out.compare(0, snapshot.size() + 1, snapshot + "/") == 0;
  if (!snapshot.empty() && !out.empty() && inside) {
    throw UsageError("copy", "--out " + outPath + " is inside the snapshot folder " + snapshotDir +
                                 ": the stream would be written over the files it is copied from");
  }
  // The path test cannot see a hard link, whose own path lies outside the snapshot. An output that
  // already exists as a regular file is therefore looked for by inode as well; a new one has no
  // inode to share and skips the walk.
  struct stat target;
  int budget = kSourceWalkEntries;
  if (!snapshot.empty() && stat(outPath.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
      HoldsFile(snapshot, target, 0, &budget)) {
    throw UsageError("copy", "--out " + outPath + " is the same file as one in the snapshot folder " + snapshotDir +
                                 " (a link to it): the stream would be written over a file it is copied from");
  }
}

// The commands that finish a stopped copy. The extent reader copies every
// VM's image disks and files first, then the file-collection reader every
// VM's folder disks, whole: a stop in the first phase leaves the folder
// disks of the VMs before the cut uncopied too; a stop in the second leaves
// those of the cut VM and the VMs after it.
// The parts of the stopped copy's command line that every restart repeats.
RestartCommand RestartParts(const CopyRequest& request) {
  // The --vm and --start-extent choices are left to the caller, as they depend on where the copy
  // stopped. Options that were empty or 0 are left out, so the restart falls back to the same
  // defaults. Paths go through ShellQuote because the user pastes the command into a shell.
  RestartCommand parts;
  parts.prefix = "dmhost copy --snapshot " + ShellQuote(request.snapshotDir);
  if (!request.sincePath.empty()) parts.options += " --since " + ShellQuote(request.sincePath);
  if (request.extentSize != 0) parts.options += " --extent-size " + std::to_string(request.extentSize);
  if (!request.compression.empty()) parts.options += " --compress " + ShellQuote(request.compression);
  if (!request.stateDir.empty()) parts.options += " --state-dir " + ShellQuote(request.stateDir);
  parts.outPath = request.outPath;
  return parts;
}

// Prints up to two commands: one that resumes the cut image disk at its next extent, and one that
// copies again the VMs still missing something. With VMs A, B and C, a cut in an image disk of B
// and folder disks in A, part 2 resumes B and part 3 takes A and C.
void PrintRestartAdvice(const CopyRequest& request, const CopyPlan& plan, const CopyTracker& tracker) {
  const RestartCommand parts = RestartParts(request);
  const std::string& common = parts.prefix;
  const std::string& tail = parts.options;

  const DiskProgress* disk = tracker.CurrentDisk();
  const std::string& cutVM = tracker.LastVM();
  size_t cutIndex = 0;
  while (cutIndex < plan.vms.size() && plan.vms[cutIndex] != cutVM) ++cutIndex;
  // With no VM begun, LastVM matches nothing and the search runs off the end. Index 0 then puts
  // every VM into the list of those to copy again.
  if (cutIndex == plan.vms.size()) cutIndex = 0;  // stopped before the first VM header
  auto hasFolderDisks = [&](const std::string& vm) {
    auto it = plan.folderDisks.find(vm);
    return it != plan.folderDisks.end() && !it->second.empty();
  };
  bool inFolderDisks = disk != nullptr && disk->isCollection;

  std::fprintf(stderr, "To finish the copy, run:\n");
  int part = 2;
  size_t firstRest = cutIndex;
  if (!inFolderDisks && !cutVM.empty() && disk != nullptr && disk->vm == cutVM) {
    // Extents are numbered from 1, so a last extent of 41 resumes at 42 and 0 means that none was
    // sent. In that case the disk begins again where this run was told to begin: at its own
    // --start-extent if it had one, else at 1.
    uint64_t next = disk->lastExtent + 1;
    if (disk->lastExtent == 0) {
      next = 1;
      for (const auto& s : plan.startExtents) {
        if (s.first == disk->disk) next = s.second;
      }
    }
    std::fprintf(stderr, "  %s --out %s --vm %s --start-extent %s%s\n", common.c_str(),
                 ShellQuote(request.outPath + ".part" + std::to_string(part++)).c_str(), cutVM.c_str(),
                 ShellQuote(disk->disk + "=" + std::to_string(next)).c_str(), tail.c_str());
    std::fprintf(stderr, "  (disk \"%s\" of VM %s was cut after extent %llu; its other disks are copied again)\n",
                 disk->disk.c_str(), cutVM.c_str(), static_cast<unsigned long long>(disk->lastExtent));
    // The cut VM is covered by the command just printed, so the second command starts with the VM
    // after it. Without such a command `firstRest` stays at the cut VM, which is then copied again
    // in full.
    ++firstRest;
  } else if (inFolderDisks) {
    std::fprintf(stderr,
                 "  (folder disk \"%s\" of VM %s was cut; folder disks are copied whole, so the VMs whose "
                 "folder disks were not copied are copied again)\n",
                 disk->disk.c_str(), disk->vm.c_str());
  }
  std::string vms;
  for (size_t i = 0; i < plan.vms.size(); ++i) {
    const std::string& vm = plan.vms[i];
    // Extent phase: the VMs after the cut, and the earlier ones' folder
    // disks; folder-disk phase: the VMs from the cut on that have them.
    bool again =
        inFolderDisks ? i >= cutIndex && hasFolderDisks(vm) : i >= firstRest || (i < cutIndex && hasFolderDisks(vm));
    if (again) vms += " --vm " + vm;
  }
  // Empty when the cut VM was the last one and no earlier VM has folder disks. `part` was raised
  // only if a resume command was printed, so the number here is 3 after one and 2 otherwise.
  if (!vms.empty()) {
    std::fprintf(stderr, "  %s --out %s%s%s\n", common.c_str(),
                 ShellQuote(request.outPath + ".part" + std::to_string(part)).c_str(), vms.c_str(), tail.c_str());
  }
  std::fprintf(stderr, "then restore %s (with --force) and each part in turn; or run the whole copy again.\n",
               ShellQuote(request.outPath).c_str());
}

// The streams of the copy: as asked (0: one; kAutoStreams: as many as the
// work and the machine take), never more than the image disks copied, nor
// more than half the cores when chosen here. For a set, fills each chosen
// VM's image disks (one stream needs them not).
int ChooseStreamCount(const CopyRequest& request, const SnapshotListing& listing,
                      const std::vector<std::string>& chosen, ImageDiskMap* imageDisks) {
  // Leaves `imageDisks` empty; RunCopy passes the map on only for a set of streams.
  if (request.streams == 0 || request.streams == 1) return 1;
  size_t disks = 0;
  for (const SnapshotVM& vm : listing.vms) {
    if (std::find(chosen.begin(), chosen.end(), vm.guid) == chosen.end()) continue;
    (*imageDisks)[vm.guid] = ImageDisksOf(vm);
    disks += (*imageDisks)[vm.guid].size();
  }
  // Halving gives 0 on a single core, and also when sysconf fails with -1, so the result is raised
  // to 1. With 16 cores and 3 image disks, auto wants 8 and gets 3.
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  size_t wanted = request.streams == kAutoStreams ? static_cast<size_t>(std::max(1L, cores / 2))
                                                  : static_cast<size_t>(request.streams);
  // The outer max keeps one stream for a copy without image disks, which may still have
  // configuration files or folder disks to send. The notice below is for a count the user typed; a
  // lower count chosen by auto is not reported.
  size_t n = std::max<size_t>(1, std::min(wanted, disks));
  if (n < wanted && request.streams != kAutoStreams && !request.quiet) {
    std::fprintf(stderr, "dmhost copy: --streams %d: the copy has %zu image disk%s, so it writes %zu stream%s\n",
                 request.streams, disks, disks == 1 ? "" : "s", n, n == 1 ? "" : "s");
  }
  return static_cast<int>(n);
}

}  // namespace

// The upper bound is 64 MiB, 67108864 bytes, the number the error texts quote. 8192 passes, 6144
// fails as no multiple of 4096, and 0 fails too, so a caller that uses 0 for "not given" must test
// for it first.
bool ValidExtentSize(uint64_t size) { return size >= 4096 && size <= (64u << 20) && size % 4096 == 0; }

// Runs one copy and returns its exit code; bad options and unusable inputs are thrown as
// UsageError or InputError. CmdDemo's rounds call it with a request they fill themselves, so
// checks made while parsing the command line, such as the extent size, are repeated here.
int RunCopy(const CopyRequest& request, SessionResult* result) {
  if (request.snapshotDir.empty()) throw UsageError("copy", "--snapshot DIR is required");
  if (request.outPath.empty()) throw UsageError("copy", "--out STREAM is required");
  if (request.extentSize != 0 && !ValidExtentSize(request.extentSize)) {
    throw UsageError("copy", "--extent-size must be a multiple of 4096 from 4096 to 67108864");
  }
  vsstream::CompressionSetting compression;
  std::string why;
  if (!vsstream::ParseCompressionSetting(request.compression, &compression, &why)) {
    throw UsageError("copy", "--compress: " + why);
  }
  // Checked before the log folder next to it is made (with its parents).
  std::string outDir = DirName(AbsolutePath(request.outPath));
  if (!IsDirectory(outDir)) {
    throw InputError(request.outPath + ": cannot create the stream: no folder " + outDir);
  }
  // The snapshot test needs a path in the file system, so it is made for plain files and not for
  // the other kinds of output.
  const OutputKind outKind = ResolveOutput(request.outPath).kind;
  if (outKind == OutputKind::kFile) RefuseOutputInSnapshot(request.snapshotDir, request.outPath);
  RefuseVolumeCopyOptions(request);
  CopyPlan plan;
  plan.volumes = request.volumes;
  plan.usedBlocksOnly = request.usedBlocksOnly;
  plan.snapshotDir = AbsolutePath(request.snapshotDir);
  SnapshotListing listing;
  std::string error;
  if (!ListSnapshotVMs(plan.snapshotDir, &listing, &error)) throw InputError(error);
  plan.vms = ChooseVMs(request, listing);
  CheckStartExtents(request, listing, plan.vms);
  if (!request.quiet) {
    for (const std::string& s : listing.skipped) std::fprintf(stderr, "dmhost copy: skipped %s\n", s.c_str());
  }

  // Compared by device and inode, so another spelling of the path or a link is caught as well.
  // This comes before the test for existing streams, because --force must not let the copy
  // overwrite the base it is about to read.
  struct stat outStat, sinceStat;
  if (!request.sincePath.empty() && stat(request.outPath.c_str(), &outStat) == 0 &&
      stat(request.sincePath.c_str(), &sinceStat) == 0 && outStat.st_dev == sinceStat.st_dev &&
      outStat.st_ino == sinceStat.st_ino) {
    throw UsageError("copy", "--out names the --since stream, which the copy would overwrite");
  }
  ImageDiskMap imageDisks;
  const int streams = ChooseStreamCount(request, listing, plan.vms, &imageDisks);
  if (streams > 1 && outKind == OutputKind::kDescriptor) {
    throw UsageError(
        "copy", "--streams: a set of streams is written to files (STREAM, STREAM.2, ...), not to " + request.outPath);
  }
  // Every member of the set is tested before any is written, so a clash on the third stream does
  // not leave two new ones behind. The first path was held against the snapshot above.
  for (int k = 1; k <= streams; ++k) {
    if (k > 1) RefuseOutputInSnapshot(request.snapshotDir, SetMemberPath(request.outPath, k));
    RefuseExistingStream(SetMemberPath(request.outPath, k), request.force);
  }
  if (!request.sincePath.empty() && !ReadSetChangeIds(request.sincePath, &plan.changeIds, &error)) {
    throw InputError(error);
  }
  // These follow the order of the listing, while plan.vms keeps the order of the command line.
  std::vector<SnapshotVM> chosenVMs;
  for (const SnapshotVM& vm : listing.vms) {
    if (std::find(plan.vms.begin(), plan.vms.end(), vm.guid) != plan.vms.end()) chosenVMs.push_back(vm);
  }
  // Taken now, before ids are narrowed and dropped below, so that SinceBaseLines still knows which
  // VMs the base held.
  std::set<std::string> vmsInBase;
  for (const auto& entry : plan.changeIds) vmsInBase.insert(entry.first.first);
  if (!plan.changeIds.empty()) {
    const std::vector<SnapshotVM>& chosen = chosenVMs;
    std::vector<std::string> followed;
    // Works on the ids as read from the base. KeepCopiedDisks must come later, since it discards
    // ids filed under disk names the VMs no longer have.
    FollowDiskChains(chosen, &plan.changeIds, &followed);
    if (!request.quiet) {
      for (const std::string& note : followed) std::fprintf(stderr, "dmhost copy: %s\n", note.c_str());
    }
  }
  bool anyFolderDisk = false;
  for (const SnapshotVM& vm : listing.vms) {
    if (plan.volumes) break;  // folder disks hold no guest volume the copy reads
    if (std::find(plan.vms.begin(), plan.vms.end(), vm.guid) == plan.vms.end()) continue;
    std::vector<std::string> folders = FolderDisksOf(vm);
    anyFolderDisk = anyFolderDisk || !folders.empty();
    if (!folders.empty()) plan.folderDisks[vm.guid] = folders;
  }
  if (anyFolderDisk && !request.sincePath.empty() && !request.quiet) {
    std::fprintf(stderr,
                 "dmhost copy: folder disks have no change id: they are copied whole (--since applies to "
                 "image disks only)\n");
  }
  plan.startExtents = request.startExtents;
  plan.extentSize = request.extentSize;
  plan.compression = request.compression;
  plan.storeNode = HostName();
  plan.workDir = AbsolutePath(request.logDir.empty() ? DefaultWorkDir(request.outPath) : request.logDir);
  plan.stateDir = AbsolutePath(request.stateDir.empty() ? DefaultStateDir() : request.stateDir);
  // Given a path only when the log folder is the default one, not a --log-dir the user chose. It
  // is set up before the folders are made, and Keep() is reached only after the last check, so an
  // early return or an exception leaves without it.
  FolderForJob workDir(request.logDir.empty() ? plan.workDir : "");
  for (const std::string& dir : {CopyLogDir(plan.workDir), CopyJobResultsDir(plan.workDir)}) {
    if (!request.dryRun && !MakeDirs(dir, &error)) throw InputError(error);
  }
  if (!request.dryRun && !MakeDirs(plan.stateDir, &error, true)) throw InputError(error);
  // Only the disks this copy reads: the base's other disks say nothing
  // about it.
  if (!plan.volumes) KeepCopiedDisks(chosenVMs, &plan.changeIds);
  std::vector<std::string> fullCopies;
  // Without --extent-size the ids are judged against extents of 1 MiB (1048576 bytes). The notes
  // it gives are printed even when quiet is set, because they say that a disk expected to send its
  // changes is copied whole.
  DropUnusableChangeIds(plan.stateDir, request.extentSize != 0 ? request.extentSize : 1048576, &plan.changeIds,
                        &fullCopies);
  for (const std::string& note : fullCopies) std::fprintf(stderr, "dmhost copy: %s\n", note.c_str());
  if (!request.sincePath.empty() && !request.quiet && !plan.volumes) {
    for (const std::string& line :
         SinceBaseLines(request.sincePath, chosenVMs, plan.changeIds, vmsInBase, fullCopies)) {
      std::fprintf(stderr, "dmhost copy: %s\n", line.c_str());
    }
  }

  if (request.dryRun) {
    PrintDryRun(request, plan, chosenVMs, streams);
    return kExitOk;
  }
  if (!platform::Settings::LoadFromString(BuildCopySettings(plan), "dmhost copy settings", &error)) {
    std::fprintf(stderr, "dmhost copy: the settings built for the copy were refused: %s\n", error.c_str());
    return kExitFailed;
  }

  SessionOptions options;
  options.command = "copy";
  options.outPath = request.outPath;
  options.progress = request.progress;
  options.extentSize = request.extentSize;
  options.quiet = request.quiet;
  options.json = request.json;
  options.compressed = compression.on;
  options.requestNoun = "VMs";
  std::vector<std::string> volumesLeftOut;
  if (plan.volumes) {
    options.expectedBytes = PlanVolumeCopy(listing, request.quiet, &plan, &volumesLeftOut);
    // These callbacks hold references to `request`, `plan` and `listing`, which live in this call
    // or its caller. `options` must therefore not be used after RunCopy returns.
    options.restartAdvice = [&](const CopyTracker&) { PrintVolumeRestartAdvice(request, plan, RestartParts(request)); };
  } else {
    options.restartAdvice = [&](const CopyTracker& tracker) { PrintRestartAdvice(request, plan, tracker); };
    for (const SnapshotVM& vm : listing.vms) {
      if (std::find(plan.vms.begin(), plan.vms.end(), vm.guid) != plan.vms.end()) {
        options.expectedBytes += ExpectedCopyBytes(vm);
      }
    }
  }
  // Turns the GUID the session knows a VM by into the name and folder a user recognises. A GUID
  // that is not in the listing is still shown, as plain "VM" and the GUID.
  options.describeRequest = [&](const std::string& srcPath) {
    for (const SnapshotVM& vm : listing.vms) {
      if (vm.guid != srcPath) continue;
      std::string name = vm.name.empty() ? BaseName(vm.folder) : vm.name;
      return "VM \"" + name + "\" " + vm.guid + " (folder " + vm.folder + ")";
    }
    return "VM " + srcPath;
  };
  workDir.Keep();
  if (streams > 1) return RunCopySet(plan, imageDisks, streams, options, RestartParts(request), result);
  int exitCode = RunSession(BuildCopyJob(plan), options, result);
  // A session that ended well still counts as failed when volumes were left out, so that a script
  // does not take the copy for complete. An exit code that already reports a failure is kept.
  if (!volumesLeftOut.empty()) {
    std::fprintf(stderr, "dmhost copy: the volumes of %zu disk(s) were not copied (named above)\n",
                 volumesLeftOut.size());
    if (exitCode == kExitOk) exitCode = kExitFailed;
  }
  return exitCode;
}

int CmdCopy(const Args& args) {
  // Options read with All() below are marked as repeatable by the third field; switches tested
  // with Has() alone have false in the second, since they take no value.
  ArgParser parser("copy",
                   {{"snapshot"},
                    {"out"},
                    {"vm", true, true},
                    {"since"},
                    {"start-extent", true, true},
                    {"extent-size"},
                    {"log-dir"},
                    {"state-dir"},
                    {"progress"},
                    {"streams"},
                    {"compress"},
                    {"force", false},
                    {"volumes", false},
                    {"used-blocks-only", false},
                    {"dry-run", false},
                    {"json", false}},
                   0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("copy");
  CopyRequest r;
  r.snapshotDir = a.Get("snapshot");
  r.outPath = a.Get("out");
  r.vms = a.All("vm");
  r.sincePath = a.Get("since");
  for (const std::string& s : a.All("start-extent")) {
    // Split at the last '=', so a disk name may hold one: "a=b.vmdk=7" means disk "a=b.vmdk" from
    // extent 7. A missing name is refused here; whether a copied VM has the disk is checked in
    // RunCopy, once the snapshot is listed.
    size_t eq = s.rfind('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("copy", "--start-extent takes DISK=N, not '" + s + "'");
    uint64_t n = ParseCount("copy", "the extent of --start-extent " + s, s.substr(eq + 1));
    if (n == 0) throw UsageError("copy", "--start-extent " + s + ": extents are numbered from 1");
    r.startExtents.emplace_back(s.substr(0, eq), n);
  }
  // An explicit 0 is refused here, because RunCopy reads 0 as "not given" and would quietly use
  // the default.
  if (a.Has("extent-size")) {
    r.extentSize = ParseCount("copy", "--extent-size", a.Get("extent-size"));
    if (!ValidExtentSize(r.extentSize)) {
      throw UsageError("copy", "--extent-size must be a multiple of 4096 from 4096 to 67108864");
    }
  }
  r.logDir = a.Get("log-dir");
  r.stateDir = a.Get("state-dir");
  r.force = a.Has("force");
  r.volumes = a.Has("volumes");
  r.usedBlocksOnly = a.Has("used-blocks-only");
  r.dryRun = a.Has("dry-run");
  r.json = a.Has("json");
  r.compression = a.Get("compress");
  r.progress = ParseProgressMode("copy", a.Get("progress", "auto"));
  if (a.Has("streams")) {
    const std::string n = a.Get("streams");
    // "auto" borrows the count 1 to pass the range test and is replaced by kAutoStreams below.
    // ChooseStreamCount settles the real number once the disks are known.
    uint64_t count = n == "auto" ? 1 : ParseCount("copy", "--streams", n);
    if (count == 0 || count > kMaxStreams) {
      throw UsageError("copy", "--streams takes auto or a count from 1 to " + std::to_string(kMaxStreams));
    }
    r.streams = n == "auto" ? kAutoStreams : static_cast<int>(count);
  }
  SessionResult result;
  return RunCopy(r, &result);
}

}  // namespace dmhost
