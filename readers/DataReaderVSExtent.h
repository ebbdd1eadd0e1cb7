// DataReaderVSExtent: copies whole virtual disks out of a mounted hardware
// snapshot as fixed-size extents, with the VM's configuration files.
//
// One request (OnSnapSrcPath) names a VM, optionally one of its disks or
// configuration files, and optionally one extent of that disk:
//   <VM GUID>            the VM header, every disk header, then every item
//   <VM GUID>\<name>     one disk or configuration file
//   <VM GUID>\<disk>\<extent name>   one extent
// Everything reaches the pipeline through the reader's vsArchive, which
// DataReaderVSDiskBase owns. The reader owns the disk handles of the VM most
// recently mounted, each with its read context. What a request asks of each
// disk is read once per request into a diskplan::DiskPlan.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/CArchiveVirtualDiskFile.h"
#include "interfaces/CAutoMemory.h"
#include "interfaces/VirtualServerMessages.h"
#include "readers/DataReaderVSDiskBase.h"
#include "readers/DiskPlan.h"
#include "readers/RequestSteps.h"

// One open disk of the mounted VM: the handle (owned), the block reader's
// position in it, and the change id it was opened against.
struct DataReaderVSExtent_Disk {
  std::unique_ptr<CArchiveVirtualDiskFile> handle;
  CArchiveVirtualDiskFile::Context_t context;
  std::string changeId;
};

class DataReaderVSExtent : public DataReaderVSDiskBase {
 public:
  DataReaderVSExtent(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  ~DataReaderVSExtent() override;

  // The base's, under this reader's name.
  int PreOpenArchiveFile(char* list) override;

 protected:
  // The parts of a source path <VM GUID>[\<name>[\<extent name>]].
  using RequestPath = requeststeps::RequestPath;
  using Items = std::vector<DataReaderVSExent_VMMountInfo>;
  // Asked of a disk's first block, sent as its volume header.
  static const unsigned long kFirstBlockSize = 65536;

  // --- request handling ------------------------------------------------------
  int HandleSnapSrcPath(FSRSnapSrcPath* request) override;
  bool ParseSourcePath(char const* sourcePath, RequestPath& path);
  // Mounts the VM and sends its header unless it is mounted already.
  int PrepareVM(RequestPath const& path, VirtualServer::SnapSrcPathOptions const& options, DataReaderVMCtx& context);
  int GetMountInfo(RequestPath& path, DataReaderVMCtx& context, Items& items);
  // The header pass: opens and announces every needed disk of the VM.
  int SendDiskHeaders(RequestPath& path, Items& items, diskplan::DiskPlan const& plan, DataReaderVMCtx& context);
  // The transfer pass: sends the items the path names; `handled` counts them.
  int SendItems(RequestPath& path, Items& items, diskplan::DiskPlan const& plan, DataReaderVMCtx& context,
                unsigned long long& handled);
  int SendWholeDisk(RequestPath& path, DataReaderVSExent_VMMountInfo& item, diskplan::PlannedDisk const& planned,
                    DataReaderVMCtx& context);
  // What a request that sent nothing returns: 0 only for a VM the service
  // says has no active disk on the volume (instance type 102, no disk named).
  int NothingHandled(RequestPath const& path, DataReaderVMCtx& context);
  int SendRequestedExtent(RequestPath& path, diskplan::DiskPlan const& plan);

  // --- mount info and disk handles -------------------------------------------
  int GetFullMountInfo(std::string& vmGuid, MountCtx& ctx, std::vector<DataReaderVSExent_VMMountInfo>& items);
  int GetFileMountInfo(std::string& vmGuid, MountCtx& ctx, std::vector<DataReaderVSExent_VMMountInfo>& items);
  void FixDiskName(std::string& name);
  // The open disk called `name`; null when there is none (nothing is added).
  DataReaderVSExtent_Disk* GetDiskHandle(std::string const& name);
  // Opens a disk and files it under `name`, closing a disk filed there before.
  int OpenDiskHandle(MountCtx& ctx, std::string& path, std::string& name, ProductType_t productType,
                     DiskType_t diskType, std::string const& changeId, DataReaderVSExtent_Disk*& disk);
  // Makes `disk` read against `changeId`, opening it again when it was opened
  // against another; the first block is read again for the extent size.
  int UseChangeId(MountCtx& ctx, DataReaderVSExent_VMMountInfo& item, std::string const& changeId,
                  DataReaderVSExtent_Disk*& disk);
  int CloseAllDiskHandles() override;

  // --- stream headers and metadata -------------------------------------------
  int SendVMHeader(std::string& vmGuid);
  int SendConfigFile(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                     DiskType_t diskType, unsigned long long size, std::string& path);
  // The data of an open configuration file: exactly `size` bytes, or failure.
  int SendConfigFileData(int fd, std::string const& path, unsigned long long size);
  int SendDiskHeader(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                     DiskType_t diskType, unsigned long long size, DataReaderVSExtent_Disk& disk);
  int SendDiskMetadata(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                       DiskType_t diskType, unsigned long long size, DataReaderVSExtent_Disk& disk);
  // The completion notices; a refused notice fails the request.
  int SendDiskCompleted(std::string const& vmGuid, std::string const& name, std::string const& changeId);
  int SendVMCompleted(std::string const& vmGuid);

  // --- extents -----------------------------------------------------------------
  int SendEntireDiskExtents(std::string const& vmGuid, std::string const& name, bool skipUnchanged,
                            unsigned long long startExtent, DataReaderVSExtent_Disk& disk);
  int SendSpecificDiskExtent(std::string const& vmGuid, std::string const& name, std::string const& extentName,
                             DataReaderVSExtent_Disk& disk);
  int SendDiskExtent(std::string const& vmGuid, std::string const& name, std::string const& extentName,
                     CAutoMemory<char>& buffer);

  // The open disks of the VM most recently mounted, by mount-info Name.
  std::map<std::string, DataReaderVSExtent_Disk> m_mapDiskHandles;
};
