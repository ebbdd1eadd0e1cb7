// Which file system starts at the beginning of a volume, with its identity:
// ext2, ext3 and ext4 from the superblock at byte 1024; NTFS from its boot
// sector, the label from the $Volume record of its MFT. Reads a few KiB and
// checks every field it uses against the volume's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/volumes/ByteSource.h"

namespace volumes {

// XFS is recognised (so a volume holding it is named, and why it is not
// read) but not read.
enum class FsKind { kUnknown, kExt2, kExt3, kExt4, kNtfs, kXfs };
const char* FsKindName(FsKind kind);  // "ext2", "ext3", "ext4", "ntfs", "xfs"; "unknown"
inline bool IsExtKind(FsKind kind) { return kind == FsKind::kExt2 || kind == FsKind::kExt3 || kind == FsKind::kExt4; }

struct FileSystemInfo {
  FsKind kind = FsKind::kUnknown;
  // ext2/3/4: the superblock's UUID ("2f5e..-..."); NTFS: the volume serial
  // number as 16 upper-case hex digits. "" when the file system has none.
  std::string uuid;
  std::string label;           // UTF-8; "" when none
  uint64_t size = 0;           // bytes the file system says it spans
  uint32_t blockSize = 0;      // ext block or NTFS cluster size
  bool needsRecovery = false;  // an ext3/4 journal that was not replayed
  // What a reader should know and log: a file system larger than its
  // volume, a superblock that looks like ext but is damaged.
  std::vector<std::string> notices;
};

// Probes the start of `volume` (not owned). True with kind kUnknown when no
// known file system is there; false with `error` only when the volume
// cannot be read.
[[nodiscard]] bool ProbeFileSystem(ByteSource* volume, FileSystemInfo* info, std::string* error);

}  // namespace volumes
