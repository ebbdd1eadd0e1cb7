#include "platform/volumes/Ext2FileSystem.h"

#include <ext2fs/ext2fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/volumes/Ext2IoManager.h"
#include "platform/volumes/FileSystemProbe.h"
#include "platform/volumes/OnDiskBytes.h"

namespace volumes {

namespace {

// ext2fs_file_read takes its length as an unsigned int, so a larger size_t request is cut into
// pieces of at most 1 GiB.
constexpr unsigned int kMaxReadChunk = 1u << 30;

// The ext4 inode's extra fields hold the high bits of the times
// (nanoseconds << 2 | epoch); they exist only where i_extra_isize covers
// them.
bool HasExtraField(const ext2_filsys fs, const struct ext2_inode_large& inode, size_t fieldEnd) {
  const size_t inodeSize = static_cast<size_t>(EXT2_INODE_SIZE(fs->super));
  // A 128-byte inode has no extra part. In a larger one i_extra_isize counts the bytes in use
  // after the first 128: a value of 32 reaches byte 160 and covers a field ending at 144, while a
  // value of 8 reaches 136 and covers just a field ending there.
  return inodeSize > EXT2_GOOD_OLD_INODE_SIZE &&
         static_cast<size_t>(EXT2_GOOD_OLD_INODE_SIZE + inode.i_extra_isize) >= fieldEnd;
}

// Widens a 32-bit on-disk time. The seconds are signed, so times before 1970 stay negative, and
// the two epoch bits add multiples of 2^32: seconds 0x80000000 with epoch 1 gives -2147483648 +
// 4294967296 = 2147483648, the first second past the signed 32-bit range. Without the extra field
// the nanoseconds are left as Timestamp sets them.
Timestamp TimeOf(uint32_t seconds, bool hasExtra, uint32_t extra) {
  Timestamp t;
  t.seconds = static_cast<int32_t>(seconds);
  if (hasExtra) {
    t.seconds += static_cast<int64_t>(extra & EXT4_EPOCH_MASK) << 32;
    t.nanoseconds = extra >> EXT4_EPOCH_BITS;
    // The 30 bits left after the shift can hold up to 1073741823, so a fraction of a second or
    // more, which a damaged inode may carry, is dropped.
    if (t.nanoseconds > 999999999u) t.nanoseconds = 0;
  }
  return t;
}

// A name copied out during the folder walk, because the dirent lies in a block buffer the library
// reuses. The inodes are read after the walk has ended.
struct ListedName {
  std::string name;
  ext2_ino_t inode;
};

struct Collected {
  std::vector<ListedName> names;
  size_t bytes = 0;
};

// Every live entry, "." and ".." too: what is extra among them is for the
// lister to tell.
int CollectEntry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* collected = static_cast<Collected*>(priv);
  const int length = ext2fs_dirent_name_len(dirent);
  if (dirent->inode == 0) return 0;
  collected->names.push_back(ListedName{std::string(dirent->name, static_cast<size_t>(length)), dirent->inode});
  collected->bytes += static_cast<size_t>(length) + sizeof(ListedName);
  return 0;
}

// The bytes of names the folder cache keeps: a few hundred thousand
// entries, so a big folder is read once, while a volume of many millions
// cannot make the cache grow without end (it is emptied and filled again).
constexpr size_t kMaxCachedNameBytes = 64u << 20;

bool IsDot(const std::string& name) { return name == "." || name == ".."; }

// The file's blocks as runs of logical blocks, read once from its extent
// tree or block map.
struct BlockRun {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t count = 0;
  bool zeros = false;  // an unwritten extent: reads as zeros
};

struct MapWalk {
  std::vector<BlockRun>* runs;
  uint64_t fileBlocks;
  uint64_t limit;  // at most this many mapped blocks: those of the file system
  uint64_t next = 0;
  uint64_t mapped = 0;
  bool damaged = false;

  // False when the map is damaged: out of order, or more blocks than the
  // file system holds (a block map whose indirect blocks repeat).
  bool Add(uint64_t logical, uint64_t physical, uint64_t count, bool zeros) {
    if (logical < next || count == 0 || mapped + count > limit) {
      damaged = true;
      return false;
    }
    if (logical >= fileBlocks) return true;  // past the size: never read
    count = std::min(count, fileBlocks - logical);
    BlockRun* last = runs->empty() ? nullptr : &runs->back();
    if (last && last->zeros == zeros && last->logical + last->count == logical &&
        (zeros || last->physical + last->count == physical)) {
      last->count += count;
    } else {
      runs->push_back(BlockRun{logical, physical, count, zeros});
    }
    next = logical + count;
    mapped += count;
    return true;
  }
};

int MapBlock(ext2_filsys, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t, int, void* priv) {
  auto* walk = static_cast<MapWalk*>(priv);
  if (blockcnt < 0) return 0;
  if (static_cast<uint64_t>(blockcnt) >= walk->fileBlocks) return BLOCK_ABORT;
  return walk->Add(static_cast<uint64_t>(blockcnt), *blocknr, 1, false) ? 0 : BLOCK_ABORT;
}

// The largest size an ext file of this block size can address: 2^32
// logical blocks with extents; 12 direct blocks and three levels of
// indirect blocks without.
uint64_t MaxFileBytes(ext2_filsys fs, bool extents) {
  const uint64_t blockSize = fs->blocksize;
  if (extents) return (uint64_t{1} << 32) * blockSize;
  const uint64_t perBlock = blockSize / 4;
  return (12 + perBlock + perBlock * perBlock + perBlock * perBlock * perBlock) * blockSize;
}

}  // namespace

class Ext2FileReader : public FileReader {
 public:
  Ext2FileReader(Ext2FileSystem* owner, ext2_file_t file, uint64_t size, std::string path)
      : owner_(owner), file_(file), size_(size), path_(std::move(path)) {
    const struct ext2_inode* inode = ext2fs_file_get_inode(file_);
    // Inline data sits inside the inode and has no blocks to map, so such files take the
    // ext2fs_file_read path in ReadAt instead of ReadRuns.
    direct_ = (inode->i_flags & EXT4_INLINE_DATA_FL) == 0;
  }
  ~Ext2FileReader() override { ext2fs_file_close(file_); }
  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got, std::string* error) override {
    *got = 0;
    // Reading at or past the end is a success with *got at 0. A range that crosses the end is cut
    // to it, so size 100, offset 90 and length 50 reads 10 bytes.
    if (offset >= size_) return true;
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    if (direct_) return ReadRuns(offset, static_cast<char*>(buffer), length, got, error);
    errcode_t rc = ext2fs_file_llseek(file_, offset, EXT2_SEEK_SET, nullptr);
    char* out = static_cast<char*>(buffer);
    while (rc == 0 && *got < length) {
      unsigned int done = 0;
      const unsigned int want = static_cast<unsigned int>(std::min<size_t>(length - *got, kMaxReadChunk));
      rc = ext2fs_file_read(file_, out + *got, want, &done);
      // No error and no progress means the library sees the end of the file earlier than size_
      // does. Leaving the loop avoids spinning forever, and the caller learns of the short read
      // from *got.
      if (rc == 0 && done == 0) break;
      *got += done;
    }
    if (rc != 0) {
      *error = owner_->ErrorText(path_ + ": cannot read at offset " + std::to_string(offset + *got), rc);
      return false;
    }
    return true;
  }

  void NextData(uint64_t offset, uint64_t* start, uint64_t* end) override {
    if (!direct_) return FileReader::NextData(offset, start, end);
    Map();
    const uint64_t blockSize = owner_->fs_->blocksize;
    *end = size_;
    *start = size_;
    for (size_t i = RunFrom(offset / blockSize); offset < size_; ++i) {
      const uint64_t holeEnd = std::min(size_, i < runs_.size() ? runs_[i].logical * blockSize : size_);
      if (offset < holeEnd) {
        // A range no run maps is a hole only where the map is known; beyond,
        // reading it tells what is wrong.
        const uint64_t knownEnd = std::min(holeEnd, holesKnownBelow_ * blockSize);
        if (offset >= knownEnd || knownEnd < holeEnd) {
          *start = std::max(offset, knownEnd);
          return;
        }
        offset = holeEnd;
      }
      if (i >= runs_.size() || offset >= size_) return;
      const uint64_t runEnd = std::min(size_, (runs_[i].logical + runs_[i].count) * blockSize);
      if (!runs_[i].zeros) {
        *start = offset;
        *end = runEnd;
        return;
      }
      offset = std::max(offset, runEnd);
    }
  }

 private:
  // Maps the whole file once: its extent tree or its block map, bounded by
  // the file system's block count, so neither a size claim nor a map whose
  // blocks repeat makes the cost grow beyond the blocks present.
  void Map() {
    if (mapped_) return;
    mapped_ = true;
    ext2_filsys fs = owner_->fs_;
    const ext2_ino_t ino = ext2fs_file_get_inode_num(file_);
    struct ext2_inode* inode = ext2fs_file_get_inode(file_);
    const uint64_t fileBlocks = (size_ + fs->blocksize - 1) / fs->blocksize;
    MapWalk walk{&runs_, fileBlocks, ext2fs_blocks_count(fs->super)};
    errcode_t rc = 0;
    if (inode->i_flags & EXT4_EXTENTS_FL) {
      ext2_extent_handle_t handle = nullptr;
      rc = ext2fs_extent_open2(fs, ino, inode, &handle);
      struct ext2fs_extent extent;
      if (rc == 0) rc = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
      while (rc == 0 && walk.next < fileBlocks) {
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) &&
            !walk.Add(extent.e_lblk, extent.e_pblk, extent.e_len, (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0)) {
          break;
        }
        rc = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
      }
      if (rc == EXT2_ET_EXTENT_NO_NEXT || rc == EXT2_ET_EXTENT_NO_DOWN) rc = 0;
      if (handle) ext2fs_extent_free(handle);
      // The tree is read in order: what lies before the failure is known.
      holesKnownBelow_ = rc == 0 && !walk.damaged ? fileBlocks : walk.next;
    } else {
      rc = ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr, MapBlock, &walk);
      // A block map goes on past an unreadable indirect block: no range is
      // known to be a hole then.
      holesKnownBelow_ = rc == 0 && !walk.damaged ? fileBlocks : 0;
    }
    if (rc != 0) {
      mapError_ = owner_->ErrorText(path_ + ": cannot map its blocks", rc);
    } else if (walk.damaged) {
      mapError_ = owner_->description_ + ": " + path_ +
                  ": its block map is damaged (blocks out of order, or more than the file system holds)";
    }
  }

  // The first run that ends after logical block `logical`.
  size_t RunFrom(uint64_t logical) const {
    auto at = std::upper_bound(runs_.begin(), runs_.end(), logical,
                               [](uint64_t l, const BlockRun& r) { return l < r.logical + r.count; });
    return static_cast<size_t>(at - runs_.begin());
  }

  // Reads through the map, each run of blocks that lie one after the other
  // on the volume with one read of the byte source, where ext2fs_file_read
  // would ask the I/O manager for one block at a time; holes and unwritten
  // extents read as zeros. A failure keeps in `*got` what was read before it.
  bool ReadRuns(uint64_t offset, char* out, size_t length, size_t* got, std::string* error) {
    Map();
    ext2_filsys fs = owner_->fs_;
    const uint64_t blockSize = fs->blocksize;
    const uint64_t blocks = ext2fs_blocks_count(fs->super);
    ByteSource* volume = owner_->volume_;
    while (*got < length) {
      const uint64_t at = offset + *got;
      const uint64_t logical = at / blockSize;
      const size_t i = RunFrom(logical);
      const uint64_t until = offset + length;
      if (i >= runs_.size() || runs_[i].logical > logical) {
        if (logical >= holesKnownBelow_) {
          *error = mapError_.empty() ? owner_->description_ + ": " + path_ + ": its blocks are not mapped" : mapError_;
          return false;
        }
        uint64_t holeEnd = std::min(i < runs_.size() ? runs_[i].logical : holesKnownBelow_, holesKnownBelow_);
        const size_t piece = static_cast<size_t>(std::min(holeEnd * blockSize, until) - at);
        std::memset(out + *got, 0, piece);
        *got += piece;
        continue;
      }
      const BlockRun& run = runs_[i];
      const size_t piece = static_cast<size_t>(std::min((run.logical + run.count) * blockSize, until) - at);
      if (run.zeros) {
        std::memset(out + *got, 0, piece);
        *got += piece;
        continue;
      }
      const uint64_t first = run.physical + (logical - run.logical);
      const uint64_t lastBlock = run.physical + (at + piece - 1) / blockSize - run.logical;
      if (first < fs->super->s_first_data_block || lastBlock >= blocks) {
        *error = owner_->ErrorText(path_ + ": its block " + std::to_string(logical) + " lies outside the file system",
                                   EXT2_ET_BAD_BLOCK_NUM);
        return ReadBlockByBlock(at, first, blocks, out, piece, got);
      }
      const uint64_t from = first * blockSize + at % blockSize;
      if (!RangeInside(from, piece, volume->Size())) {
        *error = owner_->description_ + ": " + path_ + ": cannot read at offset " + std::to_string(at) + ": " +
                 volume->Name() + ": the file system asks for " + std::to_string(piece) + " bytes at offset " +
                 std::to_string(from) + ", beyond the volume's end (" + std::to_string(volume->Size()) + " bytes)";
        return ReadBlockByBlock(at, first, blocks, out, piece, got);
      }
      if (!volume->Read(from, out + *got, piece, error)) {
        *error = owner_->description_ + ": " + path_ + ": cannot read at offset " + std::to_string(at) + ": " + *error;
        return ReadBlockByBlock(at, first, blocks, out, piece, got);
      }
      *got += piece;
    }
    return true;
  }

  // After a run failed as a whole: reads its blocks one at a time up to the
  // first that fails, so what is readable of the file is kept. Always false:
  // the caller's error stands.
  bool ReadBlockByBlock(uint64_t at, uint64_t first, uint64_t blocks, char* out, size_t piece, size_t* got) {
    const uint64_t blockSize = owner_->fs_->blocksize;
    ByteSource* volume = owner_->volume_;
    const uint64_t end = at + piece;
    for (uint64_t block = first; at < end; ++block) {
      const size_t part = static_cast<size_t>(std::min(end, (at / blockSize + 1) * blockSize) - at);
      const uint64_t from = block * blockSize + at % blockSize;
      std::string ignored;
      if (block < owner_->fs_->super->s_first_data_block || block >= blocks ||
          !RangeInside(from, part, volume->Size()) || !volume->Read(from, out + *got, part, &ignored)) {
        return false;
      }
      *got += part;
      at += part;
    }
    return false;
  }

  Ext2FileSystem* owner_;
  ext2_file_t file_;
  uint64_t size_;
  std::string path_;
  bool direct_ = false;
  bool mapped_ = false;
  std::vector<BlockRun> runs_;
  uint64_t holesKnownBelow_ = 0;  // logical blocks below it that no run maps are holes
  std::string mapError_;
};

// Probing comes first so that a volume holding something else is refused with the name of what was
// found. description_ is set before the library is called, because the error texts from there on
// begin with it.
std::unique_ptr<Ext2FileSystem> Ext2FileSystem::Open(ByteSource* volume, std::string* error, long long jobId) {
  FileSystemInfo probe;
  if (!ProbeFileSystem(volume, &probe, error)) return nullptr;
  if (!IsExtKind(probe.kind)) {
    *error =
        volume->Name() + ": no ext2, ext3 or ext4 file system" +
        (probe.kind == FsKind::kUnknown ? std::string() : std::string(" (it holds ") + FsKindName(probe.kind) + ")");
    return nullptr;
  }
  std::unique_ptr<Ext2FileSystem> self(new Ext2FileSystem());
  self->volume_ = volume;
  InitKYlog(&self->log_, "DM_VOLUMES", "nVOLUMES", static_cast<unsigned long>(syscall(SYS_gettid)));
  KYlogSetJobID(&self->log_, jobId);
  self->description_ = std::string(FsKindName(probe.kind)) + " on " + volume->Name();

  ext2_filsys fs = nullptr;
  const errcode_t rc = OpenReadOnly(volume, &fs);
  if (rc != 0) {
    *error = self->description_ + ": cannot open the file system: " + error_message(rc);
    return nullptr;
  }
  // From here the destructor owns the handle, so the early returns below close it.
  self->fs_ = fs;
  // Descriptors that place a group's tables outside the file system would
  // make every later read fail one by one; refuse them once, clearly.
  const errcode_t descriptors = ext2fs_check_desc(fs);
  if (descriptors != 0) {
    *error = self->ErrorText("the group descriptors are damaged", descriptors);
    return nullptr;
  }
  // Probe notices are logged once the open can no longer fail; a refused volume reports through
  // error alone.
  for (const std::string& notice : probe.notices) KYlog(&self->log_, 1, "%s", notice.c_str());
  if (ext2fs_has_feature_journal_needs_recovery(fs->super)) {
    self->needsRecovery_ = true;
    KYlog(&self->log_, 1,
          "%s: the journal holds transactions that were not replayed; the file system is read as it is on disk, "
          "and files changed by those transactions may read as they were before",
          self->description_.c_str());
  }
  return self;
}

Ext2FileSystem::~Ext2FileSystem() {
  if (fs_) ext2fs_close_free(&fs_);
}

// Adds the I/O manager's own text only for EXT2_ET_SHORT_READ, the code its failed reads return.
// That text stays in the channel after later reads succeed, so adding it to other codes could
// blame an old failure.
std::string Ext2FileSystem::ErrorText(const std::string& what, long code) const {
  std::string text = description_ + ": " + what + ": " + error_message(code);
  const std::string readError = fs_ ? LastReadError(fs_->io) : std::string();
  if (code == EXT2_ET_SHORT_READ && !readError.empty()) text += " (" + readError + ")";
  return text;
}

// A folder's live entries sorted by name; among equal names the first in
// the folder comes first, as ext2fs_lookup would find it.
struct Ext2FileSystem::FolderIndex {
  uint32_t inode = 0;
  std::vector<ListedName> names;

  const ListedName* Find(const std::string& name) const {
    auto at = std::lower_bound(names.begin(), names.end(), name,
                               [](const ListedName& n, const std::string& wanted) { return n.name < wanted; });
    return at != names.end() && at->name == name ? &*at : nullptr;
  }
};

bool Ext2FileSystem::FolderOf(const std::string& key, uint32_t inode, std::shared_ptr<const FolderIndex>* index,
                              std::string* error) {
  auto cached = folders_.find(key);
  if (cached != folders_.end() && cached->second->inode == inode) {
    *index = cached->second;
    return true;
  }
  const std::string shown = key.empty() ? "/" : key;
  struct ext2_inode dir;
  errcode_t rc = ext2fs_read_inode(fs_, inode, &dir);
  if (rc != 0) {
    *error = ErrorText(shown + ": cannot read its inode", rc);
    return false;
  }
  if (!LINUX_S_ISDIR(dir.i_mode)) {
    *error = description_ + ": " + shown + ": not a folder";
    return false;
  }
  Collected collected;
  rc = ext2fs_dir_iterate2(fs_, inode, 0, nullptr, CollectEntry, &collected);
  if (rc != 0) {
    *error = ErrorText(shown + ": cannot read the folder", rc);
    return false;
  }
  auto built = std::make_shared<FolderIndex>();
  built->inode = inode;
  built->names = std::move(collected.names);
  std::stable_sort(built->names.begin(), built->names.end(),
                   [](const ListedName& x, const ListedName& y) { return x.name < y.name; });
  if (cachedNameBytes_ + collected.bytes > kMaxCachedNameBytes) {
    folders_.clear();
    cachedNameBytes_ = 0;
  }
  if (collected.bytes <= kMaxCachedNameBytes) {
    folders_[key] = built;
    cachedNameBytes_ += collected.bytes;
  }
  *index = std::move(built);
  return true;
}

bool Ext2FileSystem::Resolve(const std::string& path, uint32_t* inode, std::string* error) {
  std::vector<std::string> names;
  if (!SplitSeamPath(path, &names, error)) {
    *error = description_ + ": " + *error;
    return false;
  }
  ext2_ino_t current = EXT2_ROOT_INO;
  std::string walked;
  for (const std::string& name : names) {
    std::shared_ptr<const FolderIndex> folder;
    if (!FolderOf(walked, current, &folder, error)) return false;
    walked += "/" + name;
    const ListedName* found = folder->Find(name);
    if (!found) {
      *error = description_ + ": " + walked + ": no such file or folder";
      return false;
    }
    current = found->inode;
  }
  *inode = current;
  return true;
}

bool Ext2FileSystem::ReadAttributes(uint32_t inode, FileAttributes* attributes, std::string* error) {
  struct ext2_inode_large large;
  // An inode smaller than this struct fills just its front, so the rest must already be zero.
  std::memset(&large, 0, sizeof large);
  // The full read is needed for the extra time fields, which lie beyond the 128 bytes of struct
  // ext2_inode.
  const errcode_t rc = ext2fs_read_inode_full(fs_, inode, reinterpret_cast<struct ext2_inode*>(&large), sizeof large);
  if (rc != 0) {
    *error = ErrorText("inode " + std::to_string(inode) + ": cannot read it", rc);
    return false;
  }
  const struct ext2_inode* base = reinterpret_cast<const struct ext2_inode*>(&large);
  FileAttributes a;
  a.mode = large.i_mode;
  a.type = FileTypeOfMode(a.mode);
  a.size = EXT2_I_SIZE(base);
  // The owner ids are stored as separate 16-bit halves, which these macros join.
  a.uid = inode_uid(large);
  a.gid = inode_gid(large);
  a.links = large.i_links_count;
  a.inode = inode;
  // The numbers are the byte offsets at which each extra field ends in the inode. They are tested
  // one by one because i_extra_isize may cover some of the fields and not others.
  a.accessed = TimeOf(large.i_atime, HasExtraField(fs_, large, 144), large.i_atime_extra);
  a.modified = TimeOf(large.i_mtime, HasExtraField(fs_, large, 140), large.i_mtime_extra);
  a.changed = TimeOf(large.i_ctime, HasExtraField(fs_, large, 136), large.i_ctime_extra);
  *attributes = a;
  return true;
}

// A path that ends in a link yields the attributes of the link itself.
bool Ext2FileSystem::Stat(const std::string& path, FileAttributes* attributes, std::string* error) {
  uint32_t inode = 0;
  return Resolve(path, &inode, error) && ReadAttributes(inode, attributes, error);
}

bool Ext2FileSystem::ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) {
  return List(path, entries, nullptr, error);
}

bool Ext2FileSystem::ListDirectoryPassingOver(const std::string& path, std::vector<DirectoryEntry>* entries,
                                              std::vector<PassedOverEntry>* passedOver, std::string* error) {
  passedOver->clear();
  return List(path, entries, passedOver, error);
}

bool Ext2FileSystem::List(const std::string& path, std::vector<DirectoryEntry>* entries,
                          std::vector<PassedOverEntry>* passedOver, std::string* error) {
  entries->clear();
  uint32_t inode = 0;
  std::vector<std::string> names;
  if (!Resolve(path, &inode, error) || !SplitSeamPath(path, &names, error)) return false;
  std::string key;
  for (const std::string& name : names) key += "/" + name;
  std::shared_ptr<const FolderIndex> folder;
  if (!FolderOf(key, inode, &folder, error)) return false;
  const char* given = path.empty() ? "/" : path.c_str();
  auto passOver = [&](const ListedName& n, const std::string& why) {
    KYlog(&log_, 1, "%s: %s: inode %u, entry [%s], is passed over: %s", description_.c_str(), given,
          static_cast<unsigned>(n.inode), PrintableName(n.name).c_str(), why.c_str());
    if (passedOver) passedOver->push_back(PassedOverEntry{PrintableName(n.name), why});
  };
  entries->reserve(folder->names.size());
  bool dotSeen = false;
  bool dotDotSeen = false;
  const ListedName* previous = nullptr;
  for (const ListedName& n : folder->names) {
    const bool repeated = previous && previous->name == n.name;
    previous = &n;
    // The folder's own "." and its ".." are the file system's links, not
    // entries; any further one is damage that would name a folder twice.
    if (n.name == "." && !dotSeen && n.inode == inode) {
      dotSeen = true;
      continue;
    }
    if (n.name == ".." && !dotDotSeen) {
      dotDotSeen = true;
      continue;
    }
    if (IsDot(n.name)) {
      passOver(n, "an extra \"" + n.name + "\" entry (the folder's own one comes first)");
      continue;
    }
    if (!IsComponentName(n.name)) {
      KYlog(&log_, 1, "%s: %s: inode %u has a name no path can hold; it is passed over", description_.c_str(), given,
            static_cast<unsigned>(n.inode));
      if (passedOver) {
        passedOver->push_back(
            PassedOverEntry{PrintableName(n.name), "its name holds a \"/\" or a NUL byte, which no path can hold"});
      }
      continue;
    }
    if (repeated) {
      // A path names one entry: the first of the name is the one a look-up finds.
      passOver(n, "a second entry of the same name");
      continue;
    }
    DirectoryEntry entry;
    entry.name = n.name;
    if (!ReadAttributes(n.inode, &entry.attributes, error)) {
      if (passedOver) {
        passOver(n, *error);
        error->clear();
        continue;
      }
      *error += " (entry [" + n.name + "] of folder [" + path + "])";
      entries->clear();
      return false;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

std::unique_ptr<FileReader> Ext2FileSystem::OpenFile(const std::string& path, std::string* error) {
  uint32_t inode = 0;
  FileAttributes attributes;
  if (!Resolve(path, &inode, error) || !ReadAttributes(inode, &attributes, error)) return nullptr;
  if (attributes.type != FileType::kRegular) {
    *error = description_ + ": " + path + ": not a regular file";
    return nullptr;
  }
  ext2_file_t file = nullptr;
  const errcode_t rc = ext2fs_file_open(fs_, inode, 0, &file);
  if (rc != 0) {
    *error = ErrorText(path + ": cannot open", rc);
    return nullptr;
  }
  // A size no ext file can have is damage: refused rather than sent as
  // petabytes of holes.
  const uint64_t most = MaxFileBytes(fs_, (ext2fs_file_get_inode(file)->i_flags & EXT4_EXTENTS_FL) != 0);
  if (attributes.size > most) {
    ext2fs_file_close(file);
    *error = description_ + ": " + path + ": its inode claims " + std::to_string(attributes.size) +
             " bytes, more than a file of " + std::to_string(fs_->blocksize) + "-byte blocks can hold (" +
             std::to_string(most) + " bytes)";
    return nullptr;
  }
  return std::unique_ptr<FileReader>(new Ext2FileReader(this, file, attributes.size, path));
}

// A target can be stored in three places: as inline data, in the inode's block array (a fast link)
// or in data blocks. They are tried in that order.
bool Ext2FileSystem::ReadLink(const std::string& path, std::string* target, std::string* error) {
  uint32_t inode = 0;
  if (!Resolve(path, &inode, error)) return false;
  struct ext2_inode raw;
  errcode_t rc = ext2fs_read_inode(fs_, inode, &raw);
  if (rc != 0) {
    *error = ErrorText(path + ": cannot read its inode", rc);
    return false;
  }
  if (!LINUX_S_ISLNK(raw.i_mode)) {
    *error = description_ + ": " + path + ": not a link";
    return false;
  }
  const uint64_t size = EXT2_I_SIZE(&raw);
  // The size comes from the disk, so it is bounded before it is used to allocate or copy.
  if (size > kMaxLinkTarget) {
    *error = description_ + ": " + path + ": the link's target claims " + std::to_string(size) + " bytes, more than " +
             std::to_string(kMaxLinkTarget);
    return false;
  }
  if (raw.i_flags & EXT4_INLINE_DATA_FL) {
    size_t inlineSize = 0;
    rc = ext2fs_inline_data_size(fs_, inode, &inlineSize);
    // At least one byte, so that the library gets a real buffer even when the size is 0 or could
    // not be read.
    std::vector<char> data(std::max<size_t>(inlineSize, 1));
    if (rc == 0) rc = ext2fs_inline_data_get(fs_, inode, &raw, data.data(), &inlineSize);
    if (rc != 0) {
      *error = ErrorText(path + ": cannot read the link's inline target", rc);
      return false;
    }
    // The inline area may be larger than the link's size, so the shorter of the two counts.
    target->assign(data.data(), std::min<size_t>(inlineSize, static_cast<size_t>(size)));
    return true;
  }
  if (ext2fs_is_fast_symlink(&raw)) {
    target->assign(reinterpret_cast<const char*>(raw.i_block), static_cast<size_t>(size));
    return true;
  }
  ext2_file_t file = nullptr;
  rc = ext2fs_file_open(fs_, inode, 0, &file);
  if (rc != 0) {
    *error = ErrorText(path + ": cannot open the link", rc);
    return false;
  }
  // This local reader owns the file handle, so each return below closes it.
  Ext2FileReader reader(this, file, size, path);
  std::vector<char> data(static_cast<size_t>(size));
  size_t got = 0;
  if (!reader.ReadAt(0, data.data(), data.size(), &got, error)) return false;
  // ReadAt reports an early end as success, and a cut target would name a different path, so the
  // count is checked here.
  if (got != data.size()) {
    *error = description_ + ": " + path + ": the link's target ends after " + std::to_string(got) + " of " +
             std::to_string(size) + " bytes";
    return false;
  }
  target->assign(data.data(), got);
  return true;
}

}  // namespace volumes
