// The file-system seam: what a directory walk and a file backup need of a
// guest volume, whether its files are a folder on the host
// (HostFileSystem.h) or live inside a partition of a virtual disk
// (Ext2FileSystem.h). See docs/volumes.md.
//
// Paths are relative to the file system's root, with '/' between names; ""
// and "/" are the root, empty and "." names are skipped, and ".." is refused,
// so no path leaves the root. No operation follows a symbolic link, neither
// the last name nor one on the way: a link on the way is "not a folder".
// Every failure is false (or null) with a text naming the file system, the
// path and what is wrong; nothing throws. An object and the readers it opened
// are used by one thread at a time; a reader must not outlive its file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace volumes {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const Timestamp& o) const { return seconds == o.seconds && nanoseconds == o.nanoseconds; }
};

struct FileAttributes {
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // type and permission bits, as Linux's st_mode
  uint64_t size = 0;  // bytes; a link's size is its target's length
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t links = 0;  // hard links
  uint64_t inode = 0;  // unique within the file system
  Timestamp accessed;
  Timestamp modified;
  Timestamp changed;  // status change
};

struct DirectoryEntry {
  std::string name;
  FileAttributes attributes;
};

// An entry a listing left out: its name with every byte that is not
// printable ASCII written as \xNN (it may hold a "/" or a NUL), and why.
struct PassedOverEntry {
  std::string name;
  std::string why;
};
// `name` as PassedOverEntry::name spells it.
std::string PrintableName(const std::string& name);

// One regular file opened for reading.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // The file's size when it was opened.
  virtual uint64_t Size() const = 0;
  // Reads up to `length` bytes at `offset` into `buffer`; `*got` is less
  // than `length` only at the end of the file (0 at or past it). Holes read
  // as zeros.
  // `*got` counts what was read before a failure too, so a caller can keep
  // what could be read of a damaged file.
  [[nodiscard]] virtual bool ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got, std::string* error) = 0;
  // The first range at or after `offset` that may hold data: [*start, *end),
  // with everything from `offset` to *start a hole that reads as zeros;
  // *start is Size() when only holes are left. Lets a caller send holes
  // instead of reading zeros, so the cost follows the data the file holds,
  // not the size it claims. By default all of the rest is data.
  virtual void NextData(uint64_t offset, uint64_t* start, uint64_t* end) {
    *start = offset < Size() ? offset : Size();
    *end = Size();
  }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // What the file system is, for messages ("ext4 on disk.vmdk#p2").
  virtual std::string Describe() const = 0;
  // The attributes of `path` itself (a link is reported as a link).
  [[nodiscard]] virtual bool Stat(const std::string& path, FileAttributes* attributes, std::string* error) = 0;
  // The folder's entries without "." and "..", sorted by name (byte order).
  [[nodiscard]] virtual bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries,
                                           std::string* error) = 0;
  // ListDirectory that passes over what it cannot hand out (a name no path
  // can hold, an extra "." or "..", an entry whose inode cannot be read)
  // instead of failing the whole folder: each one is added to `passedOver`.
  // False only when the folder itself cannot be read. By default
  // ListDirectory, which hands out what it lists.
  [[nodiscard]] virtual bool ListDirectoryPassingOver(const std::string& path, std::vector<DirectoryEntry>* entries,
                                                      std::vector<PassedOverEntry>* passedOver, std::string* error) {
    (void)passedOver;
    return ListDirectory(path, entries, error);
  }
  // Opens a regular file; anything else (a link, a folder, a device, a FIFO)
  // is refused without being opened.
  virtual std::unique_ptr<FileReader> OpenFile(const std::string& path, std::string* error) = 0;
  // The target of the link at `path`, as stored.
  [[nodiscard]] virtual bool ReadLink(const std::string& path, std::string* target, std::string* error) = 0;
};

// The longest link target either implementation returns (Linux's PATH_MAX).
constexpr size_t kMaxLinkTarget = 4096;

// Splits a seam path into its names; false with `error` for "..".
[[nodiscard]] bool SplitSeamPath(const std::string& path, std::vector<std::string>* names, std::string* error);
// Whether a name read out of a file system can be one component of a seam
// path: not empty, not "." or "..", no "/" and no NUL. A damaged folder can
// hold any bytes as a name; one that fails here would name another path.
bool IsComponentName(const std::string& name);
// The type a Linux mode's type bits say.
FileType FileTypeOfMode(uint32_t mode);

}  // namespace volumes
