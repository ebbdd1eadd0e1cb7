// What a mounted VM holds: its configuration files and disks (full mount)
// or its guest volumes (file-level mount), described afresh at every call
// from the files as they are now.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/util/ConfinedFiles.h"
#include "platform/util/ScopedFd.h"
#include "platform/vdisk/DiskImage.h"
#include "vminfo/DiskVolumes.h"
#include "vminfo/ErrorCodes.h"
#include "vminfo/FolderListing.h"
#include "vminfo/FolderSize.h"
#include "vminfo/GuestVolumes.h"
#include "vminfo/LocalVMInfo.h"
#include "vminfo/PathRules.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

namespace {

// Disk types the service reports (never 18, which the extent reader names
// specially).
enum DiskType : int32_t {
  // DiskTypeOfFormat picks among the first three by the probed format; kDiskFileCollection is set
  // for folder disks, which are not probed.
  kDiskRaw = 1,
  kDiskVmdkFlat = 2,
  kDiskVmdkSparse = 3,
  kDiskFileCollection = 4,
};

// An unlisted format leaves `*type` untouched and makes the full mount fail, so a new image format
// needs a branch here before VMs using it can be described.
bool DiskTypeOfFormat(const std::string& format, int32_t* type) {
  if (format == "raw") {
    *type = kDiskRaw;
  } else if (format == "vmdk-flat") {
    *type = kDiskVmdkFlat;
  } else if (format == "vmdk-sparse") {
    *type = kDiskVmdkSparse;
  } else {
    return false;
  }
  return true;
}

// Configuration files sent with a VM besides its .vmx.
bool IsOtherConfigFile(const std::string& name) {
  // The .vmx itself does not match, because the caller has already added it as the first item; a
  // second .vmx in the folder is therefore not sent.
  return EndsWithIgnoreCase(name, ".nvram") || EndsWithIgnoreCase(name, ".vmsd") || EndsWithIgnoreCase(name, ".vmxf");
}

// The size of a configuration file of the VM, which must be a regular file
// inside the VM folder with a name that can be read back from the stream.
bool ConfigFileSize(const std::string& vmFolder, const std::string& path, uint64_t* size, std::string* error) {
  if (HoldsBackslash("configuration file", BaseName(path), error)) return false;
  // The size is read from this descriptor, so it belongs to the very file that passed the check
  // even if the path is replaced meanwhile.
  platform::ScopedFd fd(platform::OpenInside(vmFolder, path, platform::EntryKind::kRegularFile, nullptr, error));
  if (!fd.valid()) return false;
  struct stat st;
  const bool ok = fstat(fd.get(), &st) == 0;
  if (!ok) *error = "cannot read [" + path + "]: " + std::strerror(errno);
  if (ok) *size = static_cast<uint64_t>(st.st_size);
  return ok;
}

// Backup type 0 marks a configuration file; the disk loop below uses 1 for images and 2 for folder
// disks.
VMInfoStructs::SDisk ConfigItem(const std::string& path, uint64_t size) {
  VMInfoStructs::SDisk item(VMInfoStructs::kByService);
  item.sPath = path;
  item.sName = BaseName(path);
  item.sAltName = item.sName;
  item.nSize = size;
  item.nBackupType = 0;
  return item;
}

}  // namespace

int LocalVMInfo::GetFullMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& disks) {
  return Guarded("GetFullMountInfo", [&] {
    int code = 0;
    // InjectionFor leaves the failure line to this code, so that the call line with its zero count
    // comes before it, as in the other failures of this operation.
    if (InjectionFor("GetFullMountInfo", &code)) {
      log_.Line("GetFullMountInfo [%s] items [0]", ctx.vmGuid.c_str());
      return Fail("GetFullMountInfo", code, kInjectedReason);
    }
    return DoGetFullMountInfo(ctx, disks);
  });
}

// Collects the .vmx first, then the other configuration files in listing order, then the disks in
// the order the mount holds them. `disks` gains its single entry at the very end, so a failure on
// any item leaves it as it was.
int LocalVMInfo::DoGetFullMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& disks) {
  auto fail = [&](int code, const std::string& reason) {
    log_.Line("GetFullMountInfo [%s] items [0]", ctx.vmGuid.c_str());
    return Fail("GetFullMountInfo", code, reason);
  };
  VMMount* mount = FindVMMount(ctx);
  if (!mount) return fail(kVMNotFound, "VM [" + ctx.vmGuid + "] is not mounted");
  const VMDescription& vm = mount->vm;

  VMInfoStructs::SMountInfoFull info(VMInfoStructs::kByService);
  std::string error;
  uint64_t size = 0;
  if (!ConfigFileSize(vm.folder, vm.vmxPath, &size, &error)) return fail(kConfigUnreadable, error);
  info.vDisks.push_back(ConfigItem(vm.vmxPath, size));

  std::vector<std::string> files;
  if (!ListFolderFiles(vm.folder, &files, &error)) return fail(kConfigUnreadable, error);
  for (const std::string& name : files) {
    if (!IsOtherConfigFile(name)) continue;
    std::string path = vm.folder + "/" + name;
    if (!ConfigFileSize(vm.folder, path, &size, &error)) return fail(kConfigUnreadable, error);
    info.vDisks.push_back(ConfigItem(path, size));
  }

  for (const MountedDisk& disk : mount->disks) {
    VMInfoStructs::SDisk item(VMInfoStructs::kByService);
    item.sPath = disk.path;
    item.sName = disk.name;
    item.sAltName = disk.name;
    item.sChangeId = disk.changeId;
    if (disk.folder) {
      item.nBackupType = 2;
      item.nDiskType = kDiskFileCollection;
      // The order matters: FolderSize walks the tree only after CheckInside has accepted the
      // folder. Whichever fails first leaves its message in `error`.
      if (!platform::CheckInside(vm.folder, disk.path, platform::EntryKind::kDirectory, nullptr, &error) ||
          !FolderSize(disk.path, &item.nSize, &error)) {
        return fail(kDiskOpen, "disk [" + disk.name + "] of VM [" + vm.guid + "]: " + error);
      }
    } else {
      vdisk::ImageInfo image;
      // Format and size both come from the probe; the size reported is the image's own figure and
      // not the length of the file at this path.
      if (!vdisk::ProbeImage(vm.folder, disk.path, &image, &error)) {
        return fail(kDiskOpen, "disk [" + disk.name + "] of VM [" + vm.guid + "] cannot be opened: " + error);
      }
      if (!DiskTypeOfFormat(image.format, &item.nDiskType)) {
        return fail(kDiskOpen,
                    "disk [" + disk.name + "] of VM [" + vm.guid + "]: unknown format [" + image.format + "]");
      }
      item.nBackupType = 1;
      item.nSize = image.size;
    }
    info.vDisks.push_back(item);
  }

  // Counted before the move, after which `info` may no longer be relied on.
  size_t items = info.vDisks.size();
  disks.push_back(std::move(info));
  log_.Line("GetFullMountInfo [%s] items [%zu]", ctx.vmGuid.c_str(), items);
  return 1;
}

int LocalVMInfo::GetFileMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& volumes) {
  return Guarded("GetFileMountInfo", [&] {
    int code = 0;
    if (InjectionFor("GetFileMountInfo", &code)) {
      log_.Line("GetFileMountInfo [%s] volumes [0]", ctx.vmGuid.c_str());
      return Fail("GetFileMountInfo", code, kInjectedReason);
    }
    return DoGetFileMountInfo(ctx, volumes);
  });
}

// The first successful call finds the volumes and stores them in the mount; later calls answer
// from there. A failure is not stored, so the next call searches again.
int LocalVMInfo::DoGetFileMountInfo(MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& volumes) {
  auto fail = [&](int code, const std::string& reason) {
    log_.Line("GetFileMountInfo [%s] volumes [0]", ctx.vmGuid.c_str());
    return Fail("GetFileMountInfo", code, reason);
  };
  VMMount* mount = FindVMMount(ctx);
  if (!mount) return fail(kVMNotFound, "VM [" + ctx.vmGuid + "] is not mounted");

  if (!mount->volumesListed) {
    // Results gather in locals and the flag is set last, so an early return or an exception cannot
    // leave a half-filled list marked as complete.
    std::vector<GuestVolume> found;
    std::string error;
    if (!ListGuestVolumes(mount->vm.folder, mount->vm.guid, &found, &error)) {
      return fail(kDiskOpen, "guest volumes of VM [" + mount->vm.guid + "]: " + error);
    }
    std::vector<std::string> notes;
    std::vector<std::string> diskPaths;
    for (const MountedDisk& disk : mount->disks) {
      // A folder disk has no image whose partition table could be read.
      if (!disk.folder) diskPaths.push_back(disk.path);
    }
    // Must follow ListGuestVolumes: partition names are chosen so as not to clash with the volumes
    // already in `found`.
    AddDiskVolumes(mount->vm.folder, mount->vm.guid, diskPaths, &found, &notes);
    AddLogicalVolumes(mount->vm.vmxPath, mount->vm.guid, &found, &notes);
    mount->volumes = std::move(found);
    mount->volumeNotes = std::move(notes);
    mount->volumesListed = true;
  }
  // Logged at each call, also when the volumes come from the stored list. The note is passed as an
  // argument because a percent sign in it would otherwise be read as a format.
  for (const std::string& note : mount->volumeNotes) {
    log_.Line("GetFileMountInfo [%s] %s", ctx.vmGuid.c_str(), note.c_str());
  }
  const std::vector<GuestVolume>& found = mount->volumes;
  for (const GuestVolume& volume : found) {
    VMInfoStructs::SMountInfoFile item(VMInfoStructs::kByService);
    item.sVolumeGUIDPath = "\\\\?\\Volume{" + volume.guid + "}\\";
    item.sVolumeGUID = volume.guid;
    item.sMountPath = volume.path;
    item.sVolumeName = volume.name;
    item.nSize = volume.size;
    // Entries the caller already had are kept, which is why the log line below counts `found` and
    // not `volumes`.
    volumes.push_back(item);
  }
  log_.Line("GetFileMountInfo [%s] volumes [%zu]", ctx.vmGuid.c_str(), found.size());
  return 1;
}

}  // namespace vminfo
