#include "platform/volumes/NtfsFileSystem.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/strings/TextNumbers.h"
#include "platform/volumes/FileSystemProbe.h"

namespace volumes {

namespace {

constexpr size_t kMaxReadChunk = size_t{1} << 30;
// An NTFS name is at most 255 UTF-16 units: 765 bytes of UTF-8 and its end.
constexpr size_t kMaxNameBytes = 1024;
// MFT entries 0-15 are the metadata files ($MFT, $LogFile, $Bitmap, ...,
// $Extend) and the entries kept for them; in the root they are not files of
// the guest's.
constexpr uint64_t kFirstUserEntry = 16;
constexpr uint64_t kEntryIndexMask = 0x0000FFFFFFFFFFFFull;
// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeUnixOffset = 116444736000000000ll;
constexpr uint32_t kReparsePointAttribute = LIBFSNTFS_ATTRIBUTE_TYPE_REPARSE_POINT;
// $FILE_NAME name spaces: 0 POSIX, 1 Win32, 2 DOS (8.3 only), 3 both.
constexpr uint8_t kDosNameSpace = 2;

Timestamp TimeOfFiletime(uint64_t filetime) {
  // Floor division, so a time before 1970 keeps its nanoseconds positive;
  // a value past what int64 holds (no real time) is cut to the largest.
  const uint64_t bounded = std::min<uint64_t>(filetime, static_cast<uint64_t>(INT64_MAX));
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

// The library's account of a failure, innermost reason last, on one line.
std::string LibraryText(libfsntfs_error_t** error) {
  if (!error || !*error) return "no reason given";
  std::vector<char> text(4096, '\0');
  if (libfsntfs_error_backtrace_sprint(*error, text.data(), text.size()) < 0) {
    libfsntfs_error_sprint(*error, text.data(), text.size());
  }
  libfsntfs_error_free(error);
  std::string out(text.data());
  std::string joined;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    // "libfsntfs_x_y: unable to ..." reads better without the function.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos && line.compare(0, 3, "lib") == 0) line = line.substr(colon + 2);
    if (!line.empty() && line.back() == '.') line.pop_back();
    if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
    at = end + 1;
  }
  return joined.empty() ? "no reason given" : joined;
}

}  // namespace

// One file entry of libfsntfs, freed when it goes.
class NtfsEntry {
 public:
  NtfsEntry() = default;
  ~NtfsEntry() { Reset(); }
  NtfsEntry(NtfsEntry&& o) noexcept : entry_(o.entry_) { o.entry_ = nullptr; }
  NtfsEntry& operator=(NtfsEntry&& o) noexcept {
    if (this != &o) {
      Reset();
      entry_ = o.entry_;
      o.entry_ = nullptr;
    }
    return *this;
  }
  NtfsEntry(const NtfsEntry&) = delete;
  NtfsEntry& operator=(const NtfsEntry&) = delete;

  libfsntfs_file_entry_t** Out() {
    Reset();
    return &entry_;
  }
  libfsntfs_file_entry_t* get() const { return entry_; }
  void Reset() {
    if (entry_) libfsntfs_file_entry_free(&entry_, nullptr);
    entry_ = nullptr;
  }

 private:
  libfsntfs_file_entry_t* entry_ = nullptr;
};

namespace {

bool EntryName(const NtfsEntry& entry, std::string* name, libfsntfs_error_t** error) {
  size_t size = 0;
  if (libfsntfs_file_entry_get_utf8_name_size(entry.get(), &size, error) != 1) return false;
  if (size == 0 || size > kMaxNameBytes) {
    name->clear();
    return true;
  }
  std::vector<uint8_t> bytes(size);
  if (libfsntfs_file_entry_get_utf8_name(entry.get(), bytes.data(), bytes.size(), error) != 1) return false;
  name->assign(reinterpret_cast<const char*>(bytes.data()), strnlen(reinterpret_cast<const char*>(bytes.data()), size));
  return true;
}

bool EntryIndex(const NtfsEntry& entry, uint64_t* index, libfsntfs_error_t** error) {
  uint64_t reference = 0;
  if (libfsntfs_file_entry_get_file_reference(entry.get(), &reference, error) != 1) return false;
  *index = reference & kEntryIndexMask;
  return true;
}

// The tag of the entry's reparse point, 0 when it cannot be read.
uint32_t ReparseTag(const NtfsEntry& entry) {
  int count = 0;
  if (libfsntfs_file_entry_get_number_of_attributes(entry.get(), &count, nullptr) != 1) return 0;
  for (int i = 0; i < count; ++i) {
    libfsntfs_attribute_t* attribute = nullptr;
    if (libfsntfs_file_entry_get_attribute_by_index(entry.get(), i, &attribute, nullptr) != 1) continue;
    uint32_t type = 0;
    uint32_t tag = 0;
    const bool found = libfsntfs_attribute_get_type(attribute, &type, nullptr) == 1 && type == kReparsePointAttribute &&
                       libfsntfs_reparse_point_attribute_get_tag(attribute, &tag, nullptr) == 1;
    libfsntfs_attribute_free(&attribute, nullptr);
    if (found) return tag;
  }
  return 0;
}

// Whether the name the entry was listed by is a short (8.3) name only: a
// Windows volume lists a file with a long name under both, and the short
// one would copy it twice.
bool IsShortNameOnly(const NtfsEntry& entry) {
  int index = -1;
  if (libfsntfs_file_entry_get_name_attribute_index(entry.get(), &index, nullptr) != 1 || index < 0) return false;
  libfsntfs_attribute_t* attribute = nullptr;
  if (libfsntfs_file_entry_get_attribute_by_index(entry.get(), index, &attribute, nullptr) != 1) return false;
  uint8_t space = 0;
  const bool shortOnly =
      libfsntfs_file_name_attribute_get_name_space(attribute, &space, nullptr) == 1 && space == kDosNameSpace;
  libfsntfs_attribute_free(&attribute, nullptr);
  return shortOnly;
}

std::string Hex(uint32_t v) { return platform::HexText(v, 8, platform::HexCase::kUpper); }

}  // namespace

class NtfsFileReader : public FileReader {
 public:
  NtfsFileReader(NtfsFileSystem* owner, NtfsEntry entry, uint64_t size, std::string path)
      : owner_(owner), entry_(std::move(entry)), size_(size), path_(std::move(path)) {}
  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got, std::string* error) override {
    *got = 0;
    if (offset >= size_) return true;
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    owner_->io_->ClearLastReadError();
    char* out = static_cast<char*>(buffer);
    while (*got < length) {
      libfsntfs_error_t* libraryError = nullptr;
      const size_t want = std::min(length - *got, kMaxReadChunk);
      const ssize_t done = libfsntfs_file_entry_read_buffer_at_offset(
          entry_.get(), out + *got, want, static_cast<off64_t>(offset + *got), &libraryError);
      if (done < 0) {
        *error = owner_->ErrorText(path_ + ": cannot read at offset " + std::to_string(offset + *got), &libraryError);
        return false;
      }
      if (done == 0) break;
      *got += static_cast<size_t>(done);
    }
    return true;
  }

 private:
  NtfsFileSystem* owner_;
  NtfsEntry entry_;
  uint64_t size_;
  std::string path_;
};

std::unique_ptr<NtfsFileSystem> NtfsFileSystem::Open(ByteSource* volume, std::string* error, long long jobId) {
  FileSystemInfo probe;
  if (!ProbeFileSystem(volume, &probe, error)) return nullptr;
  if (probe.kind != FsKind::kNtfs) {
    *error =
        volume->Name() + ": no NTFS file system" +
        (probe.kind == FsKind::kUnknown ? std::string() : std::string(" (it holds ") + FsKindName(probe.kind) + ")");
    for (const std::string& notice : probe.notices) *error += "; " + notice;
    return nullptr;
  }
  std::unique_ptr<NtfsFileSystem> self(new NtfsFileSystem());
  InitKYlog(&self->log_, "DM_VOLUMES", "nVOLUMES", static_cast<unsigned long>(syscall(SYS_gettid)));
  KYlogSetJobID(&self->log_, jobId);
  self->description_ = std::string("ntfs on ") + volume->Name();
  self->io_ = NtfsIoHandle::Create(volume, error);
  if (!self->io_) return nullptr;
  libfsntfs_error_t* libraryError = nullptr;
  if (libfsntfs_volume_initialize(&self->volume_, &libraryError) != 1) {
    *error = self->ErrorText("cannot set up the NTFS library", &libraryError);
    return nullptr;
  }
  if (libfsntfs_volume_open_file_io_handle(self->volume_, self->io_->handle(), LIBFSNTFS_OPEN_READ, &libraryError) !=
      1) {
    *error = self->ErrorText("cannot open the file system", &libraryError);
    libfsntfs_volume_free(&self->volume_, nullptr);
    self->volume_ = nullptr;
    return nullptr;
  }
  // A damaged MFT often shows only at the root folder; refuse it once here
  // rather than fail every path later.
  NtfsEntry root;
  if (libfsntfs_volume_get_root_directory(self->volume_, root.Out(), &libraryError) != 1 ||
      libfsntfs_file_entry_has_directory_entries_index(root.get(), &libraryError) != 1) {
    *error = self->ErrorText("cannot read the root folder", &libraryError);
    return nullptr;
  }
  for (const std::string& notice : probe.notices) KYlog(&self->log_, 1, "%s", notice.c_str());
  return self;
}

NtfsFileSystem::~NtfsFileSystem() {
  if (volume_) {
    libfsntfs_volume_close(volume_, nullptr);
    libfsntfs_volume_free(&volume_, nullptr);
  }
}

std::string NtfsFileSystem::ErrorText(const std::string& what, libfsntfs_error_t** libraryError) const {
  std::string text = description_ + ": " + what + ": " + LibraryText(libraryError);
  const std::string readError = io_ ? io_->LastReadError() : std::string();
  if (!readError.empty()) text += " (last failed read: " + readError + ")";
  return text;
}

bool NtfsFileSystem::Resolve(const std::string& path, NtfsEntry* entry, std::string* error) {
  std::vector<std::string> names;
  if (!SplitSeamPath(path, &names, error)) {
    *error = description_ + ": " + *error;
    return false;
  }
  io_->ClearLastReadError();
  libfsntfs_error_t* libraryError = nullptr;
  NtfsEntry current;
  if (libfsntfs_volume_get_root_directory(volume_, current.Out(), &libraryError) != 1) {
    *error = ErrorText("cannot read the root folder", &libraryError);
    return false;
  }
  std::string walked;
  for (const std::string& name : names) {
    FileAttributes folder;
    if (!ReadAttributes(current, &folder, error)) return false;
    if (folder.type != FileType::kDirectory) {
      *error = description_ + ": " + walked + ": not a folder";
      return false;
    }
    const bool inRoot = walked.empty();
    walked += "/" + name;
    NtfsEntry next;
    const int found = libfsntfs_file_entry_get_sub_file_entry_by_utf8_name(
        current.get(), reinterpret_cast<const uint8_t*>(name.data()), name.size(), next.Out(), &libraryError);
    if (found < 0) {
      *error = ErrorText(walked + ": cannot look it up", &libraryError);
      return false;
    }
    std::string foundName;
    uint64_t index = 0;
    if (found == 1 && (!EntryName(next, &foundName, &libraryError) || !EntryIndex(next, &index, &libraryError))) {
      *error = ErrorText(walked + ": cannot read its name", &libraryError);
      return false;
    }
    // The library matches names as Windows does, ignoring case; the seam
    // names one entry exactly, so another spelling is looked for by hand.
    if (found == 1 && foundName != name) {
      bool exact = false;
      int count = 0;
      if (libfsntfs_file_entry_get_number_of_sub_file_entries(current.get(), &count, &libraryError) != 1) {
        *error = ErrorText(walked + ": cannot list its folder", &libraryError);
        return false;
      }
      for (int i = 0; i < count && !exact; ++i) {
        if (libfsntfs_file_entry_get_sub_file_entry_by_index(current.get(), i, next.Out(), &libraryError) != 1 ||
            !EntryName(next, &foundName, &libraryError) || !EntryIndex(next, &index, &libraryError)) {
          *error = ErrorText(walked + ": cannot list its folder", &libraryError);
          return false;
        }
        exact = foundName == name;
      }
      if (!exact) next.Reset();
    }
    if (found == 0 || !next.get() || (inRoot && index < kFirstUserEntry)) {
      *error = description_ + ": " + walked + ": no such file or folder";
      return false;
    }
    current = std::move(next);
  }
  *entry = std::move(current);
  return true;
}

bool NtfsFileSystem::ReadAttributes(NtfsEntry& entry, FileAttributes* attributes, std::string* error) {
  libfsntfs_error_t* libraryError = nullptr;
  uint32_t flags = 0;
  uint64_t index = 0;
  uint64_t accessed = 0;
  uint64_t modified = 0;
  uint64_t changed = 0;
  if (libfsntfs_file_entry_get_file_attribute_flags(entry.get(), &flags, &libraryError) != 1 ||
      !EntryIndex(entry, &index, &libraryError) ||
      libfsntfs_file_entry_get_access_time(entry.get(), &accessed, &libraryError) != 1 ||
      libfsntfs_file_entry_get_modification_time(entry.get(), &modified, &libraryError) != 1 ||
      libfsntfs_file_entry_get_entry_modification_time(entry.get(), &changed, &libraryError) != 1) {
    *error = ErrorText("MFT entry: cannot read its attributes", &libraryError);
    return false;
  }
  const int isFolder = libfsntfs_file_entry_has_directory_entries_index(entry.get(), &libraryError);
  if (isFolder < 0) {
    *error = ErrorText("MFT entry " + std::to_string(index) + ": cannot read its index", &libraryError);
    return false;
  }
  FileAttributes a;
  if ((flags & (LIBFSNTFS_FILE_ATTRIBUTE_FLAG_REPARSE_POINT | LIBFSNTFS_FILE_ATTRIBUTE_FLAG_ENCRYPTED)) != 0) {
    a.type = FileType::kOther;
  } else if (isFolder == 1) {
    a.type = FileType::kDirectory;
    a.mode = S_IFDIR | 0755;
  } else {
    size64_t size = 0;
    if (libfsntfs_file_entry_get_size(entry.get(), &size, &libraryError) != 1) {
      *error = ErrorText("MFT entry " + std::to_string(index) + ": cannot read its size", &libraryError);
      return false;
    }
    a.type = FileType::kRegular;
    a.mode = S_IFREG | ((flags & LIBFSNTFS_FILE_ATTRIBUTE_FLAG_READ_ONLY) ? 0444 : 0644);
    a.size = size;
  }
  a.links = 1;
  a.inode = index;
  a.accessed = TimeOfFiletime(accessed);
  a.modified = TimeOfFiletime(modified);
  a.changed = TimeOfFiletime(changed);
  *attributes = a;
  return true;
}

bool NtfsFileSystem::Stat(const std::string& path, FileAttributes* attributes, std::string* error) {
  NtfsEntry entry;
  return Resolve(path, &entry, error) && ReadAttributes(entry, attributes, error);
}

bool NtfsFileSystem::ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) {
  entries->clear();
  NtfsEntry folder;
  FileAttributes self;
  if (!Resolve(path, &folder, error) || !ReadAttributes(folder, &self, error)) return false;
  const std::string shown = path.empty() ? "/" : path;
  if (self.type != FileType::kDirectory) {
    *error = description_ + ": " + shown + ": not a folder";
    return false;
  }
  std::vector<std::string> names;
  if (!SplitSeamPath(path, &names, error)) return false;
  const bool isRoot = names.empty();
  libfsntfs_error_t* libraryError = nullptr;
  int count = 0;
  if (libfsntfs_file_entry_get_number_of_sub_file_entries(folder.get(), &count, &libraryError) != 1) {
    *error = ErrorText(shown + ": cannot read the folder", &libraryError);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    NtfsEntry child;
    DirectoryEntry entry;
    uint64_t index = 0;
    if (libfsntfs_file_entry_get_sub_file_entry_by_index(folder.get(), i, child.Out(), &libraryError) != 1 ||
        !EntryName(child, &entry.name, &libraryError) || !EntryIndex(child, &index, &libraryError)) {
      *error = ErrorText(shown + ": cannot read entry " + std::to_string(i) + " of the folder", &libraryError);
      entries->clear();
      return false;
    }
    if ((isRoot && index < kFirstUserEntry) || IsShortNameOnly(child)) continue;
    if (!IsComponentName(entry.name)) {
      KYlog(&log_, 1, "%s: %s: MFT entry %llu has a name no path can hold ([%s]); it is passed over",
            description_.c_str(), shown.c_str(), static_cast<unsigned long long>(index), entry.name.c_str());
      continue;
    }
    if (!ReadAttributes(child, &entry.attributes, error)) {
      *error += " (entry [" + entry.name + "] of folder [" + shown + "])";
      entries->clear();
      return false;
    }
    if (entry.attributes.type == FileType::kOther) {
      const std::string full = (isRoot ? "" : shown) + "/" + entry.name;
      const uint32_t tag = ReparseTag(child);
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
  NtfsEntry entry;
  FileAttributes attributes;
  if (!Resolve(path, &entry, error) || !ReadAttributes(entry, &attributes, error)) return nullptr;
  if (attributes.type != FileType::kRegular) {
    *error = description_ + ": " + path + ": not a regular file" +
             (attributes.type == FileType::kOther ? " (encrypted or a reparse point)" : "");
    return nullptr;
  }
  int streams = 0;
  libfsntfs_error_t* libraryError = nullptr;
  if (libfsntfs_file_entry_get_number_of_alternate_data_streams(entry.get(), &streams, &libraryError) != 1) {
    libfsntfs_error_free(&libraryError);
    streams = 0;
  }
  if (streams > 0) {
    KYlog(&log_, 1, "%s: %s has %d named data stream%s; only its unnamed data stream is read", description_.c_str(),
          path.c_str(), streams, streams == 1 ? "" : "s");
  }
  return std::make_unique<NtfsFileReader>(this, std::move(entry), attributes.size, path);
}

bool NtfsFileSystem::ReadLink(const std::string& path, std::string* target, std::string* error) {
  NtfsEntry entry;
  if (!Resolve(path, &entry, error)) return false;
  target->clear();
  *error = description_ + ": " + path + ": not a link (NTFS reparse points are not read as links)";
  return false;
}

}  // namespace volumes
