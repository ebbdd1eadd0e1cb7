// Disk images laid out by lvm2 itself: each image file is attached to a
// loop device (optionally only a byte range of it, a partition), lvm2's
// tools run against exactly those devices with activation off (there is no
// device-mapper here, so LVs are never written through), and a file system
// image is then written into an LV at the places lvm2 reports. The layout
// is therefore lvm2's, never the code under test's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace volumetest {

// Whether loop devices and lvm2 can be used here; `why` when not.
bool LvmAvailable(std::string* why);

struct LvmPvSpec {
  std::string image;    // an existing file
  uint64_t offset = 0;  // where the PV starts in it (a partition's start)
  uint64_t length = 0;  // 0: to the end of the file
};

class LvmDisks {
 public:
  // Attaches each PV's range, makes it a PV with `pvcreateOptions` and
  // makes group `vg` of them all with `vgcreateOptions`.
  LvmDisks(const std::vector<LvmPvSpec>& pvs, const std::string& vg, const std::string& pvcreateOptions,
           const std::string& vgcreateOptions);
  ~LvmDisks();  // detaches the loop devices it attached
  LvmDisks(const LvmDisks&) = delete;
  LvmDisks& operator=(const LvmDisks&) = delete;

  // Runs lvm2 command `tool` ("lvcreate", ...) with `args`, restricted to
  // this object's devices; returns its output. "%N" in args is PV N's device.
  std::string Lvm(const std::string& tool, const std::string& args);
  const std::string& Device(size_t pv) const { return devices_[pv]; }
  // Writes file `image` into LV `lv` of the group at lvm2's offsets.
  void PlaceIntoLv(const std::string& lv, const std::string& image);

 private:
  std::string Config() const;
  std::vector<LvmPvSpec> pvs_;
  std::vector<std::string> devices_;
  std::string vg_;
};

}  // namespace volumetest
