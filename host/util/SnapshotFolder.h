// Finds the VMs of a snapshot folder for `dmhost copy`: one folder per VM
// directly below it, each with a .vmx (the first by name) read by the same
// reading the VM information service uses (platform/vmx/VmxText.h): its
// vc.uuid (else uuid.bios) gives the VM's GUID in the canonical lowercase
// 8-4-4-4-12 form, its disks are the service's disks, named as the .vmx
// names them ("sub/x_1.vmdk"). Folders without a .vmx are not VMs; a VM
// without a GUID, or with the GUID of an earlier folder, is listed in
// `skipped` with the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dmhost {

struct SnapshotVM {
  std::string guid;
  std::string name;    // displayName, may be empty
  std::string folder;  // absolute
  // Its disks' file names as the .vmx gives them, relative to `folder`, in
  // .vmx order: the names of the stream's disk items.
  std::vector<std::string> diskFiles;
  std::vector<std::string> notes;  // what the .vmx reading passed over
  std::string vmxPath;             // absolute path of the .vmx read
};

struct SnapshotListing {
  std::vector<SnapshotVM> vms;       // in folder-name order
  std::vector<std::string> skipped;  // "<folder>: <reason>"
};

// False with "<dir>: <reason>" when the folder cannot be read.
[[nodiscard]] bool ListSnapshotVMs(const std::string& dir, SnapshotListing* listing, std::string* error);

// The bytes a copy of the VM will cover, known before it starts: its disks'
// sizes (from their images' metadata) and its configuration files (.vmx,
// .nvram, .vmsd, .vmxf). A disk that cannot be read counts 0.
uint64_t ExpectedCopyBytes(const SnapshotVM& vm);

// "56 4d 12 ... ab-cd ..." or "{...}" -> canonical form; "" if not a GUID.
std::string CanonicalGuid(const std::string& text);

}  // namespace dmhost
