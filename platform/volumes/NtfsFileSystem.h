// The file-system seam over an NTFS file system inside a volume, read with
// libntfs-3g (Debian's ntfs-3g-dev) mounted read-only on a device of ours
// (NtfsDevice.h): the volume's bytes come from a ByteSource, so a partition
// of a sparse or split VMDK is read where it lies, without a block device, a
// mount or root rights. Every call into the library goes through NtfsCall
// (NtfsLibrary.h): one process-wide lock, and the library's messages go to
// this object's log and into its error texts, never to stdout or stderr.
//
// Read-only. Folders and the unnamed data stream of each file are read as
// libntfs-3g reads them: resident and non-resident, sparse (holes read as
// zeros) and LZNT1-compressed, with any cluster size. What the seam has no
// place for is passed over with a log line (component "DM_VOLUMES"): named
// data streams (the file's unnamed stream is still read), reparse points
// (symbolic links, junctions, mount points and the like; listed as "other",
// never followed), encrypted files (their stream is ciphertext), a folder's
// entry that names the folder itself, and names no path can hold. Short
// (8.3) names are not listed: the long name of the same file is. The
// root's metadata files ($MFT, $Bitmap, ...) are not listed. Names are
// matched exactly, as everywhere on the seam. NTFS keeps no Linux modes or
// owners: folders are 0755, files 0644 (0444 with the read-only attribute),
// owner and group 0, one link; times are $STANDARD_INFORMATION's (access,
// modification, MFT-record change as the status change), in 100 ns steps.
#pragma once

#include <memory>
#include <string>

#include "interfaces/KYlog.h"
#include "platform/volumes/ByteSource.h"
#include "platform/volumes/FileSystem.h"
#include "platform/volumes/NtfsDevice.h"

struct _ntfs_volume;
struct _ntfs_inode;

namespace volumes {

class NtfsCall;

class NtfsFileSystem : public FileSystem {
 public:
  // Opens the NTFS file system at the start of `volume` (not owned; it must
  // outlive the object and every reader it opens). Null with `error` saying
  // what is wrong (no NTFS boot sector, a damaged one or a damaged MFT, the
  // volume unreadable). `jobId` goes into log lines.
  static std::unique_ptr<NtfsFileSystem> Open(ByteSource* volume, std::string* error, long long jobId = 0);
  ~NtfsFileSystem() override;
  NtfsFileSystem(const NtfsFileSystem&) = delete;
  NtfsFileSystem& operator=(const NtfsFileSystem&) = delete;

  std::string Describe() const override { return description_; }
  bool Stat(const std::string& path, FileAttributes* attributes, std::string* error) override;
  bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) override;
  std::unique_ptr<FileReader> OpenFile(const std::string& path, std::string* error) override;
  bool ReadLink(const std::string& path, std::string* target, std::string* error) override;

 private:
  friend class NtfsFileReader;
  class Inode;

  NtfsFileSystem() = default;
  // The inode `path` names, without following a reparse point anywhere.
  [[nodiscard]] bool Resolve(NtfsCall& call, const std::string& path, Inode* inode, std::string* error);
  [[nodiscard]] bool ReadAttributes(NtfsCall& call, _ntfs_inode* inode, FileAttributes* attributes, std::string* error);
  // `what` with the library's reason (its messages during `call`, else
  // errno `err`) and, when a read failed, the volume's.
  std::string ErrorText(const NtfsCall& call, const std::string& what, int err) const;
  bool StatLocked(NtfsCall& call, const std::string& path, FileAttributes* attributes, std::string* error);
  bool ListLocked(NtfsCall& call, const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error);
  std::unique_ptr<FileReader> OpenLocked(NtfsCall& call, const std::string& path, std::string* error);

  std::unique_ptr<NtfsDevice> device_;
  _ntfs_volume* volume_ = nullptr;
  std::string description_;
  _KyLogDef log_{};
};

}  // namespace volumes
