// Which disks of a VM folder are folders (file-collection disks, copied by
// the file-collection reader, not the extent reader), by the VM information
// service's rules (docs/vminfo-service.md), so that the extent reader is
// told exactly the disks the service reports with backup type 2:
//
// - the VM's .vmx is the first by name, as ListSnapshotVMs parses it: keys
//   compare without case, a '#' line is a comment, a repeated key's later
//   line wins;
// - a disk is a `<bus>X:Y.fileName` entry of the buses scsi, sata, nvme and
//   ide, unless its `.present` is "false" or its `.deviceType` is a CD-ROM
//   ("cdrom-image", "atapi-cdrom", "cdrom-raw"), or the name is empty;
// - it is a folder disk when its name, resolved with links followed as the
//   service does, is a folder inside the VM folder. (A link out of the
//   folder makes the service refuse the whole VM, which the copy then
//   reports; the file collection itself never walks through a link.)
#pragma once

#include <string>
#include <vector>

#include "host/util/SnapshotFolder.h"

namespace dmhost {

// The folder disks' names as the VM's .vmx (read when the snapshot folder
// was listed) gives them, in .vmx order; empty when there are none.
std::vector<std::string> FolderDisksOf(const SnapshotVM& vm);
// The other disks the service reports (image disks, sent as extents), by
// the same rules, in .vmx order.
std::vector<std::string> ImageDisksOf(const SnapshotVM& vm);

}  // namespace dmhost
