#include "vminfo/DiskVolumes.h"

#include <memory>
#include <set>

#include "platform/util/PathNames.h"
#include "platform/volumes/ImageByteSource.h"
#include "platform/volumes/LogicalVolumes.h"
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

// Why a label cannot name its volume as a path component; "" when it can.
// A label becomes part of every client path ("<VM>\\<volume>\\..."):
// separators or control characters in it would name some other path, and
// "." or ".." would name the VM's folder or its parent on restore.
std::string WhyLabelUnusable(const std::string& label) {
  if (label.empty()) return "empty";
  if (label == "." || label == "..") return "it names no folder of its own";
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return "it holds a separator or a control character";
  }
  return "";
}

// A readable partition, before it is named.
struct Candidate {
  std::string diskPath;
  volumes::Volume volume;
  std::string ownName;  // "<disk>-p<N>"
};

void FindCandidates(const std::string& vmFolder, const std::string& diskPath, std::vector<Candidate>* candidates,
                    std::vector<std::string>* notes) {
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
    candidates->push_back(Candidate{diskPath, v, DiskName(diskPath) + "-p" + std::to_string(v.partition.index)});
  }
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

void AddDiskVolumes(const std::string& vmFolder, const std::string& vmGuid, const std::vector<std::string>& diskPaths,
                    std::vector<GuestVolume>* volumes, std::vector<std::string>* notes) {
  std::vector<Candidate> candidates;
  for (const std::string& diskPath : diskPaths) FindCandidates(vmFolder, diskPath, &candidates, notes);
  // Every fallback name is known before any label is taken, so a label
  // "web01-p2" on partition 1 cannot take partition 2's name.
  std::set<std::string> fallbacks;
  for (const Candidate& c : candidates) fallbacks.insert(ToLower(c.ownName));

  for (const Candidate& c : candidates) {
    const volumes::Volume& v = c.volume;
    const std::string where = "disk [" + c.diskPath + "]: partition " + std::to_string(v.partition.index);
    const std::string& label = v.fileSystem.label;
    std::string unusable = WhyLabelUnusable(label);
    if (unusable.empty() && NameTaken(*volumes, label)) unusable = "another volume of the VM is named so";
    if (unusable.empty() && ToLower(label) != ToLower(c.ownName) && fallbacks.count(ToLower(label)) != 0) {
      unusable = "it is the name another partition of the VM is known by";
    }
    GuestVolume volume;
    volume.name = unusable.empty() ? label : c.ownName;
    if (!label.empty() && !unusable.empty()) {
      notes->push_back(where + ": label [" + label + "] not used as the volume's name (" + unusable + ")");
    }
    if (NameTaken(*volumes, volume.name)) {
      notes->push_back(where + " passed over: the volume name [" + volume.name + "] is taken");
      continue;
    }
    // Volumes are chosen by name or GUID: a UUID seen twice (a cloned disk)
    // falls back to the derived GUID rather than hide a volume.
    std::string guid = NormaliseGuid(v.partition.gptGuid);
    if (guid.empty() || GuidTaken(*volumes, guid)) guid = NormaliseGuid(v.fileSystem.uuid);
    if (guid.empty() || GuidTaken(*volumes, guid)) guid = DeriveVolumeGuid(vmGuid, volume.name);
    volume.guid = guid;
    volume.path = volumes::MakeVolumePath(c.diskPath, v.partition.index);
    volume.size = v.partition.length;
    volume.kind = volumes::FsKindName(v.fileSystem.kind);
    notes->push_back(where + " holds " + volume.kind + " volume [" + volume.name + "]");
    volumes->push_back(volume);
  }
}

namespace {

std::string DoubledDashes(const std::string& name) {
  std::string out;
  for (char c : name) {
    out.push_back(c);
    if (c == '-') out.push_back('-');
  }
  return out;
}

}  // namespace

void AddLogicalVolumes(const std::string& vmxPath, const std::string& vmGuid, std::vector<GuestVolume>* volumes,
                       std::vector<std::string>* notes) {
  std::string error;
  std::unique_ptr<volumes::VmLogicalVolumes> vm = volumes::OpenVmLogicalVolumes(vmxPath, &error);
  if (!vm) {
    notes->push_back("logical volumes not looked for: " + error);
    return;
  }
  for (const std::string& n : vm->notices()) notes->push_back(n);
  for (const volumes::LogicalVolumeInfo& lv : vm->volumes()) {
    const std::string where = "LV " + lv.group + "/" + lv.name;
    if (!lv.refusal.empty()) continue;                          // noted by the reading
    if (lv.fileSystem.kind == volumes::FsKind::kXfs) continue;  // noted by the reading
    if (!volumes::CanReadFiles(lv.fileSystem.kind)) {
      notes->push_back(where + " passed over: its file system (" + volumes::FsKindName(lv.fileSystem.kind) +
                       ") cannot be read here");
      continue;
    }
    GuestVolume volume;
    volume.name = DoubledDashes(lv.group) + "-" + DoubledDashes(lv.name);
    if (NameTaken(*volumes, volume.name)) {
      notes->push_back(where + " passed over: the volume name [" + volume.name + "] is taken");
      continue;
    }
    volume.guid = DeriveVolumeGuid(vmGuid, "lvm:" + lv.uuid);
    volume.path = volumes::MakeLvVolumePath(vmxPath, lv.group, lv.name);
    volume.size = lv.size;
    volume.kind = volumes::FsKindName(lv.fileSystem.kind);
    notes->push_back(where + " holds " + volume.kind + " volume [" + volume.name + "]");
    volumes->push_back(volume);
  }
}

}  // namespace vminfo
