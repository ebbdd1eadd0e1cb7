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

// Appends the LVM2 logical volumes of the VM whose configuration is
// `vmxPath` (its disks, as the .vmx names them) whose file system the
// platform reads. An LV's mount path is "<vmxPath>#lv/<vg>/<lv>"
// (platform/volumes/LogicalVolumes.h), its name the one device-mapper
// gives it ("<vg>-<lv>", each '-' of either doubled: no separator, and no
// two LVs alike), its GUID derived from its LVM UUID (which is not a GUID).
// Refused LVs, missing PVs and LVs without a readable file system are
// `notes`, one log line each, naming the LV and why.
void AddLogicalVolumes(const std::string& vmxPath, const std::string& vmGuid, std::vector<GuestVolume>* volumes,
                       std::vector<std::string>* notes);

}  // namespace vminfo
