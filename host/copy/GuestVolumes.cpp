#include "host/copy/GuestVolumes.h"

#include <map>
#include <memory>

#include "host/copy/CopyJob.h"
#include "host/copy/FolderDisks.h"
#include "host/util/Choosers.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "interfaces/VMLivebrowse.h"
#include "platform/volumes/ImageByteSource.h"
#include "platform/volumes/LogicalVolumes.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace dmhost {

namespace {

// What a disk of the VM holds, as the service reads it: each partition's
// file system by index, and what keeps volumes of it from the list (a
// disk that cannot be read, a damaged table, a file system that does not
// open), each "disk <name>: <why>".
struct DiskReading {
  std::map<int, std::string> kinds;
  std::vector<std::string> problems;
};

DiskReading ReadDisk(const std::string& vmFolder, const std::string& name) {
  DiskReading reading;
  const std::string path = JoinPath(vmFolder, name);
  std::string error;
  std::unique_ptr<volumes::ImageByteSource> disk = volumes::ImageByteSource::Open(vmFolder, path, &error);
  if (!disk) {
    reading.problems.push_back("disk " + name + " cannot be read for guest volumes: " + error);
    return reading;
  }
  volumes::DiskVolumes found;
  if (!volumes::FindVolumes(disk.get(), &found, &error)) {
    reading.problems.push_back("disk " + name + " has no guest volumes: " + error);
    return reading;
  }
  for (const volumes::Volume& v : found.volumes) {
    reading.kinds[v.partition.index] = volumes::FsKindName(v.fileSystem.kind);
    std::string why;
    if (!volumes::CanReadFiles(disk.get(), v, &why) && !why.empty()) {
      reading.problems.push_back("disk " + name + ": partition " + std::to_string(v.partition.index) +
                                 " is not a guest volume: " + why);
    }
  }
  return reading;
}

}  // namespace

const SnapshotVM& ListAndChooseSnapshotVM(const std::string& command, const std::string& snapshotDir,
                                          const std::string& given, SnapshotListing* listing) {
  std::string error;
  if (!ListSnapshotVMs(snapshotDir, listing, &error)) throw InputError(error);
  return ChooseVM(command, snapshotDir, *listing, given);
}

std::vector<VMInfoStructs::SMountInfoFile> MountedGuestVolumes(const SnapshotVM& vm) {
  boost::shared_ptr<VMLivebrowse> browse =
      VMLivebrowse::GetLivebrowseObject(kCopyArchiveFileId, 100, false, false, kLiveBrowseForFileRead);
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  std::string vmPath;
  VirtualServer::LBError error;
  bool mounted = browse && browse->LiveMountVM(vm.guid, volumes, vmPath, error, 0, 0);
  VMLivebrowse::ReleaseLivebrowseObject(kCopyArchiveFileId, boost::shared_ptr<VMLivebrowse>());
  // The live-browse mount refuses a VM without volumes (the file-level
  // reader has nothing to mount then); for a listing that is an answer.
  if (!mounted && error.errorCode == 0 && error.errorMessage == "VM [" + vm.guid + "] has no guest volumes") {
    return volumes;
  }
  if (!mounted) throw InputError("VM " + vm.guid + ": no guest volumes: " + error.errorMessage);
  return volumes;
}

std::vector<GuestVolumeRow> ListGuestVolumeRows(const SnapshotVM& vm, std::vector<std::string>* problems) {
  std::vector<GuestVolumeRow> rows;
  std::map<std::string, DiskReading> byDisk;  // absolute disk path -> its reading
  for (const std::string& name : ImageDisksOf(vm)) {
    if (name.empty() || name[0] == '/') continue;  // the service refuses the VM; the mount below says so
    DiskReading& reading = byDisk[JoinPath(vm.folder, name)] = ReadDisk(vm.folder, name);
    if (problems) problems->insert(problems->end(), reading.problems.begin(), reading.problems.end());
  }
  const std::string prefix = vm.folder + "/";
  auto relativeToVm = [&](const std::string& path) {
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  };
  // The logical volumes, read once for the VM (through the .vmx its LV
  // mount paths name): what each holds and where its group lies; what kept
  // LVs from the list (refused layouts, missing PVs) goes to `problems`.
  std::unique_ptr<volumes::VmLogicalVolumes> lvs;
  auto readLvs = [&](const std::string& vmxPath) {
    if (lvs) return;
    std::string error;
    lvs = volumes::OpenVmLogicalVolumes(vmxPath, &error);
    if (!lvs) lvs.reset(new volumes::VmLogicalVolumes({}, {"logical volumes not read: " + error}));
    if (problems) problems->insert(problems->end(), lvs->notices().begin(), lvs->notices().end());
  };
  if (!vm.vmxPath.empty()) readLvs(vm.vmxPath);
  for (const VMInfoStructs::SMountInfoFile& v : MountedGuestVolumes(vm)) {
    GuestVolumeRow row;
    row.name = v.sVolumeName;
    row.guid = v.sVolumeGUID;
    row.size = v.nSize;
    row.mountPath = v.sMountPath;
    row.kind = "folder";
    volumes::VolumePathParts parts;
    if (volumes::SplitVolumePath(v.sMountPath, &parts) && parts.inner.empty() && !parts.logicalVolume.empty()) {
      row.kind = "unknown";
      row.partition = -1;
      row.logicalVolume = true;
      readLvs(parts.diskPath);
      for (const volumes::LogicalVolumeInfo& lv : lvs->volumes()) {
        if (lv.group + "/" + lv.name != parts.logicalVolume) continue;
        row.kind = volumes::FsKindName(lv.fileSystem.kind);
        // "vg/lv@disk.vmdk#p2,disk_1.vmdk#p1": the LV and where its group lies.
        row.disk = parts.logicalVolume + "@";
        for (size_t i = 0; i < lv.places.size(); ++i) row.disk += (i ? "," : "") + relativeToVm(lv.places[i]);
      }
    } else if (volumes::SplitVolumePath(v.sMountPath, &parts) && parts.inner.empty()) {
      auto known = byDisk.find(parts.diskPath);
      if (known == byDisk.end()) {
        const std::string relative = parts.diskPath.compare(0, prefix.size(), prefix) == 0
                                         ? parts.diskPath.substr(prefix.size())
                                         : parts.diskPath;
        known = byDisk.emplace(parts.diskPath, ReadDisk(vm.folder, relative)).first;
      }
      auto kind = known->second.kinds.find(parts.index);
      row.kind = kind == known->second.kinds.end() ? "unknown" : kind->second;
      row.disk =
          parts.diskPath.compare(0, prefix.size(), prefix) == 0 ? parts.diskPath.substr(prefix.size()) : parts.diskPath;
      row.partition = parts.index;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace dmhost
