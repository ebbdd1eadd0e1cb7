#include "vminfo/DiskVolumes.h"

#include <memory>

#include "platform/util/PathNames.h"
#include "platform/volumes/ImageByteSource.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"
#include "vminfo/TextUtil.h"
#include "vminfo/VmxFile.h"

namespace vminfo {

namespace {

using platform::BaseName;

// "disk.vmdk" -> "disk": the name a person knows the disk by.
std::string DiskName(const std::string& path) {
  std::string name = BaseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A label becomes part of every client path ("<VM>\\<volume>\\..."):
// separators or control characters in it would name some other path.
bool UsableLabel(const std::string& label) {
  if (label.empty()) return false;
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

bool NameTaken(const std::vector<GuestVolume>& volumes, const std::string& name) {
  for (const GuestVolume& v : volumes) {
    if (ToLower(v.name) == ToLower(name)) return true;
  }
  return false;
}

bool GuidTaken(const std::vector<GuestVolume>& volumes, const std::string& guid) {
  for (const GuestVolume& v : volumes) {
    if (v.guid == guid) return true;
  }
  return false;
}

}  // namespace

void AddDiskVolumes(const std::string& vmFolder, const std::string& vmGuid, const std::string& diskPath,
                    std::vector<GuestVolume>* volumes, std::vector<std::string>* notes) {
  std::string error;
  std::unique_ptr<volumes::ImageByteSource> disk = volumes::ImageByteSource::Open(vmFolder, diskPath, &error);
  if (!disk) {
    notes->push_back("disk [" + diskPath + "] has no guest volumes: " + error);
    return;
  }
  volumes::DiskVolumes found;
  bool ok = volumes::FindVolumes(disk.get(), &found, &error);
  for (const std::string& notice : found.notices) notes->push_back("disk [" + diskPath + "]: " + notice);
  if (!ok) {
    notes->push_back("disk [" + diskPath + "] has no guest volumes: " + error);
    return;
  }
  // FindVolumes holds at most kMaxPartitions per disk, which bounds this.
  for (const volumes::Volume& v : found.volumes) {
    std::string unreadable;
    if (!volumes::CanReadFiles(disk.get(), v, &unreadable)) {
      if (!unreadable.empty()) {
        notes->push_back("disk [" + diskPath + "]: partition " + std::to_string(v.partition.index) +
                         " passed over: " + unreadable);
      }
      continue;
    }
    GuestVolume volume;
    // Volumes are chosen by name or GUID (the reader's map ignores case):
    // a label or UUID seen twice (a cloned disk) falls back to the
    // partition's own name and the derived GUID rather than hide a volume.
    std::string ownName = DiskName(diskPath) + "-p" + std::to_string(v.partition.index);
    volume.name =
        !UsableLabel(v.fileSystem.label) || NameTaken(*volumes, v.fileSystem.label) ? ownName : v.fileSystem.label;
    if (NameTaken(*volumes, volume.name)) {
      notes->push_back("disk [" + diskPath + "]: partition " + std::to_string(v.partition.index) +
                       " passed over: the volume name [" + volume.name + "] is taken");
      continue;
    }
    std::string guid = NormaliseGuid(v.partition.gptGuid);
    if (guid.empty() || GuidTaken(*volumes, guid)) guid = NormaliseGuid(v.fileSystem.uuid);
    if (guid.empty() || GuidTaken(*volumes, guid)) guid = DeriveVolumeGuid(vmGuid, volume.name);
    volume.guid = guid;
    volume.path = volumes::MakeVolumePath(diskPath, v.partition.index);
    volume.size = v.partition.length;
    volume.kind = volumes::FsKindName(v.fileSystem.kind);
    notes->push_back("disk [" + diskPath + "]: partition " + std::to_string(v.partition.index) + " holds " +
                     volume.kind + " volume [" + volume.name + "]");
    volumes->push_back(volume);
  }
}

}  // namespace vminfo
