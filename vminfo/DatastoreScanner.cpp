/*
 * Turns a snapshot directory into a list of VMs in one pass over its sorted entries. Each entry
 * must pass a chain of checks (a folder, a .vmx in it, a readable config, a GUID not seen before)
 * and leaves the loop at the first it fails, mostly with a note. Only resolving or listing the
 * directory itself sets `code` and `error`; trouble with a single folder goes into strings of its
 * own and never ends the scan.
 */
#include "vminfo/DatastoreScanner.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/util/ConfinedFiles.h"
#include "vminfo/ErrorCodes.h"
#include "vminfo/FolderListing.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

bool ScanDatastore(const std::string& dir, DatastoreListing* listing, int* code, std::string* error) {
  *listing = DatastoreListing();
  char resolved[PATH_MAX];
  if (dir.empty() || !realpath(dir.c_str(), resolved)) {
    *code = kSnapVolumeMount;
    *error = "snapshot directory [" + dir + "]: " + (dir.empty() ? "empty path" : std::strerror(errno));
    return false;
  }
  listing->dir = resolved;
  std::vector<std::string> entries;
  bool openFailed = false;
  // A path that names a plain file gets through realpath and fails here at the open, so it shares
  // the code of a missing directory.
  if (!ListEntries(listing->dir, &entries, &openFailed, error)) {
    *code = openFailed ? kSnapVolumeMount : kVMList;
    return false;
  }

  std::set<std::string> guids;
  for (const std::string& entry : entries) {
    std::string folder = listing->dir + "/" + entry;
    struct stat st;
    // lstat does not follow links, so a linked folder reaches the check below instead of passing
    // as a plain directory. An entry that cannot be examined is dropped without a note.
    if (lstat(folder.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A linked VM folder is taken where it leads, if that is a folder of
      // this snapshot; anything else is outside data.
      std::string target, linkError;
      if (!platform::CheckInside(listing->dir, folder, platform::EntryKind::kDirectory, &target, &linkError)) {
        listing->notes.push_back({true, "Skipping VM folder [" + folder + "]: " + linkError});
        continue;
      }
      // From here on the link's target stands for the folder, in the paths and in the notes.
      folder = target;
    } else if (!S_ISDIR(st.st_mode)) {
      continue;
    }
    std::vector<std::string> files;
    std::string listError;
    if (!ListFolderFiles(folder, &files, &listError)) {
      listing->notes.push_back({true, "Skipping VM folder [" + folder + "]: " + listError});
      continue;
    }
    std::vector<std::string> vmxFiles;
    for (const std::string& file : files) {
      if (EndsWithIgnoreCase(file, ".vmx")) vmxFiles.push_back(file);
    }
    if (vmxFiles.empty()) {
      listing->notes.push_back({false, "Folder [" + folder + "] holds no .vmx; not a VM"});
      continue;
    }
    // The file list is sorted, so the choice is repeatable: of "a.vmx" and "b.vmx" it is "a.vmx".
    if (vmxFiles.size() > 1) {
      listing->notes.push_back({true, "VM folder [" + folder + "] holds " + std::to_string(vmxFiles.size()) +
                                          " .vmx files; using [" + vmxFiles[0] + "]"});
    }

    VMDescription vm;
    vm.folder = folder;
    vm.vmxPath = folder + "/" + vmxFiles[0];
    VmxConfig config;
    std::string vmxError;
    if (!ReadVmxFile(folder, vm.vmxPath, &config, &vmxError)) {
      listing->notes.push_back({true, "Skipping VM folder [" + folder + "]: " + vmxError});
      continue;
    }
    for (const std::string& note : config.notes) {
      listing->notes.push_back({true, "VM config [" + vm.vmxPath + "]: ignored " + note});
    }
    if (config.guid.empty()) {
      listing->notes.push_back(
          {true, "Skipping VM folder [" + folder + "]: no GUID (vc.uuid or uuid.bios) in [" + vm.vmxPath + "]"});
      continue;
    }
    // The first folder in name order keeps the GUID. This also catches a VM reached twice: with a
    // link "a" to folder "b", "a" is listed and "b" is then skipped.
    if (!guids.insert(config.guid).second) {
      listing->notes.push_back({true, "Skipping VM folder [" + folder + "]: GUID [" + config.guid +
                                          "] already used by an earlier VM folder"});
      continue;
    }
    vm.guid = config.guid;
    vm.name = config.displayName;
    vm.disks = config.disks;
    // This note reads `vm`, so it has to come before the move below.
    listing->notes.push_back({false, "Found VM [" + vm.guid + "] name [" + vm.name + "] GUID from [" + config.guidKey +
                                         "] disks [" + std::to_string(vm.disks.size()) + "] in [" + folder + "]"});
    listing->vms.push_back(std::move(vm));
  }
  return true;
}

}  // namespace vminfo
