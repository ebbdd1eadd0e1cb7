// Finds the VMs of a snapshot folder for `dmhost copy`: one folder per VM
// directly below it, each with a .vmx whose vc.uuid (else uuid.bios) gives
// the VM's GUID, in the canonical lowercase 8-4-4-4-12 form the VM
// information service uses. Folders without a .vmx are not VMs; a VM
// without a GUID, or with the GUID of an earlier folder, is listed in
// `skipped` with the reason.
#pragma once

#include <string>
#include <vector>

namespace dmhost {

struct SnapshotVM {
  std::string guid;
  std::string name;    // displayName, may be empty
  std::string folder;  // absolute
};

struct SnapshotListing {
  std::vector<SnapshotVM> vms;       // in folder-name order
  std::vector<std::string> skipped;  // "<folder>: <reason>"
};

// False with "<dir>: <reason>" when the folder cannot be read.
bool ListSnapshotVMs(const std::string& dir, SnapshotListing* listing, std::string* error);

// "56 4d 12 ... ab-cd ..." or "{...}" -> canonical form; "" if not a GUID.
std::string CanonicalGuid(const std::string& text);

}  // namespace dmhost
