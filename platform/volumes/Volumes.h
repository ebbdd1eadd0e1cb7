// The guest volumes of one virtual disk, and the file system of a volume
// named by its mount path. This is what the VM information service and the
// file-level walk call; see docs/volumes.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/volumes/ByteSource.h"
#include "platform/volumes/FileSystem.h"
#include "platform/volumes/FileSystemProbe.h"
#include "platform/volumes/PartitionTable.h"

namespace volumes {

struct Volume {
  Partition partition;  // index 0 and the whole disk when there is no table
  FileSystemInfo fileSystem;
};

struct DiskVolumes {
  PartitionTable table;
  // Every partition, in index order, with what its start holds (kind
  // kUnknown for a partition whose file system is not known or not there).
  std::vector<Volume> volumes;
  // The table's notices and the file systems' (to be logged by the caller).
  std::vector<std::string> notices;
};

// Finds the partitions of `disk` (not owned) and probes each; a disk with
// no table, or with a table that holds no partition, is one volume
// (partition 0) when a known file system starts at its offset 0.
// False with `error` when the table is damaged or the disk unreadable; the
// disk then has no volumes (`found->notices` may still say what was tried).
[[nodiscard]] bool FindVolumes(ByteSource* disk, DiskVolumes* found, std::string* error);

// Whether the platform can read the files of a file system of this kind
// (ext2, ext3, ext4 and NTFS).
bool CanReadFiles(FsKind kind);

// Whether the files of `volume` (one of `disk`'s, from FindVolumes) can be
// read: its kind is one the platform reads and its file system opens. When
// the kind is readable but the file system does not open (a damaged boot
// sector, superblock or MFT), false with `why` saying so; "" otherwise.
[[nodiscard]] bool CanReadFiles(ByteSource* disk, const Volume& volume, std::string* why);

// Opens the file system of kind `kind` at the start of `volume` (not
// owned; it must outlive the result) with the implementation for that kind.
std::unique_ptr<FileSystem> OpenFileSystem(ByteSource* volume, FsKind kind, std::string* error, long long jobId = 0);

// The file system at a volume's mount path: a host folder,
// "<disk path>#p<N>" (VolumePath.h), which opens the disk through the
// platform's block reader and reads partition N's file system in place, or
// "<vmx path>#lv/<vg>/<lv>", an LVM2 logical volume on the VM's disks
// (LogicalVolumes.h). The
// object owns whatever it opened. Null with `error` when the path is
// neither, the partition is not there, or its file system cannot be read.
std::unique_ptr<FileSystem> OpenVolume(const std::string& mountPath, std::string* error, long long jobId = 0);

}  // namespace volumes
