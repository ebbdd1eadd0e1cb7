#include "host/copy/GuestVolumes.h"

#include <map>
#include <memory>

#include "host/copy/CopyJob.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "interfaces/VMLivebrowse.h"
#include "platform/volumes/ImageByteSource.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace dmhost {

namespace {

// The file system of each partition of the disk at `diskPath`, by index;
// empty when the disk cannot be read (the service said why in its log).
std::map<int, std::string> PartitionKinds(const std::string& vmFolder, const std::string& diskPath) {
  std::map<int, std::string> kinds;
  std::string error;
  std::unique_ptr<volumes::ImageByteSource> disk = volumes::ImageByteSource::Open(vmFolder, diskPath, &error);
  volumes::DiskVolumes found;
  if (!disk || !volumes::FindVolumes(disk.get(), &found, &error)) return kinds;
  for (const volumes::Volume& v : found.volumes) kinds[v.partition.index] = volumes::FsKindName(v.fileSystem.kind);
  return kinds;
}

}  // namespace

const SnapshotVM& ChooseSnapshotVM(const std::string& snapshotDir, const SnapshotListing& listing,
                                   const std::string& given) {
  std::string guid = CanonicalGuid(given);
  for (const SnapshotVM& vm : listing.vms) {
    if ((!guid.empty() && vm.guid == guid) || BaseName(vm.folder) == given) return vm;
  }
  throw InputError(snapshotDir + ": holds no VM with GUID or folder name '" + given + "'");
}

const SnapshotVM& ListAndChooseSnapshotVM(const std::string& snapshotDir, const std::string& given,
                                          SnapshotListing* listing) {
  std::string error;
  if (!ListSnapshotVMs(snapshotDir, listing, &error)) throw InputError(error);
  return ChooseSnapshotVM(snapshotDir, *listing, given);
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

std::vector<GuestVolumeRow> ListGuestVolumeRows(const SnapshotVM& vm) {
  std::vector<GuestVolumeRow> rows;
  std::map<std::string, std::map<int, std::string>> kindsByDisk;
  const std::string prefix = vm.folder + "/";
  for (const VMInfoStructs::SMountInfoFile& v : MountedGuestVolumes(vm)) {
    GuestVolumeRow row;
    row.name = v.sVolumeName;
    row.guid = v.sVolumeGUID;
    row.size = v.nSize;
    row.mountPath = v.sMountPath;
    row.kind = "folder";
    volumes::VolumePathParts parts;
    if (volumes::SplitVolumePath(v.sMountPath, &parts) && parts.inner.empty()) {
      auto known = kindsByDisk.find(parts.diskPath);
      if (known == kindsByDisk.end()) {
        known = kindsByDisk.emplace(parts.diskPath, PartitionKinds(vm.folder, parts.diskPath)).first;
      }
      auto kind = known->second.find(parts.index);
      row.kind = kind == known->second.end() ? "unknown" : kind->second;
      row.disk =
          parts.diskPath.compare(0, prefix.size(), prefix) == 0 ? parts.diskPath.substr(prefix.size()) : parts.diskPath;
      row.partition = parts.index;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace dmhost
