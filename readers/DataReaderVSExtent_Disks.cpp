// The extent reader's list of items to send (from the service's mount
// information) and its disk handles.
#include <new>

#include "readers/DataReaderVSExtent.h"
#include "readers/InstanceTypes.h"

namespace {

// The product type of a disk of a full mount, by the reader's instance type.
ProductType_t FullMountProductType(VirtualServerInstanceType type) {
  const int instanceType = instancetypes::TypeNumber(type);
  // Instance type 102, the per-job-folder one, gives 2 here but 3 for a file-level mount; a type
  // neither test knows falls through to 0.
  if (instancetypes::IsEsxOrVirtualCenter(instanceType)) return static_cast<ProductType_t>(1);
  if (instanceType == instancetypes::kInstancePerJobFolder) return static_cast<ProductType_t>(2);
  return static_cast<ProductType_t>(0);
}

// The product type of a volume of a file-level mount.
ProductType_t FileMountProductType(VirtualServerInstanceType type) {
  const int instanceType = instancetypes::TypeNumber(type);
  const bool esxFamily =
      instancetypes::IsEsxOrVirtualCenter(instanceType) || instanceType == instancetypes::kInstancePerJobFolder;
  return static_cast<ProductType_t>(esxFamily ? 3 : 0);
}

}  // namespace

// Makes one item per disk, in the order the service lists them, which is the order both passes
// then follow. When the query fails, `items` stays as it came and the refusal has already been
// reported.
int DataReaderVSExtent::GetFullMountInfo(std::string& /*vmGuid*/, MountCtx& ctx,
                                         std::vector<DataReaderVSExent_VMMountInfo>& items) {
  std::vector<VMInfoStructs::SMountInfoFull> full;
  if (!QueryFullMountInfo(ctx, full)) return -1;
  for (const VMInfoStructs::SMountInfoFull& entry : full) {
    for (const VMInfoStructs::SDisk& disk : entry.vDisks) {
      DataReaderVSExent_VMMountInfo item = requeststeps::DiskItem(disk);
      item.ProductType = FullMountProductType(getVSInstanceType());
      // For version 9.0 a disk of type 18 takes its alternate name first, and FixDiskName below
      // then works on whichever name was chosen. The result is the key for the disk plan, the
      // handle map and the disk part of a source path, so all three depend on it coming out the
      // same for each request.
      if (ctx.version == "9.0" && disk.nDiskType == 18) item.Name = disk.sAltName;
      // The id kept here goes out with the disk completed notice; the id a disk is opened against
      // comes from the plan instead.
      if (item.BackupType == 1 && m_bIncrementalReplication && !disk.sChangeId.empty() && !disk.sName.empty()) {
        KYlog(m_pLogDef, 1, "%s: Received change id [%s] for disk name [%s]", "GetFullMountInfo",
              disk.sChangeId.c_str(), disk.sName.c_str());
        item.ChangeId = disk.sChangeId;
      }
      if (disk.nDiskType == 18) FixDiskName(item.Name);
      AddMountInfoItem(items, item);
    }
  }
  return 0;
}

int DataReaderVSExtent::GetFileMountInfo(std::string& /*vmGuid*/, MountCtx& ctx,
                                         std::vector<DataReaderVSExent_VMMountInfo>& items) {
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  if (!QueryFileMountInfo(ctx, volumes)) return -1;
  for (const VMInfoStructs::SMountInfoFile& volume : volumes) {
    DataReaderVSExent_VMMountInfo item;
    // Type 1 sends a volume through the header and transfer passes just like a virtual disk.
    item.BackupType = 1;
    item.DiskType = static_cast<DiskType_t>(volume.bAltDiskType ? 17 : 16);
    item.Size = volume.nSize;
    item.ProductType = FileMountProductType(getVSInstanceType());
    item.Name = volume.sVolumeGUID;
    item.Path = volume.sVolumeGUIDPath;
    // Drops the last character whatever it is; the test is needed because pop_back on an empty
    // string is undefined.
    if (!item.Path.empty()) item.Path.pop_back();
    item.VolumeName = volume.sVolumeName;
    AddMountInfoItem(items, item);
  }
  return 0;
}

// Cuts from the marker up to, but not including, the next closing bracket: "[ds_TL_BACKUP_123]
// vm/a.vmdk" has the marker at 3 and the bracket at 17, so 14 characters go and "[ds] vm/a.vmdk"
// is left. Without the marker, or a bracket after it, the name is unchanged.
void DataReaderVSExtent::FixDiskName(std::string& name) {
  static const char kMarker[] = "_TL_BACKUP_";
  std::string::size_type marker = name.find(kMarker);
  if (marker == std::string::npos) return;
  std::string::size_type bracket = name.find(']', marker);
  if (bracket == std::string::npos) return;
  name.erase(marker, bracket - marker);
}

// The pointer leads into the map, whose nodes stay put when other disks are added; it is good
// until CloseAllDiskHandles clears the map.
DataReaderVSExtent_Disk* DataReaderVSExtent::GetDiskHandle(std::string const& name) {
  auto it = m_mapDiskHandles.find(name);
  return it != m_mapDiskHandles.end() && it->second.handle ? &it->second : nullptr;
}

int DataReaderVSExtent::OpenDiskHandle(MountCtx& ctx, std::string& path, std::string& name, ProductType_t productType,
                                       DiskType_t diskType, std::string const& changeId,
                                       DataReaderVSExtent_Disk*& disk) {
  // A caller gets null on failure. The map is touched only after Open has succeeded, so a failed
  // open keeps the earlier handle.
  disk = nullptr;
  std::unique_ptr<CArchiveVirtualDiskFile> handle(new (std::nothrow) CArchiveVirtualDiskFile(productType));
  if (!handle) {
    KYlog(m_pLogDef, 1, "Failed to allocate ArchiveVirtualDiskFile object");
    return -1;
  }
  handle->SetVMInfo(m_pVMInfo, ctx.vmName.c_str(), ctx.vmMountPath.c_str(), &ctx, nullptr);
  if (!changeId.empty()) handle->SetChangeId(changeId);

  CZuError error = handle->Open(path, diskType);
  if (error.IsError()) {
    KYlog(m_pLogDef, 1, "Failed to open disk to archive, Err=[%s]\nDisk=[%s]\nDiskType=[%d]", error.c_str(),
          path.c_str(), static_cast<int>(diskType));
    return -1;
  }

  // A disk opened again under the same name (a later header pass) replaces
  // the old one, which is closed now so no file stays open behind the map.
  DataReaderVSExtent_Disk& slot = m_mapDiskHandles[name];
  if (slot.handle) slot.handle->Close();
  slot.handle = std::move(handle);
  // The old context belonged to the old handle. After this reset GetFirstBlock must run before
  // context.nExtentSize is used.
  slot.context = CArchiveVirtualDiskFile::Context_t();
  slot.changeId = changeId;
  disk = &slot;
  return 0;
}

int DataReaderVSExtent::UseChangeId(MountCtx& ctx, DataReaderVSExent_VMMountInfo& item, std::string const& changeId,
                                    DataReaderVSExtent_Disk*& disk) {
  disk = GetDiskHandle(item.Name);
  if (!disk) {
    KYlog(m_pLogDef, 1, "No valid Disk Handle for Disk:[%s]", item.Name.c_str());
    return -1;
  }
  // Two empty ids are equal as well, so a disk opened without a change id is not opened again for
  // a request without one.
  if (disk->changeId == changeId) return 0;
  KYlog(m_pLogDef, 1, "Disk [%s] was opened against change id [%s]; opening it again against [%s]", item.Name.c_str(),
        disk->changeId.empty() ? "N/A" : disk->changeId.c_str(), changeId.empty() ? "N/A" : changeId.c_str());
  int status = OpenDiskHandle(ctx, item.Path, item.Name, item.ProductType, item.DiskType, changeId, disk);
  if (status != 0) {
    // The old handle is left as it was; this request fails.
    return status;
  }
  // Opening again has reset the context; reading the first block fills in the extent size that
  // SendDiskMetadata puts in the file header. The block itself is not sent from here.
  CAutoMemory<char> firstBlock;
  CZuError error = disk->handle->GetFirstBlock(firstBlock, kFirstBlockSize, disk->context);
  if (error.IsError()) {
    KYlog(m_pLogDef, 1, "Failed to get virtual disk first block, error %s", error.c_str());
    return -1;
  }
  return 0;
}

int DataReaderVSExtent::CloseAllDiskHandles() {
  if (m_mapDiskHandles.empty()) return 0;
  KYlog(m_pLogDef, 1, "Closing all disks");
  for (auto& entry : m_mapDiskHandles) {
    if (entry.second.handle) {
      KYlog(m_pLogDef, 1, "  Closing Disk [%s]", entry.first.c_str());
      entry.second.handle->Close();
      entry.second.handle.reset();
    } else {
      // Lookups add no entries, so only an entry whose handle was given up
      // comes here.
      KYlog(m_pLogDef, 1, "  Attempt to close invalid Disk [%s]", entry.first.c_str());
    }
  }
  m_mapDiskHandles.clear();
  KYlog(m_pLogDef, 1, "Closed all disks");
  return 0;
}
