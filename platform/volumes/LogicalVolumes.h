// The LVM2 logical volumes of a VM: every partition (or table-less disk) of
// the VM's disks that holds an LVM2 PV label is read, the PVs are grouped by
// volume group across the disks, and each visible LV is listed with what
// lies in it. An LV is a guest volume of its own, with the mount path
// "<.vmx path>#lv/<vg>/<lv>": a group may span several disks, and the VM's
// configuration is what names them all (LvVolumePath below).
//
// Nothing here fails the caller: what cannot be read (a damaged label, a
// refused LV, a missing PV) is listed or noted with the reason.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/volumes/ByteSource.h"
#include "platform/volumes/FileSystem.h"
#include "platform/volumes/FileSystemProbe.h"
#include "platform/volumes/LvmVolumeSource.h"

namespace volumes {

struct LogicalVolumeInfo {
  std::string group;  // the VG's name
  std::string name;   // the LV's name
  std::string uuid;   // the LV's UUID as LVM writes it
  uint64_t size = 0;
  FileSystemInfo fileSystem;        // kind kUnknown when refused or nothing known is there
  std::string refusal;              // why its bytes cannot be read; "" when they can
  std::vector<std::string> places;  // where its group's PVs lie ("disk.vmdk#p2"), missing ones named
};

// The disks of one VM, opened, and what their LVs are. Owns the disks.
class VmLogicalVolumes {
 public:
  // Reads the PVs of `disks` (owned from here on; null entries are skipped);
  // `notices` (the disks that did not open) come first in notices().
  VmLogicalVolumes(std::vector<std::unique_ptr<ByteSource>> disks, std::vector<std::string> notices);
  const std::vector<LogicalVolumeInfo>& volumes() const { return volumes_; }
  // Label damage, skipped metadata copies, missing PVs, refused LVs: one log
  // line each.
  const std::vector<std::string>& notices() const { return notices_; }
  // The bytes of LV `lv` of group `vg`; null with `error` when it is not
  // there or cannot be read. The source reads through this object's disks.
  std::unique_ptr<ByteSource> Open(const std::string& vg, const std::string& lv, std::string* error);

 private:
  std::vector<std::unique_ptr<ByteSource>> disks_;
  std::vector<std::unique_ptr<ByteSource>> ranges_;  // the partitions that are PVs
  std::vector<LvmFoundGroup> groups_;
  std::vector<LogicalVolumeInfo> volumes_;
  std::vector<std::string> notices_;
};

// Opens the disks the .vmx at `vmxPath` names (relative names from its
// folder, none outside it) and reads their LVs. Null with `error` when the
// .vmx cannot be read; a disk that cannot be opened is passed over (the
// partition listing of the same disks names it).
std::unique_ptr<VmLogicalVolumes> OpenVmLogicalVolumes(const std::string& vmxPath, std::string* error);

// "<vmx>#lv/<vg>/<lv>", and a path inside one ("<vmx>#lv/vg/root/etc").
std::string MakeLvVolumePath(const std::string& vmxPath, const std::string& vg, const std::string& lv);
struct LvVolumePathParts {
  std::string vmxPath;
  std::string group;
  std::string name;
  std::string inner;  // "" or "/..."
};
// True when `path` is of that form and its .vmx part is a regular file
// (not a link), as for partition paths.
bool SplitLvVolumePath(const std::string& path, LvVolumePathParts* parts);

// The file system of an LV by its mount path; null with `error` when the
// path is not of that form, the LV is not there, is refused or holds no
// file system this platform reads.
std::unique_ptr<FileSystem> OpenLvVolume(const std::string& mountPath, std::string* error, long long jobId = 0);

}  // namespace volumes
