// The local file collection: a folder disk of a VM mounted by the VM
// information service, walked with FolderWalk.
#include "interfaces/CFileCollection.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "interfaces/CPipelayer.h"
#include "interfaces/IVMInfo.h"
#include "interfaces/KYlog.h"
#include "interfaces/PathTests.h"
#include "interfaces/vsArchive.h"
#include "platform/filecollection/FolderWalk.h"
#include "platform/settings/Settings.h"

namespace {

const int kFolderDiskType = 4;    // the service's disk type of a folder
const int kFolderBackupType = 2;  // the service's backup type of a file-collection disk

// Codes of family kVirtualServer; 1 is the end of the collection.
const int kEndOfCollection = 1;
const int kUnsupportedType = 2;
const int kUnknownDisk = 3;
// Also returned for a second Open, for a read without a current node and for a null buffer, so the
// code alone does not tell these apart.
const int kNotOpen = 4;
// Exceptions caught in Open and GetNextNode are reported with this code too.
const int kServiceFailed = 5;
const int kInjected = 6;

// Fault injection for tests: settings "sFailNextNodeAt" and "sFailReadNodeAt"
// of section "FileCollection" name a node (by its name in the collection)
// whose enumeration or read fails. Asked for every node and every 4 KiB
// read, so the values are read once per settings (Settings::Generation).
bool InjectedAt(const char* setting, const std::string& nodeName) {
  struct Kept {
    uint64_t generation = 0;
    std::string value;
  };
  // Each thread keeps its own copy, so no lock is needed; a changed generation makes each thread
  // read the setting again at its next call.
  thread_local std::map<std::string, Kept> kept;
  Kept& k = kept[setting];
  const uint64_t generation = platform::Settings::Generation();
  if (k.generation != generation) {
    k.value = platform::Settings::GetString("FileCollection", setting, "");
    k.generation = generation;
  }
  // An empty setting switches the injection off.
  return !k.value.empty() && k.value == nodeName;
}

}  // namespace

// The walk's callback captures this State's address, so the object must not be copied or moved;
// CFileCollection creates it once on the heap. The callback runs inside walk.Next, long after the
// constructor body has set up the log it writes to.
struct CFileCollection::State {
  explicit State(DiskType_t type)
      : diskType(type), walk([this](const std::string& path, const std::string& why) {
          KYlog(&log, 1, "Skipping [%s] of collection [%s]: %s", platform::PrintableName(path).c_str(),
                diskName.c_str(), why.c_str());
          // Left out of the copy: the job's outcome names it.
          if (notes) notes->NoteEntry(EntryNoteKind::kLeftOut, "\\" + vmGuid + "\\" + diskName + "\\" + path, why);
        }) {
    InitKYlog(&log, "DM_FILECOLL", "nFILECOLLECTION", static_cast<unsigned long>(syscall(SYS_gettid)));
  }

  DiskType_t diskType;
  IVMInfo* vmInfo = nullptr;
  std::string vmName;
  std::string vmGuid;
  std::string diskName;
  std::string folder;
  bool open = false;
  _KyLogDef log;
  filecollection::FolderWalk walk;
  // Its fd is borrowed from the walk and is closed by the next walk.Next, so it must not be closed
  // or kept here.
  filecollection::WalkEntry current;
  // True only after a GetNextNode that succeeded; ReadNode depends on it.
  bool haveCurrent = false;
  // Counts the nodes handed out, so the first gets 1 and entries passed over leave no gap.
  uint64_t sequence = 0;
  CPipelayer* notes = nullptr;  // the endpoint of the node's writer, during GetNextNode
};

// Yields an empty pointer on failure, which the caller must test: nothrow covers the allocation of
// the object itself, the catch whatever building its State throws.
boost::shared_ptr<CFileCollection> CFileCollection::createFileCollectionInstance(DiskType_t diskType) {
  CFileCollection* collection = nullptr;
  try {
    collection = new (std::nothrow) CFileCollection(diskType);
  } catch (...) {
    collection = nullptr;
  }
  return boost::shared_ptr<CFileCollection>(collection);
}

CFileCollection::CFileCollection(DiskType_t diskType) : s_(new State(diskType)) {}

CFileCollection::~CFileCollection() = default;

// The pointer is stored, not owned: the service must still exist when Open is called, the one
// method that uses it.
void CFileCollection::SetVMInfo(IVMInfo* vmInfo, std::string const& vmName, std::string const& vmGuid) {
  s_->vmInfo = vmInfo;
  s_->vmName = vmName;
  s_->vmGuid = vmGuid;
}

// Until Open succeeds and stores its own argument, this name serves only for messages.
void CFileCollection::SetVMDiskGuid(std::string const& diskName) { s_->diskName = diskName; }

// Looks the disk up by name in what the service reports for the VM, then opens the walk at that
// disk's folder. SetVMInfo must have been called before. The type is checked twice: the one given
// at construction, before the service is asked, and the one the service reports for the disk
// found.
CZuError CFileCollection::Open(std::string diskName) {
  try {
    State& s = *s_;
    if (s.open) return CZuError(CZuError::kVirtualServer, kNotOpen, "collection [" + s.diskName + "] is already open");
    if (static_cast<int>(s.diskType) != kFolderDiskType) {
      return CZuError(CZuError::kVirtualServer, kUnsupportedType,
                      "disk [" + diskName + "]: disk type " + std::to_string(static_cast<int>(s.diskType)) +
                          " is not a folder (type 4); no collection can be made of it");
    }
    if (!s.vmInfo) {
      return CZuError(CZuError::kVirtualServer, kServiceFailed,
                      "disk [" + diskName + "]: no VM information service was given");
    }
    // The disk's folder is what the service reports for the VM: a mount of
    // our own, undone at once (the folder stays where the snapshot holds it).
    MountCtx ctx;
    ctx.vmGuid = s.vmGuid;
    ctx.vmName = s.vmName;
    // Zero means failure here, the reverse of the usual errno style.
    if (s.vmInfo->MountVM(ctx) == 0) {
      return CZuError(CZuError::kVirtualServer, kServiceFailed,
                      "disk [" + diskName + "]: the VM information service cannot mount VM [" + s.vmGuid + "] (code " +
                          std::to_string(s.vmInfo->GetLastErrorCode()) + ")");
    }
    const VMInfoStructs::SDisk* found = nullptr;
    for (const VMInfoStructs::SDisk& disk : ctx.vmInfo.vDisks) {
      if (disk.sName == diskName) {
        found = &disk;
        break;
      }
    }
    // `found` points into ctx, so path and type are copied before UnMountVM; after it the pointer
    // is only compared with null.
    std::string folder = found ? found->sPath : std::string();
    int backupType = found ? found->nBackupType : 0;
    s.vmInfo->UnMountVM(ctx);
    if (!found) {
      return CZuError(CZuError::kVirtualServer, kUnknownDisk,
                      "disk [" + diskName + "] is not a disk of VM [" + s.vmGuid + "]");
    }
    if (backupType != kFolderBackupType) {
      return CZuError(CZuError::kVirtualServer, kUnsupportedType,
                      "disk [" + diskName + "] of VM [" + s.vmGuid + "] is not a folder disk");
    }
    // State is changed only after the walk has opened, so a failed Open leaves the collection
    // closed and it can be tried again.
    CZuError error = s.walk.Open(folder);
    if (error.IsError()) return CZuError(error.Family(), error.Code(), "disk [" + diskName + "]: " + error.Text());
    s.diskName = diskName;
    s.folder = folder;
    s.open = true;
    KYlog(&s.log, 1, "Opened collection [%s] of VM [%s] at [%s]", diskName.c_str(), s.vmGuid.c_str(), folder.c_str());
    return CZuError();
  } catch (const std::exception& e) {
    return CZuError(CZuError::kVirtualServer, kServiceFailed, std::string("disk [" + diskName + "]: ") + e.what());
  }
}

CZuError CFileCollection::GetCollectionName(std::string& name) {
  if (!s_->open) return CZuError(CZuError::kVirtualServer, kNotOpen, "collection is not open");
  name = s_->diskName;
  return CZuError();
}

// Moves the walk on by one entry and describes that entry in `node`. The end of the collection
// also comes back as an error, so callers must recognise it by its code, kEndOfCollection, and not
// take it for a failure.
CZuError CFileCollection::GetNextNode(SFileNode& node) {
  State& s = *s_;
  if (!s.open) return CZuError(CZuError::kVirtualServer, kNotOpen, "collection is not open");
  if (node.jobId != 0) KYlogSetJobID(&s.log, node.jobId);
  try {
    // Cleared before the walk moves, because Next closes the previous file: after the end or a
    // failure ReadNode then refuses instead of reading from a closed descriptor.
    s.haveCurrent = false;
    CZuError error;
    // Entries passed over are reported from within Next, so the endpoint must be set before that
    // call; without an archive they are only logged.
    s.notes = node.archive ? node.archive->attachedPipelayer() : nullptr;
    bool more = s.walk.Next(&s.current, &error);
    s.notes = nullptr;
    if (!more) {
      if (error.IsError()) return error;
      return CZuError(CZuError::kVirtualServer, kEndOfCollection, "end of collection [" + s.diskName + "]");
    }
    const filecollection::WalkEntry& e = s.current;
    // The walk has already moved on, so the next call continues with the entry after the injected
    // one.
    if (InjectedAt("sFailNextNodeAt", e.path)) {
      KYlog(&s.log, 1, "Fault injection: enumerating node [%s] fails", e.path.c_str());
      return CZuError(CZuError::kVirtualServer, kInjected, "injected failure at node [" + e.path + "]");
    }
    node.name = e.path;
    node.offset = 0;
    switch (e.kind) {
      case filecollection::EntryKind::kFile:
        node.attr1 = SFileNode::kNodeFile;
        node.size = static_cast<uint64_t>(e.st.st_size);
        break;
      case filecollection::EntryKind::kFolder:
        node.attr1 = SFileNode::kNodeFolder;
        node.size = 0;
        break;
      case filecollection::EntryKind::kLink:
        node.attr1 = SFileNode::kNodeLink;
        // The target text is the content of a link node, and ReadNode delivers exactly these
        // bytes.
        node.size = e.linkTarget.size();
        break;
    }
    // Keeps the permission, set-id and sticky bits: mode 0100644 becomes 0644. The file type
    // travels in attr1 instead.
    node.attr2 = static_cast<uint64_t>(e.st.st_mode & 07777);
    node.attr3 = static_cast<uint64_t>(e.st.st_uid);
    node.attr4 = static_cast<uint64_t>(e.st.st_gid);
    // Times before 1970 are negative and wrap: -1 is stored as 2^64 - 1, so a reader has to cast
    // back to a signed 64-bit value.
    node.attr12 = static_cast<uint64_t>(static_cast<int64_t>(e.st.st_mtim.tv_sec));
    node.attr5 = static_cast<uint32_t>(e.st.st_mtim.tv_nsec);
    node.attr6 = static_cast<uint64_t>(static_cast<int64_t>(e.st.st_atim.tv_sec));
    node.attr8 = static_cast<uint32_t>(e.st.st_atim.tv_nsec);
    node.attr7 = ++s.sequence;
    node.attr9 = node.attr10 = node.attr11 = 0;
    s.haveCurrent = true;
    return CZuError();
  } catch (const std::exception& e) {
    return CZuError(CZuError::kVirtualServer, kServiceFailed, "collection [" + s.diskName + "]: " + e.what());
  }
}

// Reads from the entry of the last GetNextNode; `node` supplies only the offset and a name for one
// message. The offset is not advanced here, so the caller must add bytesRead itself. Success with
// bytesRead 0 means the end of the content, a folder, or a size of 0.
CZuError CFileCollection::ReadNode(SFileNode& node, void* buffer, unsigned long size, unsigned long& bytesRead) {
  State& s = *s_;
  bytesRead = 0;
  if (!s.haveCurrent) return CZuError(CZuError::kVirtualServer, kNotOpen, "collection has no current node");
  // Tested before the buffer, so a null buffer is accepted when nothing is asked for.
  if (size == 0) return CZuError();
  if (!buffer) return CZuError(CZuError::kVirtualServer, kNotOpen, "no buffer to read [" + node.name + "] into");
  const filecollection::WalkEntry& e = s.current;
  if (InjectedAt("sFailReadNodeAt", e.path)) {
    KYlog(&s.log, 1, "Fault injection: reading node [%s] fails", e.path.c_str());
    return CZuError(CZuError::kFile, EIO, "injected read failure of [" + e.path + "]");
  }
  switch (e.kind) {
    case filecollection::EntryKind::kFolder:
      return CZuError();
    case filecollection::EntryKind::kLink: {
      if (node.offset >= e.linkTarget.size()) return CZuError();
      // With a target of 10 bytes, offset 8 and size 4096, n is 2. The check above keeps the
      // subtraction from wrapping below zero.
      size_t n = std::min<size_t>(size, e.linkTarget.size() - static_cast<size_t>(node.offset));
      std::memcpy(buffer, e.linkTarget.data() + node.offset, n);
      bytesRead = static_cast<unsigned long>(n);
      return CZuError();
    }
    case filecollection::EntryKind::kFile:
      break;
  }
  // off_t is signed, so a larger offset would turn negative in the cast; it is treated as lying
  // past the end.
  if (node.offset > static_cast<uint64_t>(INT64_MAX)) return CZuError();
  ssize_t got;
  do {
    // A read interrupted by a signal is repeated. A short count is passed on as it is, and 0 marks
    // the end of the file.
    got = ::pread(e.fd, buffer, size, static_cast<off_t>(node.offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return CZuError::FromErrno(
        errno, "cannot read [" + s.folder + "/" + e.path + "] at offset " + std::to_string(node.offset));
  }
  bytesRead = static_cast<unsigned long>(got);
  return CZuError();
}

int CFileCollection::AllocateNodeBuffer(SFileNode& node, unsigned long wanted, unsigned long& granted, void*& buffer) {
  // Both outputs are cleared first, so without an archive the caller sees no buffer and no stale
  // size.
  granted = 0;
  buffer = nullptr;
  if (!node.archive) return VSARCHIVE_ERR_NOT_ATTACHED;
  return node.archive->allocateBuffer(wanted, &granted, &buffer);
}

int CFileCollection::WriteNodeBuffer(SFileNode& node, void* buffer, unsigned long bytes) {
  if (!node.archive) return VSARCHIVE_ERR_NOT_ATTACHED;
  return node.archive->writeDataBuffer(buffer, bytes);
}
