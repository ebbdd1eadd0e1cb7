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

constexpr unsigned int kMaxReadChunk = 1u << 30;

// The ext4 inode's extra fields hold the high bits of the times
// (nanoseconds << 2 | epoch); they exist only where i_extra_isize covers
// them.
bool HasExtraField(const ext2_filsys fs, const struct ext2_inode_large& inode, size_t fieldEnd) {
  const size_t inodeSize = static_cast<size_t>(EXT2_INODE_SIZE(fs->super));
  return inodeSize > EXT2_GOOD_OLD_INODE_SIZE &&
         static_cast<size_t>(EXT2_GOOD_OLD_INODE_SIZE + inode.i_extra_isize) >= fieldEnd;
}

Timestamp TimeOf(uint32_t seconds, bool hasExtra, uint32_t extra) {
  Timestamp t;
  t.seconds = static_cast<int32_t>(seconds);
  if (hasExtra) {
    t.seconds += static_cast<int64_t>(extra & EXT4_EPOCH_MASK) << 32;
    t.nanoseconds = extra >> EXT4_EPOCH_BITS;
    if (t.nanoseconds > 999999999u) t.nanoseconds = 0;
  }
  return t;
}

struct ListedName {
  std::string name;
  ext2_ino_t inode;
};

int CollectEntry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* names = static_cast<std::vector<ListedName>*>(priv);
  const int length = ext2fs_dirent_name_len(dirent);
  if (dirent->inode == 0) return 0;
  if ((length == 1 && dirent->name[0] == '.') || (length == 2 && dirent->name[0] == '.' && dirent->name[1] == '.')) {
    return 0;
  }
  names->push_back(ListedName{std::string(dirent->name, static_cast<size_t>(length)), dirent->inode});
  return 0;
}

}  // namespace

class Ext2FileReader : public FileReader {
 public:
  Ext2FileReader(Ext2FileSystem* owner, ext2_file_t file, uint64_t size, std::string path)
      : owner_(owner), file_(file), size_(size), path_(std::move(path)) {
    const struct ext2_inode* inode = ext2fs_file_get_inode(file_);
    direct_ = (inode->i_flags & EXT4_INLINE_DATA_FL) == 0;
  }
  ~Ext2FileReader() override { ext2fs_file_close(file_); }
  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got, std::string* error) override {
    *got = 0;
    if (offset >= size_) return true;
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    if (direct_) return ReadRuns(offset, static_cast<char*>(buffer), length, got, error);
    errcode_t rc = ext2fs_file_llseek(file_, offset, EXT2_SEEK_SET, nullptr);
    char* out = static_cast<char*>(buffer);
    while (rc == 0 && *got < length) {
      unsigned int done = 0;
      const unsigned int want = static_cast<unsigned int>(std::min<size_t>(length - *got, kMaxReadChunk));
      rc = ext2fs_file_read(file_, out + *got, want, &done);
      if (rc == 0 && done == 0) break;
      *got += done;
    }
    if (rc != 0) {
      *error = owner_->ErrorText(path_ + ": cannot read at offset " + std::to_string(offset + *got), rc);
      return false;
    }
    return true;
  }

 private:
  // Maps the file's blocks and reads each run of blocks that lie one after
  // the other on the volume with one read of the byte source, where
  // ext2fs_file_read would ask the I/O manager for one block at a time;
  // holes and unwritten extents read as zeros.
  bool ReadRuns(uint64_t offset, char* out, size_t length, size_t* got, std::string* error) {
    ext2_filsys fs = owner_->fs_;
    const uint64_t blockSize = fs->blocksize;
    const uint64_t blocks = ext2fs_blocks_count(fs->super);
    if (mapBuffer_.empty()) mapBuffer_.resize(static_cast<size_t>(3 * blockSize));
    while (*got < length) {
      const uint64_t at = offset + *got;
      blk64_t logical = at / blockSize;
      blk64_t first = 0;
      int flags = 0;
      errcode_t rc = Map(logical, &first, &flags);
      if (rc == 0 && first >= blocks) rc = EXT2_ET_BAD_BLOCK_NUM;
      if (rc != 0) {
        *error = owner_->ErrorText(path_ + ": cannot map its block " + std::to_string(logical), rc);
        return false;
      }
      const bool zeros = first == 0 || (flags & BMAP_RET_UNINIT) != 0;
      // Extend the run while the next block continues it on the volume.
      uint64_t runEnd = (logical + 1) * blockSize;
      blk64_t expect = first + 1;
      while (runEnd < offset + length) {
        blk64_t next = 0;
        int nextFlags = 0;
        rc = Map(++logical, &next, &nextFlags);
        if (rc != 0) break;  // the next round reports it
        const bool nextZeros = next == 0 || (nextFlags & BMAP_RET_UNINIT) != 0;
        if (nextZeros != zeros || (!zeros && (next != expect || next >= blocks))) break;
        runEnd += blockSize;
        ++expect;
      }
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(runEnd, offset + length) - at);
      const uint64_t from = first * blockSize + at % blockSize;
      ByteSource* volume = owner_->volume_;
      if (zeros) {
        std::memset(out + *got, 0, piece);
      } else if (!RangeInside(from, piece, volume->Size())) {
        *error = owner_->description_ + ": " + path_ + ": cannot read at offset " + std::to_string(at) + ": " +
                 volume->Name() + ": the file system asks for " + std::to_string(piece) + " bytes at offset " +
                 std::to_string(from) + ", beyond the volume's end (" + std::to_string(volume->Size()) + " bytes)";
        return false;
      } else if (!volume->Read(from, out + *got, piece, error)) {
        *error = owner_->description_ + ": " + path_ + ": cannot read at offset " + std::to_string(at) + ": " + *error;
        return false;
      }
      *got += piece;
    }
    return true;
  }

  errcode_t Map(blk64_t logical, blk64_t* physical, int* flags) {
    *flags = 0;
    *physical = 0;
    return ext2fs_bmap2(owner_->fs_, ext2fs_file_get_inode_num(file_), ext2fs_file_get_inode(file_), mapBuffer_.data(),
                        0, logical, flags, physical);
  }

  Ext2FileSystem* owner_;
  ext2_file_t file_;
  uint64_t size_;
  std::string path_;
  bool direct_ = false;
  std::vector<char> mapBuffer_;
};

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
  self->fs_ = fs;
  // Descriptors that place a group's tables outside the file system would
  // make every later read fail one by one; refuse them once, clearly.
  const errcode_t descriptors = ext2fs_check_desc(fs);
  if (descriptors != 0) {
    *error = self->ErrorText("the group descriptors are damaged", descriptors);
    return nullptr;
  }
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

std::string Ext2FileSystem::ErrorText(const std::string& what, long code) const {
  std::string text = description_ + ": " + what + ": " + error_message(code);
  const std::string readError = fs_ ? LastReadError(fs_->io) : std::string();
  if (code == EXT2_ET_SHORT_READ && !readError.empty()) text += " (" + readError + ")";
  return text;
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
    struct ext2_inode dir;
    errcode_t rc = ext2fs_read_inode(fs_, current, &dir);
    if (rc != 0) {
      *error = ErrorText((walked.empty() ? "/" : walked) + ": cannot read its inode", rc);
      return false;
    }
    if (!LINUX_S_ISDIR(dir.i_mode)) {
      *error = description_ + ": " + walked + ": not a folder";
      return false;
    }
    walked += "/" + name;
    ext2_ino_t next = 0;
    rc = ext2fs_lookup(fs_, current, name.c_str(), static_cast<int>(name.size()), nullptr, &next);
    if (rc == EXT2_ET_FILE_NOT_FOUND) {
      *error = description_ + ": " + walked + ": no such file or folder";
      return false;
    }
    if (rc != 0) {
      *error = ErrorText(walked + ": cannot look it up", rc);
      return false;
    }
    current = next;
  }
  *inode = current;
  return true;
}

bool Ext2FileSystem::ReadAttributes(uint32_t inode, FileAttributes* attributes, std::string* error) {
  struct ext2_inode_large large;
  std::memset(&large, 0, sizeof large);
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
  a.uid = inode_uid(large);
  a.gid = inode_gid(large);
  a.links = large.i_links_count;
  a.inode = inode;
  a.accessed = TimeOf(large.i_atime, HasExtraField(fs_, large, 144), large.i_atime_extra);
  a.modified = TimeOf(large.i_mtime, HasExtraField(fs_, large, 140), large.i_mtime_extra);
  a.changed = TimeOf(large.i_ctime, HasExtraField(fs_, large, 136), large.i_ctime_extra);
  *attributes = a;
  return true;
}

bool Ext2FileSystem::Stat(const std::string& path, FileAttributes* attributes, std::string* error) {
  uint32_t inode = 0;
  return Resolve(path, &inode, error) && ReadAttributes(inode, attributes, error);
}

bool Ext2FileSystem::ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) {
  entries->clear();
  uint32_t inode = 0;
  FileAttributes self;
  if (!Resolve(path, &inode, error) || !ReadAttributes(inode, &self, error)) return false;
  if (self.type != FileType::kDirectory) {
    *error = description_ + ": " + path + ": not a folder";
    return false;
  }
  std::vector<ListedName> names;
  const errcode_t rc = ext2fs_dir_iterate2(fs_, inode, 0, nullptr, CollectEntry, &names);
  if (rc != 0) {
    *error = ErrorText((path.empty() ? "/" : path) + ": cannot read the folder", rc);
    return false;
  }
  std::sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
  entries->reserve(names.size());
  for (const ListedName& n : names) {
    if (!IsComponentName(n.name)) {
      KYlog(&log_, 1, "%s: %s: inode %u has a name no path can hold; it is passed over", description_.c_str(),
            (path.empty() ? "/" : path.c_str()), static_cast<unsigned>(n.inode));
      continue;
    }
    DirectoryEntry entry;
    entry.name = n.name;
    if (!ReadAttributes(n.inode, &entry.attributes, error)) {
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
  return std::make_unique<Ext2FileReader>(this, file, attributes.size, path);
}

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
  if (size > kMaxLinkTarget) {
    *error = description_ + ": " + path + ": the link's target claims " + std::to_string(size) + " bytes, more than " +
             std::to_string(kMaxLinkTarget);
    return false;
  }
  if (raw.i_flags & EXT4_INLINE_DATA_FL) {
    size_t inlineSize = 0;
    rc = ext2fs_inline_data_size(fs_, inode, &inlineSize);
    std::vector<char> data(std::max<size_t>(inlineSize, 1));
    if (rc == 0) rc = ext2fs_inline_data_get(fs_, inode, &raw, data.data(), &inlineSize);
    if (rc != 0) {
      *error = ErrorText(path + ": cannot read the link's inline target", rc);
      return false;
    }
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
  Ext2FileReader reader(this, file, size, path);
  std::vector<char> data(static_cast<size_t>(size));
  size_t got = 0;
  if (!reader.ReadAt(0, data.data(), data.size(), &got, error)) return false;
  if (got != data.size()) {
    *error = description_ + ": " + path + ": the link's target ends after " + std::to_string(got) + " of " +
             std::to_string(size) + " bytes";
    return false;
  }
  target->assign(data.data(), got);
  return true;
}

}  // namespace volumes
