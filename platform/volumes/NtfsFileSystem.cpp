#include "platform/volumes/NtfsFileSystem.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/strings/TextNumbers.h"
#include "platform/volumes/FileSystemProbe.h"
#include "platform/volumes/NtfsHeaders.h"
#include "platform/volumes/NtfsLibrary.h"

namespace volumes {

namespace {

constexpr size_t kMaxReadChunk = size_t{1} << 30;
// MFT records 0-15 are the metadata files ($MFT, $LogFile, $Bitmap, ...,
// $Extend) and the records kept for them; in the root they are not files of
// the guest's.
constexpr uint64_t kFirstUserRecord = 16;
// An NTFS name is at most 255 UTF-16 units.
constexpr int kMaxNameUnits = 255;
// A record holds a few dozen attributes; a damaged attribute list can claim
// any number, and a look through them stops here.
constexpr int kMaxAttributesLooked = 4096;
// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeUnixOffset = 116444736000000000ll;

Timestamp TimeOfNtfs(ntfs_time time) {
  // Floor division, so a time before 1970 keeps its nanoseconds positive;
  // a value past what int64 holds (no real time) is cut to the largest.
  const uint64_t raw = static_cast<uint64_t>(sle64_to_cpu(time));
  const uint64_t bounded = std::min<uint64_t>(raw, static_cast<uint64_t>(INT64_MAX));
  const int64_t ticks = static_cast<int64_t>(bounded) - kFiletimeUnixOffset;
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  Timestamp t;
  t.seconds = seconds;
  t.nanoseconds = static_cast<uint32_t>(rest * 100);
  return t;
}

std::string Hex(uint32_t v) { return platform::HexText(v, 8, platform::HexCase::kUpper); }

// A name as UTF-8; false when it is not valid UTF-16 (a lone surrogate).
bool Utf8OfName(const ntfschar* name, int units, std::string* out) {
  char* bytes = nullptr;
  const int n = ntfs_ucstombs(name, units, &bytes, 0);
  if (n < 0 || !bytes) {
    std::free(bytes);
    return false;
  }
  out->assign(bytes, static_cast<size_t>(n));
  std::free(bytes);
  return true;
}

// A seam name as NTFS's UTF-16; empty when it cannot be one (not UTF-8,
// longer than NTFS allows).
std::vector<ntfschar> NameOfUtf8(const std::string& name) {
  ntfschar* units = nullptr;
  const int n = ntfs_mbstoucs(name.c_str(), &units);
  std::vector<ntfschar> out;
  if (n > 0 && n <= kMaxNameUnits && units) out.assign(units, units + n);
  std::free(units);
  return out;
}

struct AttributeCloser {
  void operator()(ntfs_attr* na) const { ntfs_attr_close(na); }
};
using Attribute = std::unique_ptr<ntfs_attr, AttributeCloser>;

struct SearchCloser {
  void operator()(ntfs_attr_search_ctx* ctx) const { ntfs_attr_put_search_ctx(ctx); }
};
using Search = std::unique_ptr<ntfs_attr_search_ctx, SearchCloser>;

// The resident value of the attribute a search stands on, checked to lie
// inside the attribute; null when it does not or the attribute is not
// resident.
const uint8_t* ResidentValue(const ATTR_RECORD* a, uint32_t* length) {
  if (a->non_resident) return nullptr;
  const uint32_t offset = le16_to_cpu(a->value_offset);
  const uint32_t size = le32_to_cpu(a->value_length);
  if (!RangeInside(offset, size, le32_to_cpu(a->length))) return nullptr;
  *length = size;
  return reinterpret_cast<const uint8_t*>(a) + offset;
}

// Whether the inode holds a long (not 8.3-only) name `name` in folder
// `parent`, as its own $FILE_NAME attributes say.
bool HasLongName(ntfs_inode* ni, uint64_t parent, const std::vector<ntfschar>& name) {
  Search ctx(ntfs_attr_get_search_ctx(ni, nullptr));
  if (!ctx) return false;
  for (int i = 0; i < kMaxAttributesLooked; ++i) {
    if (ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0) return false;
    uint32_t length = 0;
    const uint8_t* value = ResidentValue(ctx->attr, &length);
    if (!value || length < sizeof(FILE_NAME_ATTR)) continue;
    const FILE_NAME_ATTR* fn = reinterpret_cast<const FILE_NAME_ATTR*>(value);
    if (sizeof(FILE_NAME_ATTR) + 2u * fn->file_name_length > length) continue;
    if (MREF_LE(fn->parent_directory) == parent && fn->file_name_type != FILE_NAME_DOS &&
        fn->file_name_length == name.size() &&
        std::memcmp(fn->file_name, name.data(), name.size() * sizeof(ntfschar)) == 0) {
      return true;
    }
  }
  return false;
}

// Named data streams of the inode (each counted once, not per extent).
int NamedStreams(ntfs_inode* ni) {
  Search ctx(ntfs_attr_get_search_ctx(ni, nullptr));
  if (!ctx) return 0;
  int count = 0;
  for (int i = 0; i < kMaxAttributesLooked; ++i) {
    if (ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) != 0) break;
    const ATTR_RECORD* a = ctx->attr;
    if (a->name_length > 0 && (!a->non_resident || sle64_to_cpu(a->lowest_vcn) == 0)) ++count;
  }
  return count;
}

// The tag of the inode's reparse point, 0 when it cannot be read.
uint32_t ReparseTag(ntfs_inode* ni) {
  Attribute na(ntfs_attr_open(ni, AT_REPARSE_POINT, AT_UNNAMED, 0));
  if (!na) return 0;
  le32 tag = 0;
  if (ntfs_attr_pread(na.get(), 0, sizeof tag, &tag) != static_cast<s64>(sizeof tag)) return 0;
  return le32_to_cpu(tag);
}

// One entry of a folder's index as ntfs_readdir hands it over.
struct IndexEntry {
  std::vector<ntfschar> name;
  int type = 0;
  MFT_REF reference = 0;
};

struct Listing {
  std::vector<IndexEntry> entries;
  bool failed = false;
};

int CollectEntry(void* context, const ntfschar* name, const int units, const int type, const s64, const MFT_REF mref,
                 const unsigned) {
  Listing* listing = static_cast<Listing*>(context);
  try {
    IndexEntry entry;
    entry.name.assign(name, name + std::max(0, units));
    entry.type = type;
    entry.reference = mref;
    listing->entries.push_back(std::move(entry));
  } catch (...) {
    listing->failed = true;
    return -1;
  }
  return 0;
}

// The library walks a folder's index blocks bit by bit through the index's
// bitmap and reads every block the bitmap marks used. Both sizes come from
// the volume: an index larger than the volume, or a bitmap with more bits
// than the index has blocks of the smallest size, is damage, and walking
// it would cost what the claim says, not what the volume holds.
bool IndexSizesHold(ntfs_inode* folder, std::string* why) {
  const ntfs_volume* vol = folder->vol;
  const uint64_t volumeBytes = static_cast<uint64_t>(std::max<s64>(vol->nr_clusters, 0)) << vol->cluster_size_bits;
  errno = 0;
  Attribute blocks(ntfs_attr_open(folder, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4));
  if (!blocks) return errno == ENOENT;
  if (blocks->data_size < 0 || static_cast<uint64_t>(blocks->data_size) > volumeBytes) {
    *why = "its index claims " + std::to_string(blocks->data_size) + " bytes, more than the volume's " +
           std::to_string(volumeBytes);
    return false;
  }
  Attribute bitmap(ntfs_attr_open(folder, AT_BITMAP, NTFS_INDEX_I30, 4));
  if (!bitmap) return true;  // the library says so itself when it walks
  const uint64_t mostBitmapBytes = static_cast<uint64_t>(blocks->data_size) / NTFS_BLOCK_SIZE / 8 + 8;
  if (bitmap->data_size < 0 || static_cast<uint64_t>(bitmap->data_size) > mostBitmapBytes) {
    *why = "its index bitmap claims " + std::to_string(bitmap->data_size) + " bytes for an index of " +
           std::to_string(blocks->data_size);
    return false;
  }
  return true;
}

// Every entry of the folder's index; false with errno, or with `why` when
// the index's sizes do not hold, when the index cannot be read.
bool ReadIndex(ntfs_inode* folder, Listing* listing, std::string* why) {
  if (!IndexSizesHold(folder, why)) return false;
  // Positions 0 and 1 are the library's own "." and ".."; the second looks
  // for the folder's parent in its $FILE_NAME and fails the whole listing
  // when that is damaged. The index proper starts past them.
  s64 position = 2;
  errno = 0;
  if (ntfs_readdir(folder, &position, listing, CollectEntry) != 0) return false;
  if (listing->failed) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace

// One open inode of the library, closed when it goes (inside an NtfsCall).
class NtfsFileSystem::Inode {
 public:
  Inode() = default;
  explicit Inode(ntfs_inode* ni) : ni_(ni) {}
  ~Inode() { Reset(); }
  Inode(Inode&& o) noexcept : ni_(o.ni_) { o.ni_ = nullptr; }
  Inode& operator=(Inode&& o) noexcept {
    if (this != &o) {
      Reset();
      ni_ = o.ni_;
      o.ni_ = nullptr;
    }
    return *this;
  }
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;
  ntfs_inode* get() const { return ni_; }
  void Reset() {
    if (ni_) ntfs_inode_close(ni_);
    ni_ = nullptr;
  }

 private:
  ntfs_inode* ni_ = nullptr;
};

class NtfsFileReader : public FileReader {
 public:
  NtfsFileReader(NtfsFileSystem* owner, NtfsFileSystem::Inode inode, ntfs_attr* data, uint64_t size, std::string path)
      : owner_(owner), inode_(std::move(inode)), data_(data), size_(size), path_(std::move(path)) {}
  ~NtfsFileReader() override {
    NtfsCall call(&owner_->log_);
    if (data_) ntfs_attr_close(data_);
    inode_.Reset();
  }
  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got, std::string* error) override {
    *got = 0;
    if (offset >= size_) return true;
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    try {
      NtfsCall call(&owner_->log_);
      owner_->device_->ClearLastReadError();
      char* out = static_cast<char*>(buffer);
      while (*got < length) {
        const size_t want = std::min(length - *got, kMaxReadChunk);
        const uint64_t at = offset + *got;
        errno = 0;
        const s64 done = data_ ? ntfs_attr_pread(data_, static_cast<s64>(at), static_cast<s64>(want), out + *got) : 0;
        if (done < 0 || static_cast<uint64_t>(done) > want) {
          *error = owner_->ErrorText(call, path_ + ": cannot read at offset " + std::to_string(at), errno);
          return false;
        }
        // The size was the library's own; nothing before it may be missing.
        if (done == 0) {
          *error = owner_->description_ + ": " + path_ + ": no bytes at offset " + std::to_string(at) +
                   ", before the file's end (" + std::to_string(size_) + " bytes)";
          return false;
        }
        *got += static_cast<size_t>(done);
      }
      return true;
    } catch (const std::exception& e) {
      *error = owner_->description_ + ": " + path_ + ": cannot read: " + e.what();
      return false;
    }
  }

 private:
  NtfsFileSystem* owner_;
  NtfsFileSystem::Inode inode_;
  ntfs_attr* data_;  // null for a file without a data stream
  uint64_t size_;
  std::string path_;
};

std::unique_ptr<NtfsFileSystem> NtfsFileSystem::Open(ByteSource* volume, std::string* error, long long jobId) {
  try {
    FileSystemInfo probe;
    if (!ProbeFileSystem(volume, &probe, error)) return nullptr;
    if (probe.kind != FsKind::kNtfs) {
      *error =
          volume->Name() + ": no NTFS file system" +
          (probe.kind == FsKind::kUnknown ? std::string() : std::string(" (it holds ") + FsKindName(probe.kind) + ")");
      for (const std::string& notice : probe.notices) *error += "; " + notice;
      return nullptr;
    }
    // Declared before the call: a failed open is closed after the call
    // has let the lock go, since closing takes it again.
    std::unique_ptr<NtfsFileSystem> self(new NtfsFileSystem());
    InitKYlog(&self->log_, "DM_VOLUMES", "nVOLUMES", static_cast<unsigned long>(syscall(SYS_gettid)));
    KYlogSetJobID(&self->log_, jobId);
    self->description_ = std::string("ntfs on ") + volume->Name();
    NtfsCall call(&self->log_);
    self->device_ = NtfsDevice::Create(volume, error);
    if (!self->device_) return nullptr;
    errno = 0;
    self->volume_ =
        ntfs_device_mount(self->device_->device(), static_cast<ntfs_mount_flags>(NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC));
    if (!self->volume_) {
      *error = self->ErrorText(call, "cannot open the file system", errno);
      return nullptr;
    }
    self->device_->HandedOver();
    // Every file the index holds, hidden and system ones too; the metadata
    // files are left out here, by their record numbers.
    ntfs_set_shown_files(self->volume_, TRUE, TRUE, FALSE);
    // A damaged MFT often shows only at the root folder; refuse it once here
    // rather than fail every path later.
    errno = 0;
    Inode root(ntfs_inode_open(self->volume_, FILE_root));
    if (!root.get() || !(root.get()->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
      *error = self->ErrorText(call, "cannot read the root folder", root.get() ? ENOTDIR : errno);
      return nullptr;
    }
    for (const std::string& notice : probe.notices) KYlog(&self->log_, 1, "%s", notice.c_str());
    return self;
  } catch (const std::exception& e) {
    *error = volume->Name() + ": cannot open the NTFS file system: " + e.what();
    return nullptr;
  }
}

NtfsFileSystem::~NtfsFileSystem() {
  NtfsCall call(&log_);
  if (volume_) ntfs_umount(volume_, FALSE);
  volume_ = nullptr;
  device_.reset();
}

std::string NtfsFileSystem::ErrorText(const NtfsCall& call, const std::string& what, int err) const {
  std::string reason = call.Messages();
  if (reason.empty()) reason = err != 0 ? std::strerror(err) : "no reason given";
  std::string text = description_ + ": " + what + ": " + reason;
  const std::string readError = device_ ? device_->LastReadError() : std::string();
  if (!readError.empty()) text += " (last failed read: " + readError + ")";
  return text;
}

bool NtfsFileSystem::Resolve(NtfsCall& call, const std::string& path, Inode* inode, std::string* error) {
  std::vector<std::string> names;
  if (!SplitSeamPath(path, &names, error)) {
    *error = description_ + ": " + *error;
    return false;
  }
  device_->ClearLastReadError();
  errno = 0;
  Inode current(ntfs_inode_open(volume_, FILE_root));
  if (!current.get()) {
    *error = ErrorText(call, "cannot read the root folder", errno);
    return false;
  }
  std::string walked;
  for (const std::string& name : names) {
    FileAttributes folder;
    if (!ReadAttributes(call, current.get(), &folder, error)) return false;
    if (folder.type != FileType::kDirectory) {
      *error = description_ + ": " + walked + ": not a folder";
      return false;
    }
    const bool inRoot = walked.empty();
    walked += "/" + name;
    const std::vector<ntfschar> wanted = NameOfUtf8(name);
    uint64_t reference = static_cast<uint64_t>(-1);
    if (!wanted.empty()) {
      errno = 0;
      reference = ntfs_inode_lookup_by_name(current.get(), wanted.data(), static_cast<int>(wanted.size()));
      if (reference == static_cast<uint64_t>(-1) && errno != ENOENT) {
        *error = ErrorText(call, walked + ": cannot look it up", errno);
        return false;
      }
    }
    if (reference == static_cast<uint64_t>(-1) || (inRoot && MREF(reference) < kFirstUserRecord)) {
      *error = description_ + ": " + walked + ": no such file or folder";
      return false;
    }
    errno = 0;
    Inode next(ntfs_inode_open(volume_, reference));
    if (!next.get()) {
      *error = ErrorText(call, walked + ": cannot read its MFT record " + std::to_string(MREF(reference)), errno);
      return false;
    }
    // The seam names one entry exactly. The index search may have matched
    // a short (8.3) name or, on a damaged index, another one: the folder's
    // own list settles it.
    if (!HasLongName(next.get(), current.get()->mft_no, wanted)) {
      Listing listing;
      std::string why;
      if (!ReadIndex(current.get(), &listing, &why)) {
        *error = why.empty() ? ErrorText(call, walked + ": cannot list its folder", errno)
                             : description_ + ": " + walked + ": cannot list its folder: " + why;
        return false;
      }
      auto exact = std::find_if(listing.entries.begin(), listing.entries.end(),
                                [&](const IndexEntry& e) { return e.type != FILE_NAME_DOS && e.name == wanted; });
      if (exact == listing.entries.end() || (inRoot && MREF(exact->reference) < kFirstUserRecord)) {
        *error = description_ + ": " + walked + ": no such file or folder";
        return false;
      }
      if (exact->reference != reference) {
        errno = 0;
        next = Inode(ntfs_inode_open(volume_, exact->reference));
        if (!next.get()) {
          *error =
              ErrorText(call, walked + ": cannot read its MFT record " + std::to_string(MREF(exact->reference)), errno);
          return false;
        }
      }
    }
    current = std::move(next);
  }
  *inode = std::move(current);
  return true;
}

bool NtfsFileSystem::ReadAttributes(NtfsCall& call, ntfs_inode* ni, FileAttributes* attributes, std::string* error) {
  FileAttributes a;
  const uint64_t record = ni->mft_no;
  if ((ni->flags & (FILE_ATTR_REPARSE_POINT | FILE_ATTR_ENCRYPTED)) != 0) {
    a.type = FileType::kOther;
  } else if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
    a.type = FileType::kDirectory;
    a.mode = S_IFDIR | 0755;
  } else {
    errno = 0;
    Attribute data(ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0));
    if (!data && errno != ENOENT) {
      *error = ErrorText(call, "MFT record " + std::to_string(record) + ": cannot read its data stream", errno);
      return false;
    }
    if (data && data->data_size < 0) {
      *error = description_ + ": MFT record " + std::to_string(record) + ": its data stream claims a negative size";
      return false;
    }
    a.type = FileType::kRegular;
    a.mode = S_IFREG | ((ni->flags & FILE_ATTR_READONLY) ? 0444 : 0644);
    a.size = data ? static_cast<uint64_t>(data->data_size) : 0;
  }
  a.links = 1;
  a.inode = record;
  a.accessed = TimeOfNtfs(ni->last_access_time);
  a.modified = TimeOfNtfs(ni->last_data_change_time);
  a.changed = TimeOfNtfs(ni->last_mft_change_time);
  *attributes = a;
  return true;
}

bool NtfsFileSystem::Stat(const std::string& path, FileAttributes* attributes, std::string* error) {
  try {
    NtfsCall call(&log_);
    return StatLocked(call, path, attributes, error);
  } catch (const std::exception& e) {
    *error = description_ + ": " + path + ": " + e.what();
    return false;
  }
}

bool NtfsFileSystem::StatLocked(NtfsCall& call, const std::string& path, FileAttributes* attributes,
                                std::string* error) {
  Inode inode;
  return Resolve(call, path, &inode, error) && ReadAttributes(call, inode.get(), attributes, error);
}

bool NtfsFileSystem::ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) {
  entries->clear();
  try {
    NtfsCall call(&log_);
    if (ListLocked(call, path, entries, error)) return true;
  } catch (const std::exception& e) {
    *error = description_ + ": " + path + ": cannot list the folder: " + e.what();
  }
  entries->clear();
  return false;
}

bool NtfsFileSystem::ListLocked(NtfsCall& call, const std::string& path, std::vector<DirectoryEntry>* entries,
                                std::string* error) {
  Inode folder;
  FileAttributes self;
  if (!Resolve(call, path, &folder, error) || !ReadAttributes(call, folder.get(), &self, error)) return false;
  const std::string shown = path.empty() ? "/" : path;
  if (self.type != FileType::kDirectory) {
    *error = description_ + ": " + shown + ": not a folder";
    return false;
  }
  std::vector<std::string> names;
  if (!SplitSeamPath(path, &names, error)) return false;
  const bool isRoot = names.empty();
  const uint64_t own = folder.get()->mft_no;
  Listing listing;
  std::string why;
  if (!ReadIndex(folder.get(), &listing, &why)) {
    *error = why.empty() ? ErrorText(call, shown + ": cannot read the folder", errno)
                         : description_ + ": " + shown + ": cannot read the folder: " + why;
    return false;
  }
  for (const IndexEntry& found : listing.entries) {
    const uint64_t record = MREF(found.reference);
    // A Windows volume lists a file with a long name under its short one
    // too, which would copy it twice.
    if ((isRoot && record < kFirstUserRecord) || found.type == FILE_NAME_DOS) continue;
    DirectoryEntry entry;
    const bool named = Utf8OfName(found.name.data(), static_cast<int>(found.name.size()), &entry.name);
    if (!named || !IsComponentName(entry.name)) {
      KYlog(&log_, 1, "%s: %s: MFT record %llu has a name no path can hold ([%s]); it is passed over",
            description_.c_str(), shown.c_str(), static_cast<unsigned long long>(record),
            named ? entry.name.c_str() : "not UTF-16");
      continue;
    }
    const std::string full = (isRoot ? "" : shown) + "/" + entry.name;
    // A damaged index can hold the folder itself; listing it would make
    // the folder its own child.
    if (record == own) {
      KYlog(&log_, 1, "%s: %s names its own folder (MFT record %llu); it is passed over", description_.c_str(),
            full.c_str(), static_cast<unsigned long long>(record));
      continue;
    }
    errno = 0;
    Inode child(ntfs_inode_open(volume_, found.reference));
    if (!child.get()) {
      *error = ErrorText(call, "MFT record " + std::to_string(record) + ": cannot read it", errno) + " (entry [" +
               entry.name + "] of folder [" + shown + "])";
      return false;
    }
    if (!ReadAttributes(call, child.get(), &entry.attributes, error)) {
      *error += " (entry [" + entry.name + "] of folder [" + shown + "])";
      return false;
    }
    if (entry.attributes.type == FileType::kOther) {
      const uint32_t tag = ReparseTag(child.get());
      KYlog(&log_, 1, "%s: %s is %s; it is passed over", description_.c_str(), full.c_str(),
            tag != 0 ? ("a reparse point (tag " + Hex(tag) + ")").c_str() : "encrypted or a reparse point");
      continue;
    }
    entries->push_back(std::move(entry));
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

std::unique_ptr<FileReader> NtfsFileSystem::OpenFile(const std::string& path, std::string* error) {
  try {
    // The reader closes its inode under a call of its own: this one ends first.
    std::unique_ptr<FileReader> reader;
    {
      NtfsCall call(&log_);
      reader = OpenLocked(call, path, error);
    }
    return reader;
  } catch (const std::exception& e) {
    *error = description_ + ": " + path + ": cannot open: " + e.what();
    return nullptr;
  }
}

std::unique_ptr<FileReader> NtfsFileSystem::OpenLocked(NtfsCall& call, const std::string& path, std::string* error) {
  Inode inode;
  FileAttributes attributes;
  if (!Resolve(call, path, &inode, error) || !ReadAttributes(call, inode.get(), &attributes, error)) return nullptr;
  if (attributes.type != FileType::kRegular) {
    *error = description_ + ": " + path + ": not a regular file" +
             (attributes.type == FileType::kOther ? " (encrypted or a reparse point)" : "");
    return nullptr;
  }
  const int streams = NamedStreams(inode.get());
  if (streams > 0) {
    KYlog(&log_, 1, "%s: %s has %d named data stream%s; only its unnamed data stream is read", description_.c_str(),
          path.c_str(), streams, streams == 1 ? "" : "s");
  }
  errno = 0;
  Attribute data(ntfs_attr_open(inode.get(), AT_DATA, AT_UNNAMED, 0));
  if (!data && errno != ENOENT) {
    *error = ErrorText(call, path + ": cannot open its data stream", errno);
    return nullptr;
  }
  // The size ReadAttributes saw is the stream's; the reader keeps both.
  const uint64_t size = data ? static_cast<uint64_t>(std::max<s64>(data->data_size, 0)) : 0;
  return std::unique_ptr<FileReader>(new NtfsFileReader(this, std::move(inode), data.release(), size, path));
}

bool NtfsFileSystem::ReadLink(const std::string& path, std::string* target, std::string* error) {
  target->clear();
  try {
    NtfsCall call(&log_);
    Inode inode;
    if (!Resolve(call, path, &inode, error)) return false;
  } catch (const std::exception& e) {
    *error = description_ + ": " + path + ": " + e.what();
    return false;
  }
  *error = description_ + ": " + path + ": not a link (NTFS reparse points are not read as links)";
  return false;
}

}  // namespace volumes
