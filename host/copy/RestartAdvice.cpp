#include "host/copy/RestartAdvice.h"

#include <algorithm>
#include <cstdio>

#include "host/util/ShellQuote.h"

namespace dmhost {

namespace {

std::string Line(const std::string& text) { return "  " + text + "\n"; }

std::string PartPath(const RestartCommand& restart, int part) {
  return ShellQuote(restart.outPath + ".part" + std::to_string(part));
}

std::string CutNote(const std::string& disk, const std::string& vm, uint64_t lastExtent) {
  return "  (disk \"" + disk + "\" of VM " + vm + " was cut after extent " + std::to_string(lastExtent) +
         "; its other disks are copied again)\n";
}

}  // namespace

RestartCommand RestartParts(const CopyRequest& request) {
  RestartCommand parts;
  parts.prefix = "dmhost copy --snapshot " + ShellQuote(request.snapshotDir);
  if (!request.sincePath.empty()) parts.options += " --since " + ShellQuote(request.sincePath);
  if (request.extentSize != 0) parts.options += " --extent-size " + std::to_string(request.extentSize);
  if (!request.compression.empty()) parts.options += " --compress " + ShellQuote(request.compression);
  if (!request.stateDir.empty()) parts.options += " --state-dir " + ShellQuote(request.stateDir);
  parts.outPath = request.outPath;
  return parts;
}

// The extent reader copies every VM's image disks and files first, then the
// file-collection reader every VM's folder disks, whole: a stop in the first
// phase leaves the folder disks of the VMs before the cut uncopied too; a
// stop in the second leaves those of the cut VM and the VMs after it.
std::string StreamRestartAdvice(const RestartCommand& restart, const CopyPlan& plan, const StreamStop& stop) {
  const DiskProgress* disk = stop.disk;
  const std::string& cutVM = stop.cutVM;
  size_t cutIndex = 0;
  while (cutIndex < plan.vms.size() && plan.vms[cutIndex] != cutVM) ++cutIndex;
  if (cutIndex == plan.vms.size()) cutIndex = 0;  // stopped before the first VM header
  auto hasFolderDisks = [&](const std::string& vm) {
    auto it = plan.folderDisks.find(vm);
    return it != plan.folderDisks.end() && !it->second.empty();
  };
  const bool inFolderDisks = disk != nullptr && disk->isCollection;

  std::string text = "To finish the copy, run:\n";
  int part = 2;
  size_t firstRest = cutIndex;
  if (!inFolderDisks && !cutVM.empty() && disk != nullptr && disk->vm == cutVM) {
    uint64_t next = disk->lastExtent + 1;
    if (disk->lastExtent == 0) {
      next = 1;
      for (const auto& s : plan.startExtents) {
        if (s.first == disk->disk) next = s.second;
      }
    }
    text += Line(restart.prefix + " --out " + PartPath(restart, part++) + " --vm " + cutVM + " --start-extent " +
                 ShellQuote(disk->disk + "=" + std::to_string(next)) + restart.options);
    text += CutNote(disk->disk, cutVM, disk->lastExtent);
    ++firstRest;
  } else if (inFolderDisks) {
    text += "  (folder disk \"" + disk->disk + "\" of VM " + disk->vm +
            " was cut; folder disks are copied whole, so the VMs whose folder disks were not copied are copied "
            "again)\n";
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
  if (!vms.empty()) text += Line(restart.prefix + " --out " + PartPath(restart, part) + vms + restart.options);
  text += "then restore " + ShellQuote(restart.outPath) + " (with --force) and each part in turn; or run the whole " +
          "copy again.\n";
  return text;
}

// A VM with a request not done is copied again, from the extent after the
// cut for each of its disks a stream was cut in (one command per such VM,
// since --start-extent names a disk in every VM copied), the others together.
std::string SetRestartAdvice(const RestartCommand& restart, const CopyPlan& plan, const SetStop& stop) {
  // Each restart keeps the stopped copy's streams, as far as its VMs' disks go.
  auto tail = [&](const std::vector<std::string>& vms) {
    size_t disks = 0;
    for (const std::string& vm : vms) {
      if (stop.imageDisks == nullptr) break;
      auto found = stop.imageDisks->find(vm);
      disks += found == stop.imageDisks->end() ? 0 : found->second.size();
    }
    const size_t n = std::min(static_cast<size_t>(std::max(stop.streams, 0)), disks);
    return restart.options + (n > 1 ? " --streams " + std::to_string(n) : "");
  };
  int part = 2;
  std::string text = "To finish the copy, run:\n";
  std::vector<std::string> together;
  for (const std::string& vm : plan.vms) {
    if (!stop.incompleteVMs.count(vm)) continue;
    auto cut = stop.cuts.find(vm);
    if (cut == stop.cuts.end()) {
      together.push_back(vm);
      continue;
    }
    std::string starts;
    for (const CutDisk& c : cut->second)
      starts += " --start-extent " + ShellQuote(c.disk + "=" + std::to_string(c.lastExtent + 1));
    text += Line(restart.prefix + " --out " + PartPath(restart, part++) + " --vm " + vm + starts + tail({vm}));
    for (const CutDisk& c : cut->second) text += CutNote(c.disk, vm, c.lastExtent);
  }
  if (!together.empty()) {
    std::string vms;
    for (const std::string& vm : together) vms += " --vm " + vm;
    text += Line(restart.prefix + " --out " + PartPath(restart, part++) + vms + tail(together));
  }
  text += "then restore " + ShellQuote(restart.outPath) + " (with --force: it names the set of " +
          std::to_string(stop.streams) + " streams) and each part in turn; or run the whole copy again.\n";
  return text;
}

// The stream of a stopped volume copy holds nothing the new one needs, so
// the advice is the whole copy again, over it.
std::string VolumeRestartAdvice(const CopyRequest& request, const CopyPlan& plan, const RestartCommand& restart) {
  std::string options;
  for (const std::string& vm : plan.vms) options += " --vm " + vm;
  if (request.usedBlocksOnly) options += " --used-blocks-only";
  options += restart.options;
  if (!request.logDir.empty()) options += " --log-dir " + ShellQuote(request.logDir);
  return "To finish the copy, run it again whole:\n" +
         Line(restart.prefix + " --out " + ShellQuote(restart.outPath) + " --force --volumes" + options);
}

void PrintRestartAdvice(const std::string& advice) { std::fputs(advice.c_str(), stderr); }

}  // namespace dmhost
