// The guest volumes of one VM of a snapshot folder as the VM information
// service offers them (its file-mount information, through the live-browse
// component the file-level reader mounts with), each with where it lives:
// a partition of one of the VM's disks, or a folder the VM folder declares.
// The platform settings of the command must be loaded first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/util/SnapshotFolder.h"
#include "records/VMInfoStructs.h"

namespace dmhost {

// Lists the snapshot folder into `listing` and chooses the VM `given` names
// (host/util/Choosers.h) for `command`. Throws InputError when the folder cannot
// be listed or holds no such VM, UsageError when several match.
const SnapshotVM& ListAndChooseSnapshotVM(const std::string& command, const std::string& snapshotDir,
                                          const std::string& given, SnapshotListing* listing);

// The service's file-mount information of `vm` (empty for a VM without
// guest volumes). Throws InputError with the service's reason when the VM
// cannot be mounted or its volumes listed.
std::vector<VMInfoStructs::SMountInfoFile> MountedGuestVolumes(const SnapshotVM& vm);

struct GuestVolumeRow {
  std::string name;
  std::string guid;
  std::string kind;  // "ext4", ...; "folder" for a folder of files
  uint64_t size = 0;
  std::string disk;    // the disk's path below the VM folder; "" for a folder
  int partition = -1;  // the partition's index; -1 for a folder or an LV
  std::string mountPath;
  bool logicalVolume = false;  // an LVM2 LV; `disk` is "<vg>/<lv>@<where its group's PVs lie>"
};

// Every guest volume of `vm`, in the service's order. `problems`, when
// given, gets what keeps volumes of the VM's disks out of the list, one
// "disk <name>: <why>" each: a disk that cannot be read, a damaged
// partition table (overlapping partitions, ...), a partition whose file
// system does not open. A blank disk or a partition of a kind the platform
// does not read is no problem.
std::vector<GuestVolumeRow> ListGuestVolumeRows(const SnapshotVM& vm, std::vector<std::string>* problems = nullptr);

}  // namespace dmhost
