/*
 * Answers which byte ranges of an ext volume are in use, from the file system's block bitmap. Open
 * validates the volume, loads the bitmap and fixes the block limits; Run then turns a byte offset
 * into the length and state of the run starting there. Bytes the bitmap does not describe are
 * reported as used.
 */
#include "platform/volumes/Ext2UsedBlocks.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>

#include "platform/volumes/Ext2IoManager.h"
#include "platform/volumes/FileSystemProbe.h"

namespace volumes {

std::unique_ptr<Ext2UsedBlocks> Ext2UsedBlocks::Open(ByteSource* volume, std::string* error) {
  FileSystemInfo probe;
  if (!ProbeFileSystem(volume, &probe, error)) return nullptr;
  if (!IsExtKind(probe.kind)) {
    *error = volume->Name() + ": no ext2, ext3 or ext4 file system";
    return nullptr;
  }
  const std::string what = std::string(FsKindName(probe.kind)) + " on " + volume->Name();
  std::unique_ptr<Ext2UsedBlocks> self(new Ext2UsedBlocks());
  ext2_filsys fs = nullptr;
  errcode_t rc = OpenReadOnly(volume, &fs);
  if (rc != 0) {
    *error = what + ": cannot open the file system: " + error_message(rc);
    return nullptr;
  }
  self->fs_ = fs;
  // Ext2FileSystem logs this state and carries on, but here it is refused, since a block in use
  // could be reported as free.
  if (ext2fs_has_feature_journal_needs_recovery(fs->super)) {
    *error = what + ": the journal holds transactions that were not replayed, so the block bitmaps may miss blocks";
    return nullptr;
  }
  // The descriptors say where the bitmaps lie, so they are checked before the bitmaps are read.
  rc = ext2fs_check_desc(fs);
  if (rc == 0) rc = ext2fs_read_block_bitmap(fs);
  if (rc != 0) {
    const std::string detail = LastReadError(fs->io);
    *error =
        what + ": cannot read the block bitmaps: " + error_message(rc) + (detail.empty() ? "" : " (" + detail + ")");
    return nullptr;
  }
  self->blockSize_ = fs->blocksize;
  // A file system that claims more blocks than its volume holds is asked
  // only about the blocks that are there.
  const uint64_t volumeBlocks = volume->Size() / self->blockSize_;
  self->blocks_ = std::min<uint64_t>(ext2fs_blocks_count(fs->super), volumeBlocks);
  self->firstBlock_ = fs->super->s_first_data_block;
  // The free count is the superblock's claim and is capped to keep the subtraction from wrapping:
  // 1200 free of 1000 blocks gives 0 used bytes. usedBytes_ rests on that counter, not on the
  // bitmap Run reads.
  const uint64_t freeBlocks = std::min<uint64_t>(ext2fs_free_blocks_count(fs->super), self->blocks_);
  self->usedBytes_ = (self->blocks_ - freeBlocks) * self->blockSize_;
  return self;
}

Ext2UsedBlocks::~Ext2UsedBlocks() {
  if (fs_) ext2fs_close_free(&fs_);
}

// With 4096-byte blocks, offset 10000 lies in block 2. If blocks 2 to 9 are used and 10 is free,
// the run is 10 * 4096 - 10000 = 30960 bytes, or max if that is smaller.
void Ext2UsedBlocks::Run(uint64_t offset, uint64_t max, uint64_t* length, bool* used) const {
  // blocks_ is bounded by the volume's size (Open), so these products stay
  // inside a 64-bit byte offset.
  const uint64_t end = blocks_ * blockSize_;
  if (offset >= end) {
    *used = true;
    *length = max;
    return;
  }
  const blk64_t block = offset / blockSize_;
  blk64_t runEnd = blocks_;  // exclusive
  // Blocks before the first data block have no bit in the bitmap, so asking for one would be out
  // of range.
  if (block < firstBlock_) {
    *used = true;
    runEnd = firstBlock_;
  } else {
    *used = ext2fs_test_block_bitmap2(fs_->block_map, block) != 0;
    blk64_t next = 0;
    const errcode_t rc = *used ? ext2fs_find_first_zero_block_bitmap2(fs_->block_map, block, blocks_ - 1, &next)
                               : ext2fs_find_first_set_block_bitmap2(fs_->block_map, block, blocks_ - 1, &next);
    // An error here includes finding no block of the other kind, and then the run extends to the
    // last block.
    if (rc == 0 && next > block) runEnd = next;
  }
  *length = std::min<uint64_t>(max, runEnd * blockSize_ - offset);
}

}  // namespace volumes
