/*
 * Serves a virtual disk or guest volume to a copy job as numbered extents, leaving out empty ones
 * where it can and sending those unchanged since an earlier copy as empty buffers. The public
 * methods are thin wrappers around Impl, which holds the state. Open reads the settings, opens the
 * image, maps its data, loads the record of the previous change id and starts a new one.
 * GetNextBlock then walks the extents with the caller's context as its position, digests of what
 * is read go to the new record, and Close commits it. Open uses what SetVMInfo and SetChangeId
 * stored, so they come first.
 */
#include "interfaces/CArchiveVirtualDiskFile.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "interfaces/KYlog.h"
#include "platform/settings/Settings.h"
#include "platform/strings/TextNumbers.h"
#include "platform/util/PathNames.h"
#include "platform/vdisk/AllocationMap.h"
#include "platform/vdisk/ChangeRecord.h"
#include "platform/vdisk/ExtentSize.h"
#include "platform/vdisk/ImageFormat.h"
#include "platform/volumes/VolumeGuidPath.h"
#include "platform/volumes/VolumeImage.h"
#include "records/ReaderRecords.h"
#include "records/VMInfoStructs.h"

namespace {

const char kSection[] = "VirtualDisk";
constexpr int kErrorInvalidDisk = 10001;
constexpr int kErrorBadRequest = 10003;

// Failures fall into three kinds: the disk itself cannot be used, the call or a setting is wrong,
// or reading data failed. The last one belongs to the file family and carries EIO, so callers can
// tell it from the other two.
CZuError DiskError(const std::string& text) { return CZuError(CZuError::kVirtualServer, kErrorInvalidDisk, text); }
CZuError RequestError(const std::string& text) { return CZuError(CZuError::kVirtualServer, kErrorBadRequest, text); }
CZuError ReadError(const std::string& text) { return CZuError(CZuError::kFile, EIO, text); }

using platform::BaseName;
using platform::MakeDirectories;

}  // namespace

// One Impl handles one disk at a time, but can open another after Close. Members above open_ are
// set from outside and outlive a Close; those from open_ on describe the current session.
class CArchiveVirtualDiskFile::Impl {
  using ChangeEntry = vdisk::ChangeEntry;
  using ExtentDigest = vdisk::ExtentDigest;

 public:
  explicit Impl(ProductType_t productType) : productType_(productType) {
    InitKYlog(&log_, "DM_VDISK", "nVIRTUALDISK", static_cast<unsigned long>(syscall(SYS_gettid)));
  }

  void SetVMInfo(IVMInfo* vmInfo, const char* vmName, const char* vmMountPath, MountCtx* ctx) {
    // vmInfo and ctx are kept as plain pointers and used again during Open, so both must still be
    // alive then. A null ctx is allowed here, and means that no current change id is found and
    // nothing is recorded.
    vmInfo_ = vmInfo;
    vmName_ = vmName ? vmName : "";
    vmMountPath_ = vmMountPath ? vmMountPath : "";
    ctx_ = ctx;
    if (ctx_) KYlogSetJobID(&log_, ctx_->jobId);
  }

  // Only LoadPrevious acts on this id, so a change made while a disk is open has no effect on what
  // is returned until the next Open. An empty id asks for a copy without comparison.
  void SetChangeId(const std::string& id) { previousId_ = id; }

  CZuError Open(const std::string& path, DiskType_t diskType);
  CZuError Close();
  CZuError GetFirstBlock(CAutoMemory<char>& buffer, unsigned long size, Context_t& ctx);
  unsigned long long AllocatedExtentCount() const { return open_ ? returnCount_ : 0; }
  CZuError GetNextBlock(CAutoMemory<char>& buffer, unsigned long long& number, Context_t& ctx);
  CZuError ReadBlock(CAutoMemory<char>& buffer, unsigned long long number, Context_t& ctx);

 private:
  // kNone: no previous id was given, so a pass returns the extents with data. kKnown: the previous
  // record is open and digests are compared. kAllChanged: an id was given but its record cannot be
  // used, so a pass returns every extent, holes included, because nothing tells which of them held
  // data then.
  enum class Previous { kNone, kKnown, kAllChanged };

  // With mount "/mnt/vm", "disks/a.vmdk" becomes "/mnt/vm/disks/a.vmdk". Absolute paths, and any
  // path when there is no mount, come back unchanged.
  std::string Resolve(const std::string& path) const {
    if (path.empty() || path[0] == '/' || vmMountPath_.empty()) return path;
    return vmMountPath_ + (vmMountPath_.back() == '/' ? "" : "/") + path;
  }
  // Needs n from 1 to extentCount_, as n - 1 would wrap at 0. Only the last extent can be short:
  // with a size of 10 and extents of 4, extent 3 starts at 8 and has 2 bytes.
  uint64_t ExtentLength(uint64_t n) const {
    const uint64_t start = (n - 1) * extentSize_;
    return image_.size - start < extentSize_ ? image_.size - start : extentSize_;
  }
  ChangeEntry PreviousEntry(uint64_t n);
  // The first extent >= n a pass returns, 0 when none: one with data, and
  // with a previous change id also one that had data then.
  uint64_t NextReturnable(uint64_t n);
  // How many extents a full pass of GetNextBlock delivers, counting those it delivers empty
  // because they are unchanged.
  uint64_t CountReturnable();

  CZuError ReadExtentSetting(uint64_t* size);
  CZuError ReadUsedBlocksSetting(bool* usedBlocksOnly);
  // Opens the disk, or the guest volume a volume path names, into image_.
  CZuError OpenImage(const std::string& path);
  void FindCurrentChangeId(const std::string& path);
  void LoadPrevious();
  void StartRecord();
  void NoteDigest(uint64_t n, const ExtentDigest& digest);
  void ReadFaultSetting();
  std::string StateDirectory() const;
  CZuError ReadExtent(CAutoMemory<char>& buffer, uint64_t n, ExtentDigest* digest);
  CZuError WriteRecord();

  ProductType_t productType_;
  _KyLogDef log_;
  IVMInfo* vmInfo_ = nullptr;
  std::string vmName_, vmMountPath_;
  MountCtx* ctx_ = nullptr;
  std::string previousId_;

  // Guards the public calls: while false, reads are refused, Close does nothing and the extent
  // count is 0, so values left from an earlier session are not used.
  bool open_ = false;
  std::string path_;  // resolved
  vdisk::Image image_;
  uint64_t extentSize_ = 0;
  uint64_t extentCount_ = 0;
  vdisk::AllocationMap allocated_;
  uint64_t returnCount_ = 0;
  uint64_t failExtent_ = 0;  // fault injection; 0: none

  // Change tracking of this session, under the disk's current change id:
  // entries go to the record's temporary file as extents are read.
  std::string currentId_, diskKey_, recordPath_;
  // Holds a pointer to allocated_ from StartRecord on, so the map must not be rebuilt or cleared
  // before the record is committed.
  vdisk::ChangeRecordWriter record_;
  std::string recordError_;  // why this session's record cannot be written
  // What the previous change id recorded, read from its file on demand.
  Previous previousMode_ = Previous::kNone;
  vdisk::ChangeRecordReader previous_;
  // Limits the message about an unreadable previous record to one per session, since the same
  // fault may come up again for each extent.
  bool previousFaultLogged_ = false;
};

CZuError CArchiveVirtualDiskFile::Impl::ReadExtentSetting(uint64_t* size) {
  std::string text;
  // A setting that is absent gives the default, while one that is present but wrong stops Open
  // instead of falling back to it.
  if (!platform::Settings::GetString(kSection, "nExtentSize", &text)) {
    *size = vdisk::kDefaultExtentSize;
    return CZuError();
  }
  long long value = 0;
  // The sign is tested before the cast, because -1 would otherwise become 2^64 - 1 and reach
  // ValidExtentSize as a huge size.
  if (!platform::Settings::GetNumber(kSection, "nExtentSize", &value) || value < 0 ||
      !vdisk::ValidExtentSize(static_cast<uint64_t>(value))) {
    return RequestError("setting nExtentSize of section VirtualDisk is [" + text + "]: it must be " +
                        vdisk::kExtentSizeRule);
  }
  *size = static_cast<uint64_t>(value);
  return CZuError();
}

CZuError CArchiveVirtualDiskFile::Impl::ReadUsedBlocksSetting(bool* usedBlocksOnly) {
  *usedBlocksOnly = false;
  std::string text;
  if (!platform::Settings::GetString(kSection, "bUsedBlocksOnly", &text)) return CZuError();
  long long number = 0;
  // A boolean word is tried first, then a number, where anything but 0 means true. Text that is
  // neither is an error, so a typing mistake does not silently change what is copied.
  if (platform::ParseBool(text, usedBlocksOnly)) return CZuError();
  if (platform::Settings::GetNumber(kSection, "bUsedBlocksOnly", &number)) {
    *usedBlocksOnly = number != 0;
    return CZuError();
  }
  return RequestError("setting bUsedBlocksOnly of section VirtualDisk is [" + text + "]: it must be true or false");
}

// A volume comes as the service names it ("\\?\Volume{GUID}", asked of
// the service) or as its mount path "<disk>#p<N>"; either is read as the
// partition's byte range of its disk, inside the VM's folder like a disk.
CZuError CArchiveVirtualDiskFile::Impl::OpenImage(const std::string& path) {
  std::string error;
  std::string volumeName;
  // Tests the path as the caller gave it, not path_: such a name does not start with '/', so
  // Resolve has already put the VM's folder in front of it there. The mount path found here
  // replaces that value.
  if (volumes::IsVolumeGuidPath(path)) {
    std::string mountPath;
    if (!volumes::ResolveVolumeGuidPath(vmInfo_, ctx_, path, &mountPath, &volumeName, &error)) {
      return DiskError("cannot open volume [" + path + "]: " + error);
    }
    if (!volumes::IsVolumeImagePath(mountPath)) {
      return DiskError("cannot open volume [" + path + "] (" + volumeName +
                       "): it is a folder of files on this "
                       "machine ([" +
                       mountPath + "]), not a partition of a disk, so it has no blocks to copy");
    }
    // Judged and opened from the one base a disk's own relative name has:
    // the VM's folder, not the process's working folder.
    path_ = Resolve(mountPath);
  }
  if (!volumes::IsVolumeImagePath(path_)) {
    if (!vdisk::OpenImage(vmMountPath_, path_, &image_, &error)) {
      return DiskError("cannot open disk [" + path_ + "]: " + error);
    }
    return CZuError();
  }
  // The setting is read only for volumes, so a wrong value does not stop a whole disk from
  // opening.
  bool usedBlocksOnly = false;
  CZuError e = ReadUsedBlocksSetting(&usedBlocksOnly);
  if (e.IsError()) return e;
  volumes::VolumeImageInfo info;
  if (!volumes::OpenVolumeImage(vmMountPath_, path_, usedBlocksOnly, &image_, &info, &error)) {
    return DiskError("cannot open volume [" + path_ + "]: " + error);
  }
  // A negative index marks a volume that is not a single partition, so the log line leaves out
  // partition number and offset.
  if (info.index < 0) {
    KYlog(&log_, 1,
          "Volume [%s]%s%s%s is a logical volume of the disks of [%s]: file system [%s], free blocks left out [%s]",
          path_.c_str(), volumeName.empty() ? "" : " (", volumeName.c_str(), volumeName.empty() ? "" : ")",
          info.diskPath.c_str(), info.fileSystem.c_str(), info.usedBlocksOnly ? "yes" : "no");
  } else {
    KYlog(&log_, 1,
          "Volume [%s]%s%s%s is partition [%d] of disk [%s] at offset [%llu]: file system [%s], free blocks left out "
          "[%s]%s",
          path_.c_str(), volumeName.empty() ? "" : " (", volumeName.c_str(), volumeName.empty() ? "" : ")", info.index,
          info.diskPath.c_str(), static_cast<unsigned long long>(info.start), info.fileSystem.c_str(),
          info.usedBlocksOnly ? "yes" : "no",
          info.usedBlocksOnly ? (", bytes in used blocks [" + std::to_string(info.usedBytes) + "]").c_str() : "");
  }
  if (!info.notice.empty()) KYlog(&log_, 1, "Setting bUsedBlocksOnly: %s", info.notice.c_str());
  return CZuError();
}

void CArchiveVirtualDiskFile::Impl::ReadFaultSetting() {
  failExtent_ = 0;
  std::string value;
  if (!platform::Settings::GetString(kSection, "sFailReadAtExtent", &value)) return;
  // Splits at the last colon, so the file name may itself contain colons: "a:b.vmdk:12" means
  // extent 12 of "a:b.vmdk". A missing colon, a number of 0 or text after the digits makes the
  // setting ignored, not an error.
  const size_t colon = value.rfind(':');
  char* end = nullptr;
  const unsigned long long n = colon == std::string::npos ? 0 : std::strtoull(value.c_str() + colon + 1, &end, 10);
  if (n == 0 || !end || *end != '\0') {
    KYlog(&log_, 1, "Setting sFailReadAtExtent [%s] is not <disk file name>:<extent>; ignored", value.c_str());
    return;
  }
  const std::string name = value.substr(0, colon);
  // The name may be that of the opened path or of any file the image consists of, so a fault can
  // be aimed at a disk through one of its data files. Other disks of the same job are not
  // affected.
  bool mine = name == BaseName(path_);
  for (const std::string& f : image_.files) mine = mine || name == BaseName(f);
  if (!mine) return;
  failExtent_ = n;
  KYlog(&log_, 1, "Fault injection: reading extent [%llu] of disk [%s] will fail", n, path_.c_str());
}

std::string CArchiveVirtualDiskFile::Impl::StateDirectory() const {
  // The folder set for change tracking comes first, else "changeids" below the job results folder:
  // "/srv/results" gives "/srv/results/changeids". An empty return means neither is set, and
  // callers then work without records.
  std::string dir;
  if (platform::Settings::GetString("ChangeTracking", "sStateDir", &dir) && !dir.empty()) {
    return platform::Settings::ResolvePath(dir);
  }
  std::string results = platform::Settings::GetString("Platform", "sJobResultsDir", "");
  if (results.empty()) return "";
  results = platform::Settings::ResolvePath(results);
  return results + (results.back() == '/' ? "" : "/") + "changeids";
}

void CArchiveVirtualDiskFile::Impl::FindCurrentChangeId(const std::string& path) {
  // An empty recordPath_ is the sign that this session records nothing; StartRecord and Close both
  // test it. Clearing it first makes every early return below end in that state.
  currentId_.clear();
  recordPath_.clear();
  if (!ctx_) return;
  for (const VMInfoStructs::SDisk& disk : ctx_->vmInfo.vDisks) {
    // The VM's list may name the disk just as the caller did or in another form that resolves to
    // the same file, so both are compared. The first match decides, even when its change id is
    // empty.
    if (!disk.sPath.empty() && (disk.sPath == path || Resolve(disk.sPath) == path_)) {
      currentId_ = disk.sChangeId;
      break;
    }
  }
  if (currentId_.empty()) {
    KYlog(&log_, 2, "No change id for disk [%s]: changes are not recorded", path_.c_str());
    return;
  }
  // The id becomes part of a file name, so it is checked before the path is built. An id that
  // fails is dropped and the copy goes on without a record.
  if (!vdisk::IsUsableChangeId(currentId_)) {
    KYlog(&log_, 1, "Change id [%s] of disk [%s] cannot name a record file: changes are not recorded",
          currentId_.c_str(), path_.c_str());
    currentId_.clear();
    return;
  }
  const std::string dir = StateDirectory();
  if (dir.empty()) {
    KYlog(&log_, 1, "No change tracking folder configured: changes of disk [%s] are not recorded", path_.c_str());
    currentId_.clear();
    return;
  }
  recordPath_ = dir + "/" + currentId_ + ".cbt";
}

void CArchiveVirtualDiskFile::Impl::StartRecord() {
  recordError_.clear();
  if (recordPath_.empty()) return;
  const size_t slash = recordPath_.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirectories(recordPath_.substr(0, slash));
  vdisk::ChangeRecordHeader header;
  header.extentSize = extentSize_;
  header.diskSize = image_.size;
  header.diskKey = diskKey_;
  header.extentCount = extentCount_;
  // A failure here does not fail Open. The reason stays in recordError_, which makes WriteRecord
  // skip the commit and Close return the error after the data has been copied.
  if (!record_.Begin(recordPath_, header, &allocated_, &recordError_)) {
    KYlog(&log_, 1, "Failed to record change id [%s] of disk [%s]: %s", currentId_.c_str(), path_.c_str(),
          recordError_.c_str());
  }
}

// A failed write loses this session's record, not the copy: Close reports it.
void CArchiveVirtualDiskFile::Impl::NoteDigest(uint64_t n, const ExtentDigest& digest) {
  if (!record_.is_open() || record_.Put(n, digest, &recordError_)) return;
  KYlog(&log_, 1, "Failed to record change id [%s] of disk [%s]: %s", currentId_.c_str(), path_.c_str(),
        recordError_.c_str());
  // Closes the writer, so later extents find is_open() false and are neither tracked nor logged as
  // failing again.
  record_.Abandon();
}

vdisk::ChangeEntry CArchiveVirtualDiskFile::Impl::PreviousEntry(uint64_t n) {
  ChangeEntry entry;
  std::string why;
  if (previous_.Get(n, &entry, &why)) return entry;
  if (!previousFaultLogged_) {
    KYlog(&log_, 1, "Change id [%s] of disk [%s] can no longer be read (%s): such extents count as changed",
          previousId_.c_str(), path_.c_str(), why.c_str());
    previousFaultLogged_ = true;
  }
  // The default entry has state kUnknown, which never passes the kDigest test in GetNextBlock, so
  // the extent is sent in full.
  return ChangeEntry();
}

uint64_t CArchiveVirtualDiskFile::Impl::NextReturnable(uint64_t n) {
  if (n == 0 || n > extentCount_) return 0;
  // Every extent counts here, so neither the map nor the record needs a look.
  if (previousMode_ == Previous::kAllChanged) return n;
  const uint64_t now = allocated_.NextFrom(n);
  if (previousMode_ == Previous::kNone) return now;
  uint64_t then = 0;
  std::string why;
  if (!previous_.NextRecorded(n, &then, &why)) {
    if (!previousFaultLogged_) {
      KYlog(&log_, 1, "Change id [%s] of disk [%s] can no longer be read (%s): such extents count as changed",
            previousId_.c_str(), path_.c_str(), why.c_str());
      previousFaultLogged_ = true;
    }
    // With the record unreadable from here, n itself is returned. If the fault lasts, the pass
    // goes on one extent at a time, which may send too much but leaves out nothing.
    return n;
  }
  // NextRecorded treats extents past the record's end as unknown. With 100 extents now and in the
  // record, the answer 101 only means "no more" and is dropped; if the disk has grown to 120, 101
  // is a real extent and is returned.
  if (then > extentCount_) then = 0;
  // At least one of the two is 0, so the OR yields the other one, or 0 when both are: now 0 and
  // then 7 give 7.
  if (now == 0 || then == 0) return now | then;
  return now < then ? now : then;
}

// Walks only what holds data now or did then, never every extent.
uint64_t CArchiveVirtualDiskFile::Impl::CountReturnable() {
  if (previousMode_ == Previous::kAllChanged) return extentCount_;
  // Starts from the extents with data now and adds those that only the record names. Data in 1, 2
  // and 5 now and in 2, 3 and 9 then gives 3, plus one each for 3 and 9, so 5.
  uint64_t count = allocated_.count();
  if (previousMode_ == Previous::kNone) return count;
  for (uint64_t n = NextReturnable(1); n != 0; n = n < extentCount_ ? NextReturnable(n + 1) : 0) {
    if (!allocated_.Has(n)) ++count;
  }
  return count;
}

void CArchiveVirtualDiskFile::Impl::LoadPrevious() {
  previous_.Close();
  previousFaultLogged_ = false;
  previousMode_ = Previous::kNone;
  if (previousId_.empty()) return;
  // Set before any check, so each early return below leaves the mode that sends everything. Only a
  // record that passes all checks changes it to kKnown.
  previousMode_ = Previous::kAllChanged;
  const std::string dir = StateDirectory();
  if (!vdisk::IsUsableChangeId(previousId_) || dir.empty()) {
    KYlog(&log_, 1, "Change id [%s] is unknown for disk [%s]: every extent counts as changed", previousId_.c_str(),
          path_.c_str());
    return;
  }
  const std::string file = dir + "/" + previousId_ + ".cbt";
  std::string why;
  vdisk::ReadResult result = previous_.Open(file, &why);
  // Extent numbers only compare when both sides cut the disk alike: extent 3 starts at byte 8 with
  // extents of 4, but at 16 with extents of 8. The disk size is not compared, so a disk that was
  // resized can still use its record.
  if (result == vdisk::ReadResult::kOk && previous_.header().extentSize != extentSize_) {
    why = "[" + file + "] was recorded with extents of " + std::to_string(previous_.header().extentSize) +
          " bytes, not " + std::to_string(extentSize_);
    result = vdisk::ReadResult::kUnusable;
  } else if (result == vdisk::ReadResult::kOk && previous_.header().diskKey != diskKey_) {
    why = "[" + file + "] records disk [" + previous_.header().diskKey + "]";
    result = vdisk::ReadResult::kUnusable;
  }
  if (result == vdisk::ReadResult::kMissing) {
    KYlog(&log_, 1, "Change id [%s] is unknown for disk [%s]: every extent counts as changed", previousId_.c_str(),
          path_.c_str());
  } else if (result == vdisk::ReadResult::kUnusable) {
    KYlog(&log_, 1, "Change id [%s] cannot be used for disk [%s] (%s): every extent counts as changed",
          previousId_.c_str(), path_.c_str(), why.c_str());
  } else {
    previousMode_ = Previous::kKnown;
  }
  if (previousMode_ != Previous::kKnown) previous_.Close();
}

CZuError CArchiveVirtualDiskFile::Impl::Open(const std::string& path, DiskType_t diskType) {
  // Refused before any member changes, so the disk already open stays usable.
  if (open_) return RequestError("disk [" + path_ + "] is already open; close it before opening [" + path + "]");
  uint64_t extentSize = 0;
  CZuError e = ReadExtentSetting(&extentSize);
  if (e.IsError()) return e;
  if (path.empty()) return RequestError("no disk path to open");
  path_ = Resolve(path);

  // Every file of the disk must lie in the VM's folder (or, without a
  // mount, the disk's own folder).
  e = OpenImage(path);
  if (e.IsError()) return e;
  std::string error;
  extentSize_ = extentSize;
  extentCount_ = vdisk::ExtentCount(image_.size, extentSize_);
  if (!vdisk::BuildAllocationMap(&image_, extentSize_, &allocated_, &error)) {
    // open_ is still false here and Close would return at once, so the image has to be released on
    // the spot.
    image_ = vdisk::Image();
    return DiskError("cannot map disk [" + path_ + "]: " + error);
  }
  // A record is about one disk of the VM: its path below the VM's mount, which
  // stays the same from one mount to the next, else its file name. A delta
  // disk is named by the base of its chain, which stays the same when the VM
  // takes a new snapshot, so an incremental on top of a new delta uses the
  // record of the copy made before it.
  const std::string prefix = vmMountPath_ + (!vmMountPath_.empty() && vmMountPath_.back() != '/' ? "/" : "");
  const std::string& base = image_.Base().files.front();
  // With mount "/mnt/vm", the base "/mnt/vm/disks/a.vmdk" gives the key "disks/a.vmdk", and a base
  // outside the mount gives just "a.vmdk". The slash at the end of the prefix keeps
  // "/mnt/vm2/a.vmdk" from matching.
  diskKey_ = !vmMountPath_.empty() && base.compare(0, prefix.size(), prefix) == 0 ? base.substr(prefix.size())
                                                                                  : BaseName(base);
  // Cut to the length a record can store, so that LoadPrevious later compares equal keys for the
  // same disk.
  if (diskKey_.size() > vdisk::kMaxDiskKeyBytes) diskKey_.resize(vdisk::kMaxDiskKeyBytes);
  // Set before the steps below so that, if one of them throws, the Close made by the public Open
  // takes effect. Their order matters: StartRecord needs the path from FindCurrentChangeId, and
  // CountReturnable needs the mode from LoadPrevious.
  open_ = true;
  ReadFaultSetting();
  FindCurrentChangeId(path);
  LoadPrevious();
  StartRecord();
  returnCount_ = CountReturnable();
  const uint64_t allocatedCount = allocated_.count();
  KYlog(&log_, 1,
        "Opened disk [%s] of VM [%s]: format [%s] size [%llu] extentSize [%llu] extents [%llu] allocated [%llu] "
        "to send [%llu] productType [%d] diskType [%d] changeId [%s] previousChangeId [%s]",
        path_.c_str(), vmName_.c_str(), image_.formatName.c_str(), static_cast<unsigned long long>(image_.size),
        static_cast<unsigned long long>(extentSize_), static_cast<unsigned long long>(extentCount_),
        static_cast<unsigned long long>(allocatedCount), static_cast<unsigned long long>(returnCount_),
        static_cast<int>(productType_), static_cast<int>(diskType), currentId_.c_str(), previousId_.c_str());
  return CZuError();
}

CZuError CArchiveVirtualDiskFile::Impl::WriteRecord() {
  // An error from Begin or Put means the record is incomplete, so the commit is skipped and that
  // first reason is reported.
  std::string error = recordError_;
  uint64_t known = 0;
  if (error.empty()) {
    // Another handle may already have recorded extents of this same state.
    vdisk::ChangeRecordReader earlier;
    std::string ignored;
    // Two sessions under one change id can each read a part of the disk; merging keeps the digests
    // of both. Commit requires the same disk and extent count, hence the checks. An earlier record
    // that is missing or does not match is no error: the new one simply replaces it.
    const bool merge = earlier.Open(recordPath_, &ignored) == vdisk::ReadResult::kOk &&
                       earlier.header().extentSize == extentSize_ && earlier.header().diskKey == diskKey_ &&
                       earlier.header().diskSize == image_.size && earlier.header().extentCount == extentCount_;
    if (!record_.Commit(merge ? &earlier : nullptr, &known, &error)) {
      KYlog(&log_, 1, "Failed to record change id [%s] of disk [%s]: %s", currentId_.c_str(), path_.c_str(),
            error.c_str());
    }
  }
  if (!error.empty()) return CZuError(CZuError::kFile, 0, "cannot record change id [" + currentId_ + "]: " + error);
  KYlog(&log_, 2, "Recorded change id [%s] of disk [%s] in [%s]: [%llu] of [%llu] extents with a digest",
        currentId_.c_str(), path_.c_str(), recordPath_.c_str(), static_cast<unsigned long long>(known),
        static_cast<unsigned long long>(extentCount_));
  return CZuError();
}

CZuError CArchiveVirtualDiskFile::Impl::Close() {
  // Closing twice succeeds, which lets the destructor call Close after the caller has done so.
  if (!open_) return CZuError();
  CZuError result;
  // The record is written first, while the image size, the allocation map and the change id it
  // needs are still there. A failure is kept in result and the rest is released all the same.
  if (!recordPath_.empty()) result = WriteRecord();
  open_ = false;
  image_ = vdisk::Image();
  allocated_.Clear();
  record_.Abandon();
  recordError_.clear();
  previous_.Close();
  recordPath_.clear();
  currentId_.clear();
  returnCount_ = 0;
  return result;
}

CZuError CArchiveVirtualDiskFile::Impl::GetFirstBlock(CAutoMemory<char>& buffer, unsigned long size, Context_t& ctx) {
  if (!open_) return RequestError("no disk is open");
  // A disk smaller than the request gives a shorter block, and an empty disk gives a block of 0
  // bytes without a read. ctx.nExtent is not touched, so this call does not move a pass.
  const size_t n = static_cast<size_t>(size < image_.size ? size : image_.size);
  buffer.Allocate(n);
  if (buffer.capacity() < n) return RequestError("cannot allocate " + std::to_string(n) + " bytes");
  std::string error;
  if (n != 0 && !image_.Read(0, buffer.data(), n, &error)) {
    return ReadError("cannot read the first block of disk [" + path_ + "]: " + error);
  }
  buffer.SetSize(n);
  ctx.nExtentSize = extentSize_;
  return CZuError();
}

// Reads extent `n` whole into the buffer, with zeros where it has no data.
CZuError CArchiveVirtualDiskFile::Impl::ReadExtent(CAutoMemory<char>& buffer, uint64_t n, ExtentDigest* digest) {
  const uint64_t start = (n - 1) * extentSize_;
  const size_t length = static_cast<size_t>(ExtentLength(n));
  buffer.Allocate(static_cast<size_t>(extentSize_));
  // Too little capacity after Allocate is how a failed allocation shows. The size is set only
  // after a successful read, further down.
  if (buffer.capacity() < length) return RequestError("cannot allocate " + std::to_string(extentSize_) + " bytes");
  if (n == failExtent_) {
    return ReadError("read error in [" + path_ + "] at offset " + std::to_string(start) + " (extent " +
                     std::to_string(n) + "): " + std::strerror(EIO) + " (injected by setting sFailReadAtExtent)");
  }
  std::string error;
  if (!image_.Read(start, buffer.data(), length, &error)) {
    return ReadError("cannot read extent " + std::to_string(n) + " of disk [" + path_ + "] at offset " +
                     std::to_string(start) + ": " + error);
  }
  buffer.SetSize(length);
  // The record has entries only for extents with data, so a hole read through ReadBlock must not
  // reach Put.
  const bool track = record_.is_open() && allocated_.Has(n);
  // Hashing is skipped when nobody needs the result, and *digest is then left as it was.
  // GetNextBlock looks at it only in the kKnown mode, where it is always computed.
  if (track || previousMode_ == Previous::kKnown) {
    *digest = vdisk::DigestOf(buffer.data(), length);
    if (track) NoteDigest(n, *digest);
  }
  return CZuError();
}

CZuError CArchiveVirtualDiskFile::Impl::GetNextBlock(CAutoMemory<char>& buffer, unsigned long long& number,
                                                     Context_t& ctx) {
  if (!open_) return RequestError("no disk is open");
  // ctx.nExtent is the last extent delivered, 0 at the start. With data in 1, 2 and 5 and no
  // previous id, a value of 2 leads to 5. Comparing before adding 1 keeps a very large value from
  // wrapping to 0.
  const uint64_t n = ctx.nExtent >= extentCount_ ? 0 : NextReturnable(ctx.nExtent + 1);
  if (n == 0) {
    return CZuError(CZuError::kVirtualServer, kErrorEndOfDisk, "end of disk [" + path_ + "]");
  }
  if (allocated_.Has(n)) {
    ExtentDigest digest;
    CZuError e = ReadExtent(buffer, n, &digest);
    if (e.IsError()) return e;
    if (previousMode_ == Previous::kKnown) {
      // Equal digests alone are not enough: an entry of unknown state carries a zero digest that
      // says nothing about content, so the state must be kDigest too. An unchanged extent is still
      // delivered under its number, with size 0, so the count from Open holds.
      const ChangeEntry then = PreviousEntry(n);
      if (then.state == vdisk::kDigest && then.digest == digest) buffer.SetSize(0);  // unchanged since then
    }
  } else {
    // No data now, data (or unknown) then: zeros, so the copy becomes a hole.
    const size_t length = static_cast<size_t>(ExtentLength(n));
    buffer.Allocate(static_cast<size_t>(extentSize_));
    if (buffer.capacity() < length) return RequestError("cannot allocate " + std::to_string(extentSize_) + " bytes");
    std::memset(buffer.data(), 0, length);
    buffer.SetSize(length);
  }
  // The position moves only on success. After a failed read, the same context leads to the same
  // extent again, unless the caller raises ctx.nExtent to pass over it.
  number = n;
  ctx.nExtent = n;
  return CZuError();
}

CZuError CArchiveVirtualDiskFile::Impl::ReadBlock(CAutoMemory<char>& buffer, unsigned long long number,
                                                  Context_t& ctx) {
  if (!open_) return RequestError("no disk is open");
  // Rejects 0 as well, because the offset is computed from number - 1.
  if (number == 0 || number > extentCount_) {
    return RequestError("extent " + std::to_string(number) + " is outside disk [" + path_ + "] (extents 1 to " +
                        std::to_string(extentCount_) + ")");
  }
  ExtentDigest digest;
  // Always delivers the full content, zeros for a hole and no empty buffer for unchanged data. The
  // digest is not used here, but ReadExtent still adds it to the record when the extent holds
  // data.
  CZuError e = ReadExtent(buffer, number, &digest);
  if (e.IsError()) return e;
  // Moves the position too, so a GetNextBlock with the same context goes on after this extent.
  ctx.nExtent = number;
  return CZuError();
}

// Nothing may leave the block reader as an exception (out of memory on a
// hostile image included): each call becomes an error the caller reports.
template <typename Body>
CZuError CArchiveVirtualDiskFile::Guarded(const char* operation, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return CZuError(CZuError::kVirtualServer, kErrorInvalidDisk,
                    std::string(operation) + " failed: unexpected error: " + e.what());
  } catch (...) {
    return CZuError(CZuError::kVirtualServer, kErrorInvalidDisk, std::string(operation) + " failed: unexpected error");
  }
}

CArchiveVirtualDiskFile::CArchiveVirtualDiskFile(ProductType_t productType) : impl_(new Impl(productType)) {}

// Also commits the record when the caller never closed the disk, but the result is lost; call
// Close explicitly to learn whether the record was written.
CArchiveVirtualDiskFile::~CArchiveVirtualDiskFile() { Close(); }

void CArchiveVirtualDiskFile::SetVMInfo(IVMInfo* vmInfo, char const* vmName, char const* vmMountPath, MountCtx* ctx,
                                        void*) {
  // There is no return value to carry an error, so an exception from copying the strings ends
  // here.
  try {
    impl_->SetVMInfo(vmInfo, vmName, vmMountPath, ctx);
  } catch (...) {
  }
}

void CArchiveVirtualDiskFile::SetChangeId(std::string const& previousChangeId) {
  try {
    impl_->SetChangeId(previousChangeId);
  } catch (...) {
  }
}

CZuError CArchiveVirtualDiskFile::Open(std::string const& path, DiskType_t diskType) {
  // Stays true only when an exception cut Impl::Open short. An error that is returned normally
  // clears it, so a refused second Open does not close the disk that is in use.
  bool threw = true;
  CZuError e = Guarded("Open", [&] {
    CZuError result = impl_->Open(path, diskType);
    threw = false;
    return result;
  });
  if (threw) Close();  // leaves nothing half open
  return e;
}

CZuError CArchiveVirtualDiskFile::Close() {
  return Guarded("Close", [&] { return impl_->Close(); });
}

CZuError CArchiveVirtualDiskFile::GetFirstBlock(CAutoMemory<char>& buffer, unsigned long size, Context_t& ctx) {
  return Guarded("GetFirstBlock", [&] { return impl_->GetFirstBlock(buffer, size, ctx); });
}

// Despite the name, with a previous change id this also counts extents without data now that a
// pass still returns as zeros.
unsigned long long CArchiveVirtualDiskFile::GetAllocatedExtentCount() { return impl_->AllocatedExtentCount(); }

CZuError CArchiveVirtualDiskFile::GetNextBlock(CAutoMemory<char>& buffer, unsigned long long& number,
                                               std::vector<bool>& bits, Context_t& ctx) {
  // No per-block bits are produced; clearing keeps the caller from reading those of an earlier
  // call.
  bits.clear();
  return Guarded("GetNextBlock", [&] { return impl_->GetNextBlock(buffer, number, ctx); });
}

CZuError CArchiveVirtualDiskFile::ReadBlock(CAutoMemory<char>& buffer, unsigned long long number,
                                            std::vector<bool>& bits, Context_t& ctx) {
  bits.clear();
  return Guarded("ReadBlock", [&] { return impl_->ReadBlock(buffer, number, ctx); });
}

bool CArchiveVirtualDiskFile::IsErrorEOF(CZuError const& error) {
  // Both parts are compared, as the end of the disk is reported through the same family as real
  // disk and request errors.
  return error.Family() == CZuError::kVirtualServer && error.Code() == kErrorEndOfDisk;
}
