// Which disks of a VM folder are folders (file-collection disks, copied by
// the file-collection reader, not the extent reader), by the VM information
// service's rules (docs/vminfo-service.md), so that the extent reader is
// told exactly the disks the service reports with backup type 2:
//
// - the disks are those the service's own .vmx reading gives
//   (platform/vmx/VmxText.h), as ListSnapshotVMs read them;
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
