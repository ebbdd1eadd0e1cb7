// The guest volumes that live inside a VM's own virtual disks: each disk is
// read through the platform's block layer, its partition table found, and
// every partition holding a file system the platform can read becomes a
// volume whose mount path is "<disk path>#p<N>" (platform/volumes).
#pragma once

#include <string>
#include <vector>

#include "vminfo/GuestVolumes.h"

namespace vminfo {

// Appends the volumes of the disks at `diskPaths` (inside `vmFolder`, in
// .vmx order) to `volumes`, which already holds the VM's folder volumes.
// Never fails the caller: a disk that cannot be opened or whose table is
// damaged has no volumes, and `notes` says why (with the table's and the
// file systems' notices), one log line each.
//
// Names stay unique within the VM, ignoring case: a partition is named by
// its label unless the label is unusable (empty, "." or "..", holding a
// separator or a control character), already taken, or the name another
// partition of the VM falls back to ("<disk>-p<N>"); it is then named by
// that fallback of its own. So no label hides another volume.
void AddDiskVolumes(const std::string& vmFolder, const std::string& vmGuid, const std::vector<std::string>& diskPaths,
                    std::vector<GuestVolume>* volumes, std::vector<std::string>* notes);

}  // namespace vminfo
