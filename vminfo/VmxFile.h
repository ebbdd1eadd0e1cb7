// Reads a VM's .vmx configuration file for the service. The text is read by
// the platform's one .vmx reading (platform/vmx/VmxText.h), which dmhost
// shares, so the two never disagree on a VM's disks or name.
#pragma once

#include <string>

#include "platform/vmx/VmxText.h"

namespace vminfo {

using vmx::kMaxVmxBytes;
using vmx::NormaliseGuid;
using vmx::ParseVmx;
using vmx::VmxConfig;
using vmx::VmxDisk;

// Reads and parses the file at `path`, which must resolve inside the folder
// `root` and be a regular file (never opened in a way that could block).
[[nodiscard]] bool ReadVmxFile(const std::string& root, const std::string& path, VmxConfig* config, std::string* error);

}  // namespace vminfo
