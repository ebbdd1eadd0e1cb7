// Finds the VMs of a snapshot folder for `dmhost copy`: one folder per VM
// directly below it, each with a .vmx whose vc.uuid (else uuid.bios) gives
// the VM's GUID, in the canonical lowercase 8-4-4-4-12 form the VM
// information service uses. Folders without a .vmx are not VMs; a VM
// without a GUID, or with the GUID of an earlier folder, is listed in
// `skipped` with the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dmhost {

// A .vmx text as `key = "value"` lines: keys lowercased, quotes removed,
// '#' lines comments, a repeated key's later line winning.
struct VmxValues {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;  // keys in the order they first appear
  // The value of `key` (lowercase), "" when absent.
  std::string Get(const std::string& key) const;
};

// False with "line N ..." when a line is not `key = "value"` or a quote is
// not closed: a malformed line makes the whole file malformed, as it does
// for the VM information service.
bool ParseVmxText(const std::string& text, VmxValues* vmx, std::string* why);

// "scsi0:1.filename", "ide1:0.filename", ... (buses scsi, ide, sata, nvme):
// the key of a disk slot's file.
bool IsDiskFileKey(const std::string& key);

struct SnapshotVM {
  std::string guid;
  std::string name;                    // displayName, may be empty
  std::string folder;                  // absolute
  std::vector<std::string> diskFiles;  // file names of its disk slots (scsiX:Y.fileName, ...) as the .vmx gives them
  VmxValues vmx;                       // its .vmx, as read when the folder was listed
};

struct SnapshotListing {
  std::vector<SnapshotVM> vms;       // in folder-name order
  std::vector<std::string> skipped;  // "<folder>: <reason>"
};

// False with "<dir>: <reason>" when the folder cannot be read.
bool ListSnapshotVMs(const std::string& dir, SnapshotListing* listing, std::string* error);

// The bytes a copy of the VM will cover, known before it starts: its disks'
// sizes (from their images' metadata) and its configuration files (.vmx,
// .nvram, .vmsd, .vmxf). A disk that cannot be read counts 0.
uint64_t ExpectedCopyBytes(const SnapshotVM& vm);

// "56 4d 12 ... ab-cd ..." or "{...}" -> canonical form; "" if not a GUID.
std::string CanonicalGuid(const std::string& text);

}  // namespace dmhost
