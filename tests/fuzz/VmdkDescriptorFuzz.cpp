// The VMDK text descriptor parser, and the resolution of every extent file
// name it returns against a descriptor's folder.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "platform/vdisk/VmdkDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vdisk::kMaxDescriptorBytes) return -1;
  vdisk::VmdkDescriptor descriptor;
  std::string error;
  if (!vdisk::ParseVmdkDescriptor(vsfuzz::AsText(data, size), "fuzz.vmdk", &descriptor, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const vdisk::VmdkExtentLine& line : descriptor.extents) {
    if (!line.hasFileName) continue;
    std::string path;
    if (vdisk::ResolveExtentFileName("/snap/vm/disk.vmdk", line.fileName, &path, &error)) {
      // A resolved name stays in the descriptor's folder.
      if (path.compare(0, 9, "/snap/vm/") != 0) std::abort();
    }
  }
  return 0;
}
