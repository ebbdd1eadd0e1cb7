// The file-system seam over an ext2, ext3 or ext4 file system inside a
// volume, read with libext2fs through our own I/O manager (Ext2IoManager.h):
// the volume's bytes come from a ByteSource, so a partition of a sparse or
// split VMDK is read where it lies, without a block device or root rights.
//
// Opened read-only: nothing is ever written, and a journal that needs
// recovery is not replayed; the file system is read as it is on disk and a
// log line (component "DM_VOLUMES") says so. Extents and block maps, htree
// and linear folders, inline data, fast and slow links, holes and files
// beyond 4 GiB are read as libext2fs maps them; metadata checksums are
// checked, and a block that fails its checksum is an error. File data is
// read a run of adjacent blocks at a time, straight from the byte source,
// after the file's extents (or block map) were mapped once; unmapped and
// unwritten ranges are holes (FileReader::NextData).
//
// Cost: the names of each folder a path goes through are read once and kept
// (bounded, see kMaxCachedNameBytes), so resolving a path costs one look-up
// per component and listing and reading a folder of n entries costs O(n log
// n), not a scan of the folder per entry. A file whose size is beyond what an
// ext file of this block size can address is refused at OpenFile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "interfaces/KYlog.h"
#include "platform/volumes/ByteSource.h"
#include "platform/volumes/FileSystem.h"

struct struct_ext2_filsys;

namespace volumes {

class Ext2FileSystem : public FileSystem {
 public:
  // Opens the file system at the start of `volume` (not owned; it must
  // outlive the object and every reader it opens). Null with `error` saying
  // what is wrong (no ext2/3/4 superblock, unsupported features, damaged
  // group descriptors, the volume unreadable). `jobId` goes into log lines.
  static std::unique_ptr<Ext2FileSystem> Open(ByteSource* volume, std::string* error, long long jobId = 0);
  ~Ext2FileSystem() override;
  Ext2FileSystem(const Ext2FileSystem&) = delete;
  Ext2FileSystem& operator=(const Ext2FileSystem&) = delete;

  std::string Describe() const override { return description_; }
  bool Stat(const std::string& path, FileAttributes* attributes, std::string* error) override;
  bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) override;
  bool ListDirectoryPassingOver(const std::string& path, std::vector<DirectoryEntry>* entries,
                                std::vector<PassedOverEntry>* passedOver, std::string* error) override;
  std::unique_ptr<FileReader> OpenFile(const std::string& path, std::string* error) override;
  bool ReadLink(const std::string& path, std::string* target, std::string* error) override;

  // Whether the journal held transactions that were not replayed.
  bool needsRecovery() const { return needsRecovery_; }

 private:
  Ext2FileSystem() = default;
  struct FolderIndex;
  // The inode `path` names, without following a link anywhere.
  bool Resolve(const std::string& path, uint32_t* inode, std::string* error);
  // The names of the folder `inode` that `key` (its path: "" or "/a/b")
  // names, read once and kept while the cache's bound allows; false with
  // `error` when `inode` is no folder or cannot be read.
  bool FolderOf(const std::string& key, uint32_t inode, std::shared_ptr<const FolderIndex>* index, std::string* error);
  bool List(const std::string& path, std::vector<DirectoryEntry>* entries, std::vector<PassedOverEntry>* passedOver,
            std::string* error);
  bool ReadAttributes(uint32_t inode, FileAttributes* attributes, std::string* error);
  std::string ErrorText(const std::string& what, long code) const;

  struct struct_ext2_filsys* fs_ = nullptr;
  ByteSource* volume_ = nullptr;  // what fs_ reads; file data is read from it directly
  std::string description_;
  bool needsRecovery_ = false;
  _KyLogDef log_{};
  std::unordered_map<std::string, std::shared_ptr<const FolderIndex>> folders_;
  size_t cachedNameBytes_ = 0;

  friend class Ext2FileReader;
};

}  // namespace volumes
