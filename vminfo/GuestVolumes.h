// The guest volumes of a VM for file-level access. A VM folder declares them
// either in a manifest "volumes.xml":
//   <volumes>
//     <volume name="C" guid="3f2a...-..." dir="volumes/C"/>
//   </volumes>
// (guid optional: derived as below; dir optional: "volumes/<name>"; dir is
// relative to the VM folder and may not leave it), or, without a manifest,
// by one subfolder per volume in "volumes/" (the subfolder's name is the
// volume name). A VM with neither has no guest volumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vminfo {

struct GuestVolume {
  std::string guid;  // canonical 8-4-4-4-12 form
  std::string name;
  std::string path;   // absolute folder holding the volume's files, or "<disk>#p<N>"
  uint64_t size = 0;  // a partition's length; for a folder, its file system's size
  std::string kind;   // "" for a folder; the file system ("ext4") of a partition
};

// Stable volume GUID for a VM GUID and a volume name: the 128-bit XXH3 hash
// of "<lowercase VM GUID>\n<name>" in GUID form.
std::string DeriveVolumeGuid(const std::string& vmGuid, const std::string& name);

// False with a message when the manifest is malformed, names a folder that
// is missing or leaves the VM folder, or a volume's file system cannot be
// sized. Nothing below a volume's folder is looked at.
[[nodiscard]] bool ListGuestVolumes(const std::string& vmFolder, const std::string& vmGuid,
                                    std::vector<GuestVolume>* volumes, std::string* error);

}  // namespace vminfo
