// The demo's comparison of a restore with its source: every disk image
// byte for byte with the disk's contents (raw and flat disks read directly,
// the sparse VMDK through `qemu-img compare`), every configuration file
// byte for byte. Returns "" when all match, else the first difference.
#pragma once

#include <string>

#include "host/demo/DemoDatastore.h"

namespace dmhost {

std::string CompareRestore(const DemoDatastore& ds, const std::string& restoreDir);

// Bytes the file occupies on disk (st_blocks * 512).
uint64_t AllocatedBytes(const std::string& path);

}  // namespace dmhost
