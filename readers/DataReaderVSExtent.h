// DataReaderVSExtent: copies whole virtual disks out of a mounted hardware
// snapshot as fixed-size extents, with the VM's configuration files.
//
// One request (OnSnapSrcPath) names a VM, optionally one of its disks or
// configuration files, and optionally one extent of that disk:
//   <VM GUID>            the VM header, every disk header, then every item
//   <VM GUID>\<name>     one disk or configuration file
//   <VM GUID>\<disk>\<extent name>   one extent
// Everything reaches the pipeline through the reader's vsArchive. The reader
// owns the writer, the disk handles of the VM most recently mounted and
// their read contexts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "interfaces/CArchiveVirtualDiskFile.h"
#include "interfaces/CAutoMemory.h"
#include "interfaces/CMediaSpeedCounter.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsArchive.h"
#include "readers/DataReaderVSBase.h"

// One item a full or file-level VM mount offers to send.
struct DataReaderVSExent_VMMountInfo {
  ProductType_t ProductType = static_cast<ProductType_t>(0);
  int32_t BackupType = 0;  // 1 disk or volume (extents), 0 configuration file, 2 file collection
  DiskType_t DiskType = static_cast<DiskType_t>(0);
  unsigned long long Size = 0;
  std::string Name;        // name in the stream; key of the disk handles and of source paths
  std::string AltName;
  std::string Path;        // where the item is opened
  std::string VolumeName;
  std::string ChangeId;    // reported in the disk-completed notice
};

class DataReaderVSExtent : public DataReaderVSBase {
 public:
  DataReaderVSExtent(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  ~DataReaderVSExtent() override;

  int Initialize() override;
  int OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) override;
  int OnSnapSrcPath(FSRSnapSrcPath* request) override;
  // Closes the disk handles, then the base with 1 whatever `releaseService` is.
  int Close(int releaseService) override;
  int PreOpenArchiveFile(char* list) override;

 protected:
  // --- request handling ------------------------------------------------------
  // OnSnapSrcPath's steps; the caller withdraws the processed mark on failure.
  int HandleSnapSrcPath(FSRSnapSrcPath* request);
  int ProcessSnapSrcPathOptions(char const* xml, VirtualServer::SnapSrcPathOptions& options);
  bool CheckForSnapPathProcessed(char const* path);
  std::vector<VirtualServer::SnapSrcPathDiskInfo>::iterator GetDiskRestoreOptions(
      std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate);

  // --- mount info and disk handles -------------------------------------------
  int GetFullMountInfo(std::string& vmGuid, MountCtx& ctx, std::vector<DataReaderVSExent_VMMountInfo>& items);
  int GetFileMountInfo(std::string& vmGuid, MountCtx& ctx, std::vector<DataReaderVSExent_VMMountInfo>& items);
  void LogMountInfoItem(DataReaderVSExent_VMMountInfo& item);
  void FixDiskName(std::string& name);
  bool GetDiskHandle(std::string& name, CArchiveVirtualDiskFile*& handle);
  int OpenDiskHandle(MountCtx& ctx, std::string& path, std::string& name, ProductType_t productType,
                     DiskType_t diskType, std::string const& changeId, CArchiveVirtualDiskFile*& handle);
  int CloseAllDiskHandles();

  // --- stream headers and metadata -------------------------------------------
  int SendVMHeader(std::string& vmGuid);
  int SendConfigFile(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                     DiskType_t diskType, unsigned long long size, std::string& path);
  int SendDiskHeader(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                     DiskType_t diskType, unsigned long long size, CArchiveVirtualDiskFile* handle);
  int SendDiskMetadata(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                       DiskType_t diskType, unsigned long long size, CArchiveVirtualDiskFile* handle);

  // --- extents -----------------------------------------------------------------
  int SendEntireDiskExtents(std::string const& vmGuid, std::string const& name, bool skipUnchanged,
                            unsigned long long startExtent, CArchiveVirtualDiskFile* handle);
  int SendSpecificDiskExtent(std::string const& vmGuid, std::string const& name, std::string const& extentName,
                             CArchiveVirtualDiskFile* handle);
  int SendDiskExtent(std::string const& vmGuid, std::string const& name, std::string const& extentName,
                     CAutoMemory<char>& buffer);

  // The read context of `handle`; created on first use.
  CArchiveVirtualDiskFile::Context_t& ContextOf(CArchiveVirtualDiskFile* handle);

  vsSim m_vsSim;
  vsArchive* m_pArchive = nullptr;
  std::map<std::string, CArchiveVirtualDiskFile*> m_mapDiskHandles;
  std::map<CArchiveVirtualDiskFile*, CArchiveVirtualDiskFile::Context_t> m_mapDiskContexts;
  CMediaSpeedCounter m_diskReadSpeed;
  CMediaSpeedCounter m_pipelineWriteSpeed;
};
