// DataReaderVSFileCollection: copies disks whose content is a collection of
// files (backup type 2 of the VM information service), node by node.
//
// One request (OnSnapSrcPath) names a VM and optionally one of its disks:
//   <VM GUID>            the VM header (at mount), then every folder disk
//   <VM GUID>\<disk>     one disk (a third part is accepted and ignored)
// Each disk is a container item "\<guid>\<collection name>" followed by one
// item per node "\<guid>\<disk>\<node name>" and the disk-completed notice;
// a VM-only request ends with the VM-completed notice. The reader owns the
// writer and the collections of the VM most recently mounted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "interfaces/CFileCollection.h"
#include "interfaces/CMediaSpeedCounter.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsArchive.h"
#include "readers/DataReaderVSBase.h"

// One item of the VM's full mount information.
struct DataReaderVSFileCollection_VMMountInfo {
  ProductType_t ProductType = static_cast<ProductType_t>(0);
  int32_t BackupType = 0;  // 2 file collection; other types are counted, not sent
  DiskType_t DiskType = static_cast<DiskType_t>(0);
  unsigned long long Size = 0;
  std::string Name;  // the disk's name; key of the collections and of source paths
  std::string AltName;
  std::string Path;
  std::string VolumeName;
  std::string ChangeId;  // always empty: collections have no change id
};

class DataReaderVSFileCollection : public DataReaderVSBase {
 public:
  DataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  ~DataReaderVSFileCollection() override;

  int Initialize() override;
  int OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) override;
  int OnSnapSrcPath(FSRSnapSrcPath* request) override;
  // Releases the collections, then the base with 1 whatever the argument is.
  int Close(int releaseService) override;

 protected:
  // What the options say of one disk: whether it is still to be sent and
  // the name it is reported under. Kept in one place so the open and send
  // passes decide alike.
  struct DiskDecision {
    bool found = false;         // an options entry names the disk
    bool needed = true;         // not sent by an earlier attempt
    std::string reportedName;   // the entry's diskName ("" when none)
    // The name the disk's nodes are filed under: the reported name in
    // alternate-name mode when an entry gave one, the disk's own otherwise.
    std::string StreamName(std::string const& ownName, bool alternate) const {
      return alternate && !reportedName.empty() ? reportedName : ownName;
    }
  };
  DiskDecision DecideDisk(std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate);

  // --- request handling ------------------------------------------------------
  // OnSnapSrcPath's steps; the caller withdraws the processed mark on failure.
  int HandleSnapSrcPath(FSRSnapSrcPath* request);
  int ProcessSnapSrcPathOptions(char const* xml, VirtualServer::SnapSrcPathOptions& options);
  bool CheckForSnapPathProcessed(char const* path);
  std::vector<VirtualServer::SnapSrcPathDiskInfo>::iterator GetDiskRestoreOptions(
      std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate);

  // --- mount info and collections --------------------------------------------
  int GetFullMountInfo(std::string& vmGuid, MountCtx& ctx, std::vector<DataReaderVSFileCollection_VMMountInfo>& items);
  void LogMountInfoItem(DataReaderVSFileCollection_VMMountInfo& item);
  bool GetDiskHandle(std::string& name, CFileCollectionPtr& handle);
  int OpenDiskHandle(MountCtx& ctx, std::string& name, DiskType_t diskType, CFileCollectionPtr& handle);
  int CloseAllDiskHandles();

  // --- streaming ---------------------------------------------------------------
  int SendVMHeader(std::string& vmGuid);
  int SendDiskMetadata(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                       DiskType_t diskType, unsigned long long size, CFileCollection* collection);
  int SendFiles(std::string const& vmGuid, std::string const& diskName, bool unused, unsigned long long unused2,
                CFileCollection* collection);
  // One node's data, in pieces of at most kNodePieceSize; closes the item
  // with an incomplete marker on a failure.
  int SendNodeData(std::string const& diskName, SFileNode& node,
                   CFileCollection* collection);

  static const unsigned long kNodePieceSize = 4096;

  vsSim m_vsSim;
  vsArchive* m_pArchive = nullptr;
  std::map<std::string, CFileCollectionPtr> m_mapDiskHandles;
  CMediaSpeedCounter m_diskReadSpeed;
  CMediaSpeedCounter m_pipelineWriteSpeed;
};
