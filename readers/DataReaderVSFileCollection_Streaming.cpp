// What the file-collection reader writes: the VM header, each disk's
// container item and one item per node of its collection.
#include <algorithm>

#include "readers/DataReaderVSFileCollection.h"
#include "readers/ItemNames.h"
#include "readers/RequestSteps.h"

int DataReaderVSFileCollection::SendVMHeader(std::string& vmGuid) {
  return requeststeps::SendVMHeader(m_pLogDef, m_pArchive, vmGuid);
}

int DataReaderVSFileCollection::SendDiskMetadata(std::string& vmGuid, std::string& /*name*/,
                                                 std::string& /*volumeName*/, ProductType_t /*productType*/,
                                                 DiskType_t /*diskType*/, unsigned long long size,
                                                 CFileCollection* collection) {
  std::string collectionName;
  collection->GetCollectionName(collectionName);
  std::string itemName;
  if (!itemnames::Format(m_pLogDef, &itemName, {vmGuid, collectionName})) return -1;
  KYlog(m_pLogDef, 1, "FileContainer Header [%s], size [%lld]", itemName.c_str(), static_cast<long long>(size));
  if (!m_pArchive) return -1;
  int status = m_pArchive->sendFCFileHeader(itemName, size, 0, false, false, 1, 0, 0, 0, false, true, 0, 0, 16384, 0, 0,
                                            0, 0, 0, 0, 0);
  return requeststeps::EndDatalessItem(m_pLogDef, m_pArchive, status, "Disk", itemName);
}

int DataReaderVSFileCollection::SendFiles(std::string const& vmGuid, std::string const& diskName, bool /*unused*/,
                                          unsigned long long /*unused2*/, CFileCollection* collection) {
  KYlog(m_pLogDef, 1, "Sending disk/volume [%s]", diskName.c_str());
  if (!m_pArchive) return -1;
  SFileNode node;
  for (;;) {
    if (IsStopSignaled()) {
      KYlog(m_pLogDef, 1, "Received job interruption flag...");
      m_nAFileRefCount = 1;
      break;
    }
    node.archive = m_pArchive;
    node.jobId = m_nJobId;
    node.appMgr = &m_AppMgr;
    CZuError error = collection->GetNextNode(node);
    if (FXErrorUtil::IsVS(error, 1)) break;
    if (error.IsError()) {
      KYlog(m_pLogDef, 1, "Failed to get next node during backing up file collection.");
      KYlog(m_pLogDef, 1, "Collection [%s]: %s", diskName.c_str(), error.c_str());
      return -1;
    }

    std::string itemName;
    if (!itemnames::Format(m_pLogDef, &itemName, {vmGuid, diskName, node.name})) return -1;
    int status = m_pArchive->sendFCFileHeader(itemName, node.size, static_cast<long>(node.attr1), false, false, 1, 0, 0,
                                              node.attr12, false, true, node.attr2, node.attr3, node.attr4, node.attr5,
                                              node.attr7, node.attr6, node.attr8, node.attr9, node.attr10, node.attr11);
    // A refused header leaves no item to carry the node: going on would
    // report a disk complete that lacks it.
    if (m_pArchive->isError(status)) {
      KYlog(m_pLogDef, 1, "Failed to send node header for [%s]", itemName.c_str());
      return -1;
    }
    KYlog(m_pLogDef, 2, "Backing up node [%s] inside file collection, node size [%lld]", itemName.c_str(),
          static_cast<long long>(node.size));

    node.offset = 0;
    if (node.size != 0) {
      status = SendNodeData(diskName, node, collection);
      if (status != 0) return status;
    }
    status = m_pArchive->sendEOF(true, 0);
    if (m_pArchive->isError(status)) {
      KYlog(m_pLogDef, 1, "Failed to send node EOF for [%s]", itemName.c_str());
      return -1;
    }
  }
  KYlog(m_pLogDef, 1, "Done sending disk/volume [%s]", diskName.c_str());
  return 0;
}

int DataReaderVSFileCollection::SendNodeData(std::string const& diskName, SFileNode& node,
                                             CFileCollection* collection) {
  // The data loop ends only at a read of 0 bytes: a file that grew since it
  // was listed is sent as it is read, and the node's size bounds each
  // request, not the total.
  for (;;) {
    unsigned long requested = static_cast<unsigned long>(std::min<unsigned long long>(node.size, kNodePieceSize));
    unsigned long granted = 0;
    void* buffer = nullptr;
    int status = collection->AllocateNodeBuffer(node, requested, granted, buffer);
    if (m_pArchive->isError(status) || !buffer) {
      KYlog(m_pLogDef, 1, "Failed to allocate pipeline buffer");
      m_pArchive->sendEOF(false, 0);
      return -1;
    }
    unsigned long bytesRead = 0;
    m_diskReadSpeed.Start();
    CZuError error = collection->ReadNode(node, buffer, granted, bytesRead);
    m_diskReadSpeed.Stop(bytesRead);
    if (error.IsError()) {
      KYlog(m_pLogDef, 1, "Failed to backup file collection %s due to %s", diskName.c_str(), error.c_str());
      // The node's item is closed as incomplete, so nothing written after
      // it is taken for its data.
      m_pArchive->freeBuffer();
      m_pArchive->sendEOF(false, 0);
      return -1;
    }
    if (bytesRead == 0) {
      m_pArchive->freeBuffer();
      return 0;
    }
    if (bytesRead > granted) bytesRead = granted;
    m_pipelineWriteSpeed.Start();
    status = collection->WriteNodeBuffer(node, buffer, bytesRead);
    m_pipelineWriteSpeed.Stop(bytesRead);
    if (m_pArchive->isError(status)) {
      KYlog(m_pLogDef, 1, "Failed to send pipeline data buffer for file [%s]", diskName.c_str());
      m_pArchive->sendEOF(false, 0);
      return -1;
    }
    node.offset += bytesRead;
  }
}
