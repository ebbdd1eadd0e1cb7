// Which bytes of an ext2, ext3 or ext4 volume its block bitmaps mark used,
// read with libext2fs through our own I/O manager (Ext2IoManager.h), so a
// volume's copy can leave its free blocks out.
//
// The bitmaps are held by libext2fs as it loads them (an extent tree for
// runs); a question costs a bitmap search, not a walk of every block.
// Everything outside the file system's blocks (before its first data
// block, past its last block when the partition is longer) counts as used:
// what the file system does not describe is not ours to leave out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/volumes/ByteSource.h"

struct struct_ext2_filsys;

namespace volumes {

class Ext2UsedBlocks {
 public:
  // Opens the file system at the start of `volume` (not owned; it must
  // outlive the object) and loads its block bitmaps. Null with `error` when
  // there is no ext file system, it cannot be opened, its group descriptors
  // are damaged, or its journal holds transactions that were not replayed
  // (then the bitmaps on disk may miss blocks the journal allocates).
  static std::unique_ptr<Ext2UsedBlocks> Open(ByteSource* volume, std::string* error);
  ~Ext2UsedBlocks();
  Ext2UsedBlocks(const Ext2UsedBlocks&) = delete;
  Ext2UsedBlocks& operator=(const Ext2UsedBlocks&) = delete;

  // Whether the byte at `offset` lies in a used block, and for how many
  // bytes from there (1..max) that stays so.
  void Run(uint64_t offset, uint64_t max, uint64_t* length, bool* used) const;

  // Bytes in used blocks (the file system's own count of free blocks taken
  // from its size), for log lines.
  uint64_t usedBytes() const { return usedBytes_; }
  uint64_t blockSize() const { return blockSize_; }

 private:
  Ext2UsedBlocks() = default;
  struct struct_ext2_filsys* fs_ = nullptr;
  uint64_t blockSize_ = 0;
  uint64_t blocks_ = 0;      // blocks of the file system
  uint64_t firstBlock_ = 0;  // the first block the bitmaps describe
  uint64_t usedBytes_ = 0;
};

}  // namespace volumes
