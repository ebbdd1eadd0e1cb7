/*
 * Turns a disk into a list of probed volumes, and a mount path into an open file system.
 * FindVolumes reads the partition table and has Probe look at the start of the partitions;
 * OpenVolume runs the same search to learn a partition's range and kind, then OpenFileSystem picks
 * the implementation. A partition's file system reads through a range, and the range through the
 * disk, so all three must live equally long; PartitionFileSystem sees to that for what OpenVolume
 * returns.
 */
#include "platform/volumes/Volumes.h"

#include "platform/volumes/Ext2FileSystem.h"
#include "platform/volumes/HostFileSystem.h"
#include "platform/volumes/ImageByteSource.h"
#include "platform/volumes/LogicalVolumes.h"
#include "platform/volumes/NtfsFileSystem.h"
#include "platform/volumes/VolumePath.h"

namespace volumes {

namespace {

// A partition's file system together with the disk and the byte range it
// reads through, released in the reverse order.
class PartitionFileSystem : public FileSystem {
 public:
  PartitionFileSystem(std::unique_ptr<ByteSource> disk, std::unique_ptr<RangeByteSource> range,
                      std::unique_ptr<FileSystem> fs)
      : disk_(std::move(disk)), range_(std::move(range)), fs_(std::move(fs)) {}
  std::string Describe() const override { return fs_->Describe(); }
  bool Stat(const std::string& path, FileAttributes* attributes, std::string* error) override {
    return fs_->Stat(path, attributes, error);
  }
  bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) override {
    return fs_->ListDirectory(path, entries, error);
  }
  bool ListDirectoryPassingOver(const std::string& path, std::vector<DirectoryEntry>* entries,
                                std::vector<PassedOverEntry>* passedOver, std::string* error) override {
    return fs_->ListDirectoryPassingOver(path, entries, passedOver, error);
  }
  std::unique_ptr<FileReader> OpenFile(const std::string& path, std::string* error) override {
    return fs_->OpenFile(path, error);
  }
  bool ReadLink(const std::string& path, std::string* target, std::string* error) override {
    return fs_->ReadLink(path, target, error);
  }

 private:
  // These must stay in this order: fs_ reads through range_, and range_ through disk_, so the
  // users have to be destroyed before what they use.
  std::unique_ptr<ByteSource> disk_;
  std::unique_ptr<RangeByteSource> range_;
  std::unique_ptr<FileSystem> fs_;
};

// A probe that fails does not fail the disk: its error becomes a notice and the partition is still
// listed, with a default FileSystemInfo, so its index can be found later.
void Probe(ByteSource* disk, const Partition& partition, DiskVolumes* found) {
  RangeByteSource range(disk, partition.start, partition.length, MakeVolumePath(disk->Name(), partition.index));
  Volume volume;
  volume.partition = partition;
  std::string error;
  if (!ProbeFileSystem(&range, &volume.fileSystem, &error)) {
    found->notices.push_back(error);
    // Drops whatever the failed probe may have filled in.
    volume.fileSystem = FileSystemInfo();
  }
  for (const std::string& n : volume.fileSystem.notices) found->notices.push_back(n);
  found->volumes.push_back(volume);
}

}  // namespace

bool CanReadFiles(FsKind kind) { return IsExtKind(kind) || kind == FsKind::kNtfs; }

std::unique_ptr<FileSystem> OpenFileSystem(ByteSource* volume, FsKind kind, std::string* error, long long jobId) {
  if (IsExtKind(kind)) return Ext2FileSystem::Open(volume, error, jobId);
  if (kind == FsKind::kXfs) {
    *error = volume->Name() + ": XFS is not readable here";
    return nullptr;
  }
  if (kind == FsKind::kNtfs) return NtfsFileSystem::Open(volume, error, jobId);
  *error = volume->Name() + ": its file system (" + std::string(FsKindName(kind)) + ") cannot be read by this platform";
  return nullptr;
}

// Goes further than the check by kind: it opens the file system as a trial. A kind that is not
// readable gives false with `why` empty, except XFS, which is named.
bool CanReadFiles(ByteSource* disk, const Volume& volume, std::string* why) {
  why->clear();
  // Said, so that a guest's XFS volume is not silently absent.
  if (volume.fileSystem.kind == FsKind::kXfs) *why = "XFS is not readable here";
  if (!CanReadFiles(volume.fileSystem.kind)) return false;
  RangeByteSource range(disk, volume.partition.start, volume.partition.length,
                        MakeVolumePath(disk->Name(), volume.partition.index));
  std::string error;
  // The opened file system is a temporary that is gone once the condition is evaluated, before
  // `range` is.
  if (OpenFileSystem(&range, volume.fileSystem.kind, &error)) return true;
  *why = error;
  return false;
}

bool FindVolumes(ByteSource* disk, DiskVolumes* found, std::string* error) {
  *found = DiskVolumes();
  const bool ok = ReadPartitionTable(disk, &found->table, error);
  // Copied before the result is checked, so the caller can log what was tried even when the table
  // is damaged.
  found->notices = found->table.notices;
  if (!ok) return false;
  // A boot sector whose table lists nothing (a boot loader in sector 0 in
  // front of a file system made on the whole disk) hides no partition: the
  // disk is read as having no table.
  const bool emptyTable = found->table.kind != TableKind::kNone && found->table.partitions.empty();
  if (emptyTable) {
    found->notices.push_back(disk->Name() + ": the partition table holds no partition; looking for a file system at " +
                             "offset 0");
  }
  // The whole disk stands in as partition 0, with start left at 0 and the disk's size as length.
  if (found->table.kind == TableKind::kNone || emptyTable) {
    Partition whole;
    whole.index = 0;
    whole.length = disk->Size();
    Probe(disk, whole, found);
    // Probe has just added one volume, so back() is valid. An unknown kind empties the list but
    // still counts as success: a blank disk is not an error.
    if (found->volumes.back().fileSystem.kind == FsKind::kUnknown) found->volumes.clear();
    return true;
  }
  for (const Partition& p : found->table.partitions) Probe(disk, p, found);
  return true;
}

std::unique_ptr<FileSystem> OpenVolume(const std::string& mountPath, std::string* error, long long jobId) {
  VolumePathParts parts;
  // A path that is not in volume form is taken as a host folder.
  if (!SplitVolumePath(mountPath, &parts)) return HostFileSystem::Open(mountPath, error);
  if (!parts.inner.empty()) {
    *error = mountPath + ": names a path inside a volume, not a volume";
    return nullptr;
  }
  if (!parts.logicalVolume.empty()) return OpenLvVolume(mountPath, error, jobId);
  std::unique_ptr<ByteSource> disk = ImageByteSource::Open("", parts.diskPath, error);
  if (!disk) return nullptr;
  DiskVolumes found;
  if (!FindVolumes(disk.get(), &found, error)) return nullptr;
  for (const Volume& v : found.volumes) {
    // Indexes can have gaps, so the partition is searched for by number.
    if (v.partition.index != parts.index) continue;
    std::unique_ptr<RangeByteSource> range(
        new RangeByteSource(disk.get(), v.partition.start, v.partition.length, mountPath));
    std::unique_ptr<FileSystem> fs = OpenFileSystem(range.get(), v.fileSystem.kind, error, jobId);
    if (!fs) return nullptr;
    // Moving the unique_ptrs leaves the objects at their addresses, so the plain pointers that
    // range and fs were given stay valid. On the earlier returns the locals go in reverse order,
    // range before disk.
    return std::make_unique<PartitionFileSystem>(std::move(disk), std::move(range), std::move(fs));
  }
  *error = mountPath + ": the disk has no partition " + std::to_string(parts.index);
  return nullptr;
}

}  // namespace volumes
