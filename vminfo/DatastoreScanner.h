// Lists the VMs of a snapshot directory laid out as an NFS datastore: one
// folder per VM directly below the directory, each holding one .vmx. A folder
// without a .vmx is no VM; a VM whose .vmx cannot be read or names no GUID,
// or repeats the GUID of an earlier folder, is skipped with a note. Only the
// snapshot directory itself failing makes the scan fail.
#pragma once

#include <string>
#include <vector>

#include "vminfo/VmxFile.h"

namespace vminfo {

struct VMDescription {
  std::string folder;          // absolute path of the VM folder
  std::string vmxPath;         // absolute path of its .vmx
  std::string guid;            // canonical form (VmxFile.h)
  std::string name;            // displayName, may be empty
  std::vector<VmxDisk> disks;  // in .vmx order
};

struct ScanNote {
  bool warning;  // true: a VM was skipped or something ignored; false: detail
  std::string text;
};

struct DatastoreListing {
  std::string dir;                 // the snapshot directory, absolute and without symbolic links
  std::vector<VMDescription> vms;  // in folder-name order
  std::vector<ScanNote> notes;
};

// False with `*code` = kSnapVolumeMount when `dir` is missing, no directory or
// cannot be opened, kVMList when reading it fails part way; `error` says why.
[[nodiscard]] bool ScanDatastore(const std::string& dir, DatastoreListing* listing, int* code, std::string* error);

}  // namespace vminfo
