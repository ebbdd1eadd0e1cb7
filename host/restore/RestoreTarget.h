// Where a restore may go: not inside a snapshot folder. A restore there
// adds VM folders (named by GUID, with the VM's own .vmx) that the next
// `copy` of that folder reads as VMs of the snapshot, beside the real ones.
#pragma once

#include <string>

namespace dmhost {

// Throws InputError when `toDir` or a folder above it holds a VM folder (a
// folder with a .vmx) that is no restore's own output (one with a
// `.dmhost-restore-state`), unless `force`.
void RefuseRestoreIntoSnapshot(const std::string& toDir, bool force);

}  // namespace dmhost
