// The file-system seam over an NTFS file system inside a volume, read with
// libfsntfs through a libbfio handle of ours (NtfsIoHandle.h): the volume's
// bytes come from a ByteSource, so a partition of a sparse or split VMDK is
// read where it lies, without a block device, a mount or root rights.
//
// Read-only. Folders and the unnamed data stream of each file are read as
// libfsntfs reads them: resident and non-resident, sparse (holes read as
// zeros) and LZNT1-compressed. What the seam has no place for is passed
// over with a log line (component "DM_VOLUMES"): named data streams (the
// file's unnamed stream is still read), reparse points (symbolic links,
// junctions, mount points and the like; listed as "other", never followed)
// and encrypted files (their stream is ciphertext). The root's metadata
// files ($MFT, $Bitmap, ...) are not listed. NTFS keeps no Linux modes or
// owners: folders are 0755, files 0644 (0444 with the read-only attribute),
// owner and group 0, one link; times are $STANDARD_INFORMATION's (access,
// modification, MFT-entry change as the status change), in 100 ns steps.
#pragma once

#include <libfsntfs.h>

#include <memory>
#include <string>

#include "interfaces/KYlog.h"
#include "platform/volumes/ByteSource.h"
#include "platform/volumes/FileSystem.h"
#include "platform/volumes/NtfsIoHandle.h"

namespace volumes {

class NtfsEntry;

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
  NtfsFileSystem() = default;
  // The entry `path` names, without following a reparse point anywhere.
  [[nodiscard]] bool Resolve(const std::string& path, NtfsEntry* entry, std::string* error);
  bool ReadAttributes(NtfsEntry& entry, FileAttributes* attributes, std::string* error);
  // `what` with the library's reason and, when a read failed, the volume's.
  std::string ErrorText(const std::string& what, libfsntfs_error_t** libraryError) const;

  std::unique_ptr<NtfsIoHandle> io_;
  libfsntfs_volume_t* volume_ = nullptr;
  std::string description_;
  _KyLogDef log_{};

  friend class NtfsFileReader;
};

}  // namespace volumes
