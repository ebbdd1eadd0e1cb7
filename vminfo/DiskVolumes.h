// The guest volumes that live inside a VM's own virtual disks: each disk is
// read through the platform's block layer, its partition table found, and
// every partition holding a file system the platform can read becomes a
// volume whose mount path is "<disk path>#p<N>" (platform/volumes).
#pragma once

#include <string>
#include <vector>

#include "vminfo/GuestVolumes.h"

namespace vminfo {

// Appends the volumes of the disk at `diskPath` (inside `vmFolder`) to
// `volumes`. Never fails the caller: a disk that cannot be opened or whose
// table is damaged has no volumes, and `notes` says why (with the table's
// and the file systems' notices), one log line each.
void AddDiskVolumes(const std::string& vmFolder, const std::string& vmGuid, const std::string& diskPath,
                    std::vector<GuestVolume>* volumes, std::vector<std::string>* notes);

}  // namespace vminfo
