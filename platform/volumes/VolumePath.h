// The mount path of a guest volume that lives in a partition of a virtual
// disk: "<disk path>#p<N>", N the partition's index (PartitionTable.h; 0 for
// a whole disk that holds a file system and no table). A path inside such a
// volume continues with "/": "<disk path>#p<N>/etc/fstab".
//
// The form is recognised only where the part before "#p<N>" is a regular
// file on the host (a disk image; a link is not followed): a regular file
// cannot hold a folder, so "disk.vmdk#p2/etc" can be nothing else there. A
// host path whose folders carry "#p<N>" in their names and whose prefix is no
// regular file stays a host path. A relative disk part is looked at from
// the working folder, as the open of "" root does: a caller whose relative
// names have another base (a VM's folder) resolves them first. See
// docs/volumes.md.
#pragma once

#include <string>

namespace volumes {

//
// An LVM2 logical volume has a mount path of its own, "<.vmx path>#lv/<vg>/
// <lv>" (LogicalVolumes.h): its group may span several of the VM's disks,
// which the VM's configuration names. SplitVolumePath takes both forms.
std::string MakeVolumePath(const std::string& diskPath, int index);

struct VolumePathParts {
  std::string diskPath;       // a logical volume: its VM's .vmx
  int index = 0;              // a logical volume: -1
  std::string logicalVolume;  // "<vg>/<lv>", or "" for a partition
  std::string inner;          // "" or "/..." below the volume's root
};

// True with the parts when `path` names a partition volume, a logical
// volume or a path in one (the first "#p<N>" whose prefix is a regular file
// wins, then the first "#lv/<vg>/<lv>" whose prefix is one).
bool SplitVolumePath(const std::string& path, VolumePathParts* parts);

// The mount path of the volume `parts` lies in (without `inner`).
std::string VolumeRootPath(const VolumePathParts& parts);

}  // namespace volumes
