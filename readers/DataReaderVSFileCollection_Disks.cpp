// The file-collection reader's list of items (from the service's full mount
// information) and its collections.
#include "readers/DataReaderVSFileCollection.h"

int DataReaderVSFileCollection::GetFullMountInfo(std::string& /*vmGuid*/, MountCtx& ctx,
                                                 std::vector<DataReaderVSFileCollection_VMMountInfo>& items) {
  // Disks of all mount entries are flattened into one list without filtering by backup type; the
  // callers pick out type 2. A failed query returns before items is touched.
  std::vector<VMInfoStructs::SMountInfoFull> full;
  if (!QueryFullMountInfo(ctx, full)) return -1;
  for (const VMInfoStructs::SMountInfoFull& entry : full) {
    for (const VMInfoStructs::SDisk& disk : entry.vDisks) AddMountInfoItem(items, requeststeps::DiskItem(disk));
  }
  return 0;
}

// A miss clears the caller's handle and adds no map entry. SendCollection relies on getting its
// own copy, because it erases the map entry before using the collection.
bool DataReaderVSFileCollection::GetDiskHandle(std::string& name, CFileCollectionPtr& handle) {
  auto it = m_mapDiskHandles.find(name);
  handle = it != m_mapDiskHandles.end() ? it->second : CFileCollectionPtr();
  return static_cast<bool>(handle);
}

int DataReaderVSFileCollection::OpenDiskHandle(MountCtx& ctx, std::string& name, DiskType_t diskType,
                                               CFileCollectionPtr& handle) {
  handle = CFileCollection::createFileCollectionInstance(diskType);
  if (!handle) {
    KYlog(m_pLogDef, 1, "Failed to allocate ArchiveVirtualDiskFile object");
    return -1;
  }
  // The VM and disk identity are set before Open, and only a collection that opened reaches the
  // map, so a later lookup cannot find a half-open one.
  handle->SetVMInfo(m_pVMInfo, std::string(ctx.vmInfo.sName.c_str()), std::string(ctx.vmGuid.c_str()));
  handle->SetVMDiskGuid(name);
  CZuError error = handle->Open(std::string(name));
  if (error.IsError()) {
    KYlog(m_pLogDef, 1, "Failed to open disk to archive, Err=[%s]\nDisk=[%s]\nDiskType=[%d]", error.c_str(),
          name.c_str(), static_cast<int>(diskType));
    handle.reset();
    return -1;
  }
  // Assignment replaces a collection already held under this name, as happens when OpenCollections
  // runs again for the same VM.
  m_mapDiskHandles[name] = handle;
  auto it = m_mapDiskHandles.find(name);
  if (it == m_mapDiskHandles.end() || it->second != handle) {
    KYlog(m_pLogDef, 1, "Failed to add open disk to map");
    return -1;
  }
  return 0;
}

// SendCollection removes each collection it sends, so what is left here was opened but not yet
// sent.
int DataReaderVSFileCollection::CloseAllDiskHandles() {
  if (m_mapDiskHandles.empty()) return 0;
  m_mapDiskHandles.clear();
  KYlog(m_pLogDef, 1, "Closed all disks");
  return 0;
}
