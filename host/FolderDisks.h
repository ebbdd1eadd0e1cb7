// Which disks of a VM folder are folders (file-collection disks, copied by
// the file-collection reader, not the extent reader). Read from the VM's
// .vmx (the first by name, as the VM information service reads it): every
// `<bus>X:Y.fileName` entry of the buses scsi, sata, nvme and ide whose
// name is a folder below the VM folder (a link is not followed, so a link
// is never taken for a folder disk).
#pragma once

#include <string>
#include <vector>

namespace dmhost {

// The folder disks' names as the .vmx gives them, in .vmx order; empty when
// there are none or the .vmx cannot be read (the copy then reports what the
// reader finds).
std::vector<std::string> FolderDisksOf(const std::string& vmFolder);

}  // namespace dmhost
