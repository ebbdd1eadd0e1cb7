// `dmhost vms --snapshot DIR`: what a copy of the folder would find, so a
// user can pick VMs by name and disks for --start-extent: each VM with its
// name, GUID and folder, its disks (format, size, bytes allocated; a folder
// disk as a folder) and the guest volumes the VM information service
// offers for it (folder volumes and partitions of its disks alike).
#include <algorithm>
#include <cstdio>

#include "host/commands/Commands.h"
#include "host/commands/ServiceWorkspace.h"
#include "host/copy/FolderDisks.h"
#include "host/copy/GuestVolumes.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/ProgressLine.h"
#include "host/util/SnapshotFolder.h"
#include "platform/vdisk/ImageFormat.h"

namespace dmhost {

namespace {

// Bytes of the disk that hold data, by the image's own block status.
bool AllocatedBytes(vdisk::Image* image, uint64_t* allocated, std::string* error) {
  *allocated = 0;
  for (uint64_t at = 0; at < image->size;) {
    uint64_t length = 0;
    bool has = false;
    if (!image->BlockStatus(at, image->size - at, &length, &has, error)) return false;
    if (length == 0) break;
    if (has) *allocated += length;
    at += length;
  }
  return true;
}

void PrintDisk(const SnapshotVM& vm, const std::string& name) {
  vdisk::Image image;
  std::string error;
  uint64_t allocated = 0;
  if (!vdisk::OpenImage(vm.folder, JoinPath(vm.folder, name), &image, &error) ||
      !AllocatedBytes(&image, &allocated, &error)) {
    std::printf("  disk %s: cannot be read: %s\n", name.c_str(), error.c_str());
    return;
  }
  std::printf("  disk %-24s %-12s %10s, %s allocated\n", name.c_str(), image.formatName.c_str(),
              HumanBytes(image.size).c_str(), HumanBytes(allocated).c_str());
}

// The VM's guest volumes as the service lists them; false when they could
// not all be listed, each reason on standard error.
bool PrintVolumes(const SnapshotVM& vm) {
  std::vector<GuestVolumeRow> rows;
  std::vector<std::string> problems;
  try {
    rows = ListGuestVolumeRows(vm, &problems);
  } catch (const InputError& e) {
    problems.push_back(std::string("its guest volumes cannot be listed: ") + e.what());
  }
  for (const GuestVolumeRow& row : rows) std::printf("  volume %-22s %s\n", row.name.c_str(), row.guid.c_str());
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "dmhost vms: VM %s: %s\n", vm.guid.c_str(), problem.c_str());
  }
  return problems.empty();
}

}  // namespace

int CmdVms(const Args& args) {
  ArgParser parser("vms", {{"snapshot"}, {"log-dir"}}, 0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("vms");
  if (!a.Has("snapshot")) throw UsageError("vms", "--snapshot DIR is required");
  const std::string snapshotDir = AbsolutePath(a.Get("snapshot"));
  SnapshotListing listing;
  std::string error;
  if (!ListSnapshotVMs(snapshotDir, &listing, &error)) throw InputError(error);
  for (const std::string& s : listing.skipped) std::fprintf(stderr, "dmhost vms: skipped %s\n", s.c_str());
  ServiceWorkspace work("vms", snapshotDir, a.Get("log-dir"));
  bool complete = true;
  for (const SnapshotVM& vm : listing.vms) {
    std::printf("VM \"%s\" %s %s\n", vm.name.c_str(), vm.guid.c_str(), vm.folder.c_str());
    const std::vector<std::string> folders = FolderDisksOf(vm);
    for (const std::string& disk : vm.diskFiles) {
      if (std::find(folders.begin(), folders.end(), disk) != folders.end()) {
        std::printf("  disk %-24s %-12s a folder of files, copied as they are\n", disk.c_str(), "folder");
      } else {
        PrintDisk(vm, disk);
      }
    }
    for (const std::string& note : vm.notes) std::printf("  passed over: %s\n", note.c_str());
    complete = PrintVolumes(vm) && complete;
  }
  if (listing.vms.empty()) std::printf("no VM (no folder with a .vmx and a GUID)\n");
  return complete ? kExitOk : kExitFailed;
}

}  // namespace dmhost
