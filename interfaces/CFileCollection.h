// A disk whose content is a collection of files, enumerated node by node.
//
// The file-collection reader creates one collection per disk with
// createFileCollectionInstance, hands it the VM information service and the
// disk's name, opens it, and then takes its nodes one at a time: each node
// is a header (name, size, attributes), its data and an end-of-file marker
// in the stream. The collection finds the disk itself through the service;
// it never takes a path from anywhere else.
//
// The local collection serves folder disks (disk type 4 of the service):
// every entry below the folder, depth first, sorted by name at each level,
// as regular files (their data), folders and symbolic links (the link's
// target text as its data; a link is never followed). Other entries are
// skipped with a log line. docs/stream-format.md says which header
// parameter carries which attribute.
//
// Ownership: the reader holds each collection in a boost::shared_ptr; the
// collection is released with its last owner, which closes what it has open.
// Failures are CZuError values with a text naming the disk and the entry;
// the end of the collection is the error FXErrorUtil::IsVS(error, 1)
// accepts. Nothing throws. One thread per object.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/CArchiveVirtualDiskFile.h"  // DiskType_t
#include "interfaces/CZuError.h"

class IVMInfo;
class vsArchive;
class vsAppMgr;

// One node of a collection. The collection fills the description fields;
// the reader sets `offset` while it sends the data and sets `archive`,
// `jobId` and `appMgr` before each GetNextNode.
struct SFileNode {
  std::string name;     // path below the collection, levels separated by '/'
  uint64_t offset = 0;  // bytes of the node already sent
  uint64_t size = 0;    // bytes the node holds when it was enumerated
  int64_t reserved1 = 0;
  int64_t attr1 = 0;   // node kind (kNodeFile, kNodeFolder, kNodeLink)
  uint64_t attr2 = 0;  // permission bits (mode & 07777)
  uint64_t attr3 = 0;  // owner (uid)
  uint64_t attr4 = 0;  // group (gid)
  uint32_t attr5 = 0;  // modification time, nanoseconds
  uint64_t attr6 = 0;  // access time, seconds since 1970 (two's complement)
  uint64_t attr7 = 0;  // sequence number of the node in its collection, from 1
  uint32_t attr8 = 0;  // access time, nanoseconds
  uint32_t attr9 = 0;
  uint32_t attr10 = 0;
  uint32_t attr11 = 0;
  uint64_t attr12 = 0;           // modification time, seconds since 1970 (two's complement)
  vsArchive* archive = nullptr;  // not owned
  int64_t jobId = 0;
  std::string reserved2;
  vsAppMgr* appMgr = nullptr;  // not owned
  uint32_t reserved3 = 0;
  std::string reserved4;

  static constexpr int64_t kNodeFile = 1;
  static constexpr int64_t kNodeFolder = 2;
  static constexpr int64_t kNodeLink = 3;
};

class CFileCollection {
 public:
  // A new, unopened collection for disks of `diskType`; empty only when it
  // cannot be allocated. A type the collection does not serve is refused by
  // Open.
  static boost::shared_ptr<CFileCollection> createFileCollectionInstance(DiskType_t diskType);

  // The service (not owned; must outlive Open) and the VM the disk belongs to.
  void SetVMInfo(IVMInfo* vmInfo, std::string const& vmName, std::string const& vmGuid);
  // The name of the disk within the VM, as the service reports it.
  void SetVMDiskGuid(std::string const& diskName);

  // --- virtual operations, in slot order -----------------------------------
  // Finds the disk `diskName` among the VM's disks through the service and
  // opens its folder. An unknown disk, a disk that is no folder, a missing
  // folder or an unsupported disk type is an error naming it.
  virtual CZuError Open(std::string diskName);
  // The collection's own name (the disk's name); fills `name` once open.
  virtual CZuError GetCollectionName(std::string& name);
  // Fills `node` with the next node (its offset 0); the end-of-collection
  // error (FXErrorUtil::IsVS(error, 1)) after the last one.
  virtual CZuError GetNextNode(SFileNode& node);
  // Reads at most `size` bytes of the current node from node.offset into
  // `buffer`; `bytesRead` 0 at the node's end. A file that changes while it
  // is read gives what it holds then.
  virtual CZuError ReadNode(SFileNode& node, void* buffer, unsigned long size, unsigned long& bytesRead);
  // Lends a buffer of node.archive of up to `wanted` bytes; a writer status.
  virtual int AllocateNodeBuffer(SFileNode& node, unsigned long wanted, unsigned long& granted, void*& buffer);
  // Sends `bytes` of the lent buffer as data of the current item; a writer
  // status.
  virtual int WriteNodeBuffer(SFileNode& node, void* buffer, unsigned long bytes);

  virtual ~CFileCollection();
  CFileCollection(const CFileCollection&) = delete;
  CFileCollection& operator=(const CFileCollection&) = delete;

 protected:
  explicit CFileCollection(DiskType_t diskType);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

typedef boost::shared_ptr<CFileCollection> CFileCollectionPtr;

// Classifies the product's error values.
class FXErrorUtil {
 public:
  // True when `error` is the virtual-server error with `code`.
  static bool IsVS(CZuError const& error, int code) {
    return error.Family() == CZuError::kVirtualServer && error.Code() == code;
  }
};
