// What the file-collection reader writes: the VM header, each disk's
// container item and one item per node of its collection.
#include <algorithm>

#include "interfaces/CPipelayer.h"
#include "interfaces/PathTests.h"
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
      m_bStoppedBetweenNodes = true;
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
    if (!NodeCanBeNamed(vmGuid, diskName, node, &itemName)) continue;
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
    // An empty file is still asked for one byte: one that has grown since
    // it was listed is named.
    if (node.size != 0 || node.attr1 == SFileNode::kNodeFile) {
      status = SendNodeData(diskName, itemName, node, collection);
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

bool DataReaderVSFileCollection::NodeCanBeNamed(std::string const& vmGuid, std::string const& diskName,
                                                SFileNode const& node, std::string* itemName) {
  // Only this node is passed over: the rest of the disk still restores.
  // Below a folder passed over, every node's name holds the same fault, so
  // none of them is sent either.
  std::string why;
  if (platform::HoldsControlCharacter(node.name)) {
    why = "its name holds a control character, which no stream name may hold";
  } else if (!itemnames::Fits({vmGuid, diskName, node.name})) {
    why = "its item name is longer than the " + std::to_string(itemnames::kMaxItemName) + " characters allowed";
  } else if (itemnames::Format(m_pLogDef, itemName, {vmGuid, diskName, node.name})) {
    return true;
  }
  std::string shown = platform::PrintableName(node.name);
  KYlog(m_pLogDef, 1, "Passing over node [%.200s%s] of disk [%s]: %s", shown.c_str(), shown.size() > 200 ? "..." : "",
        diskName.c_str(), why.c_str());
  if (m_pPipelayer)
    m_pPipelayer->NoteEntry(EntryNoteKind::kLeftOut, "\\" + vmGuid + "\\" + diskName + "\\" + node.name, why);
  return false;
}

int DataReaderVSFileCollection::SendNodeData(std::string const& diskName, std::string const& itemName, SFileNode& node,
                                             CFileCollection* collection) {
  // No item holds more bytes than its header says: a file that grew since
  // it was listed is sent up to that size, and a file that shrank as far as
  // it goes; either is named as changed while it was read.
  while (node.offset < node.size) {
    unsigned long requested =
        static_cast<unsigned long>(std::min<unsigned long long>(node.size - node.offset, kNodePieceSize));
    unsigned long granted = 0;
    void* buffer = nullptr;
    int status = collection->AllocateNodeBuffer(node, requested, granted, buffer);
    if (m_pArchive->isError(status) || !buffer) {
      KYlog(m_pLogDef, 1, "Failed to allocate pipeline buffer");
      m_pArchive->sendEOF(false, 0);
      return -1;
    }
    if (granted > requested) granted = requested;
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
      NoteChanged(itemName, "it shrank while it was read: " + std::to_string(node.offset) + " of its " +
                                std::to_string(node.size) + " bytes were sent");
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
  // One byte past the size tells a file that grew; it is read into memory
  // of our own and never sent.
  char probe = 0;
  unsigned long beyond = 0;
  CZuError error = collection->ReadNode(node, &probe, 1, beyond);
  if (!error.IsError() && beyond > 0) {
    NoteChanged(itemName, "it grew while it was read: its first " + std::to_string(node.size) +
                              " bytes (the size it had when listed) were sent");
  }
  return 0;
}

void DataReaderVSFileCollection::NoteChanged(std::string const& itemName, std::string const& why) {
  KYlog(m_pLogDef, 1, "Node [%s] changed while it was read: %s", itemName.c_str(), why.c_str());
  if (m_pPipelayer) m_pPipelayer->NoteEntry(EntryNoteKind::kChanged, itemName, why);
}
