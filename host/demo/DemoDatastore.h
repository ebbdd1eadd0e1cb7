// The demo's sample datastore snapshot: two VMs with .vmx, .nvram and .vmsd
// files and three sparse disks (a raw image, a VMDK flat disk with a
// descriptor written here, and, when qemu-img is on PATH, a VMDK
// monolithic sparse disk made by qemu-img and filled with qemu-io), each
// with data extents, allocated all-zero extents and unallocated space.
// ChangeDemoDatastore then changes, zeroes and discards a few extents.
// Failures return false with the reason; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dmhost {

constexpr uint64_t kDemoExtentSize = 64 * 1024;

struct DemoDisk {
  std::string vmGuid;
  std::string name;      // as in the .vmx (the stream's disk name)
  std::string format;    // "raw", "VMDK flat", "VMDK sparse"
  std::string path;      // the file the .vmx names
  std::string dataPath;  // the file holding the disk's bytes as-is ("" for sparse)
  uint64_t size = 0;
};

struct DemoVM {
  std::string guid;
  std::string name;
  std::string folder;
  std::vector<std::string> files;  // configuration file names
};

struct DemoDatastore {
  std::string dir;
  std::vector<DemoVM> vms;
  std::vector<DemoDisk> disks;
  bool sparseVmdk = false;  // qemu-img was there
};

[[nodiscard]] bool BuildDemoDatastore(const std::string& dir, DemoDatastore* ds, std::string* error);
bool ChangeDemoDatastore(const DemoDatastore& ds, std::string* error);

}  // namespace dmhost
