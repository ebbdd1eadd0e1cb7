// DataReaderVSFileCollection: copies disks whose content is a collection of
// files (backup type 2 of the VM information service), node by node.
//
// One request (OnSnapSrcPath) names a VM and optionally one of its disks:
//   <VM GUID>            the VM header (at mount), then every folder disk
//   <VM GUID>\<disk>     one disk (a third part is accepted and ignored)
// Each disk is a container item "\<guid>\<collection name>" followed by one
// item per node "\<guid>\<disk>\<node name>" and the disk-completed notice;
// a VM-only request ends with the VM-completed notice. The writer is
// DataReaderVSDiskBase's; the reader owns the collections of the VM most
// recently mounted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "interfaces/CFileCollection.h"
#include "interfaces/VirtualServerMessages.h"
#include "readers/DataReaderVSDiskBase.h"
#include "readers/DiskPlan.h"
#include "readers/RequestSteps.h"

// One item of the VM's full mount information, the extent reader's record:
// backup type 2 is a file collection; other types are counted, not sent.
using DataReaderVSFileCollection_VMMountInfo = DataReaderVSExent_VMMountInfo;

class DataReaderVSFileCollection : public DataReaderVSDiskBase {
 public:
  DataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  ~DataReaderVSFileCollection() override;

 protected:
  using Items = std::vector<DataReaderVSFileCollection_VMMountInfo>;

  // --- request handling ------------------------------------------------------
  // What the request asks of each folder disk (whether it is needed, the
  // name it is filed under) is read once into a diskplan::DiskPlan, which
  // both passes read.
  int HandleSnapSrcPath(FSRSnapSrcPath* request) override;
  // The open pass: a collection for every needed folder disk of the VM.
  int OpenCollections(Items& items, diskplan::DiskPlan const& plan, DataReaderVMCtx& context);
  // The send pass: the items the path names; `handled` counts them.
  int SendCollections(requeststeps::RequestPath const& path, Items& items, diskplan::DiskPlan const& plan,
                      unsigned long long& handled);
  // One needed folder disk: container, nodes, disk-completed notice.
  int SendCollection(requeststeps::RequestPath const& path, DataReaderVSFileCollection_VMMountInfo& item,
                     diskplan::PlannedDisk const& planned);

  // --- mount info and collections --------------------------------------------
  int GetFullMountInfo(std::string& vmGuid, MountCtx& ctx, std::vector<DataReaderVSFileCollection_VMMountInfo>& items);
  bool GetDiskHandle(std::string& name, CFileCollectionPtr& handle);
  int OpenDiskHandle(MountCtx& ctx, std::string& name, DiskType_t diskType, CFileCollectionPtr& handle);
  // Releases the collections.
  int CloseAllDiskHandles() override;

  // --- streaming ---------------------------------------------------------------
  int SendVMHeader(std::string& vmGuid);
  int SendDiskMetadata(std::string& vmGuid, std::string& name, std::string& volumeName, ProductType_t productType,
                       DiskType_t diskType, unsigned long long size, CFileCollection* collection);
  int SendFiles(std::string const& vmGuid, std::string const& diskName, bool unused, unsigned long long unused2,
                CFileCollection* collection);
  // One node's data, in pieces of at most kNodePieceSize and never past its
  // header's size; closes the item with an incomplete marker on a failure.
  int SendNodeData(std::string const& diskName, std::string const& itemName, SFileNode& node,
                   CFileCollection* collection);
  // The node's item name into *itemName; false (logged, noted as left out)
  // for a name the stream cannot carry: a control character, or too long.
  bool NodeCanBeNamed(std::string const& vmGuid, std::string const& diskName, SFileNode const& node,
                      std::string* itemName);
  // Logs and notes a node sent other than it was when listed.
  void NoteChanged(std::string const& itemName, std::string const& why);

  static const unsigned long kNodePieceSize = 4096;

  std::map<std::string, CFileCollectionPtr> m_mapDiskHandles;
  // Set by SendFiles when a stop ended its node loop: the disk is then
  // neither reported completed nor marked processed, so a rerun sends it.
  bool m_bStoppedBetweenNodes = false;
};
