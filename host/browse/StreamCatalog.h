// What `ls`, `dump` and `restore --include` see of a stream (or of the set
// it begins), read through the streams' indexes: a tree of paths
//
//   VM                     by GUID (or display name, from its .vmx)
//   VM/disk                an image disk: its guest volumes below it
//   VM/disk/volume/path    a file of a guest volume: "<disk>-p<N>", or the
//                          file system's label, UUID or the GPT partition GUID
//   VM/file                a configuration file
//   VM/collection/path     a folder disk's node
//   VM/volume/path         a file-level entry of a `files` stream
//
// The catalog owns the streams, the disks' byte sources (each across its
// chain, with bases from --base and --search) and the file systems it
// opened; they live as long as it does. Errors are InputError (a stream
// that cannot be opened or indexed, a path that names nothing) or, for one
// entry, a false return with the reason. One thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/streamsource/StreamDiskSource.h"
#include "platform/volumes/FileSystem.h"
#include "platform/volumes/Volumes.h"

namespace dmhost {

enum class EntryType { kFolder, kFile, kLink, kOther };

struct BrowseEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  uint32_t mode = 0;  // permission bits; 0 for the levels a stream makes (VM, disk, volume)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mtimeNanos = 0;
  bool hasAttributes = false;  // mode, owner and time are the entry's own
  std::string linkTarget;
  std::string note;  // what a level is: "disk", "ext4 volume \"data\"", the VM's display name
};

// Where a path leads.
struct BrowseNode {
  enum Kind { kRoot, kVm, kDisk, kVolume, kItem, kItemFolder } kind = kRoot;
  std::string vm;
  size_t disk = 0;        // kDisk, kVolume: index into the catalog's disks
  size_t volume = 0;      // kVolume: index into that disk's volumes
  std::string path;       // kVolume: path in the file system; kItemFolder: the prefix of the items below
  std::string itemGroup;  // kItem/kItemFolder: "collection:<name>" or "entries:<volume>"
  size_t item = 0;        // kItem: index into the catalog's items
  BrowseEntry self;
};

class StreamCatalog {
 public:
  // Opens `stream` (and the rest of its set) and every index. `bases` and
  // `searchDirs` give the streams an incremental's base may come from;
  // the folder of `stream` is always searched. Notes go to standard error.
  StreamCatalog(const std::string& stream, const std::vector<std::string>& bases,
                const std::vector<std::string>& searchDirs);
  ~StreamCatalog();
  StreamCatalog(const StreamCatalog&) = delete;
  StreamCatalog& operator=(const StreamCatalog&) = delete;

  // The node `path` names; false with the reason when it names nothing.
  [[nodiscard]] bool Resolve(const std::string& path, BrowseNode* node, std::string* why);
  // The entries of a folder node, sorted by name; false with the reason.
  [[nodiscard]] bool List(const BrowseNode& node, std::vector<BrowseEntry>* entries, std::string* why);
  // The child of a folder node by name.
  [[nodiscard]] bool Child(const BrowseNode& node, const std::string& name, BrowseNode* child, std::string* why);
  // Writes the bytes of a file node to `fd`; false with the reason.
  [[nodiscard]] bool WriteFile(const BrowseNode& node, int fd, std::string* why);
  // Writes the raw image of a disk node to `fd` (a new, empty file), leaving
  // what reads as zeros unwritten (sparse); false with the reason.
  [[nodiscard]] bool WriteDiskImage(const BrowseNode& node, int fd, std::string* why);
  // Opens a file node for reading in pieces: a guest volume's file.
  std::unique_ptr<volumes::FileReader> OpenVolumeFile(const BrowseNode& node, std::string* why);

 private:
  struct Item {
    size_t stream = 0;
    uint64_t index = 0;
    std::string vm;
    std::string group;  // "" (a configuration file), "collection:<name>", "entries:<volume>"
    std::string path;   // below the group; the file's name for a configuration file
    streamsource::ItemEntry entry;
  };
  struct Disk {
    size_t stream = 0;
    uint64_t index = 0;
    streamsource::DiskEntry entry;
    bool opened = false;
    std::string openError;
    std::unique_ptr<streamsource::StreamDiskSource> source;
    volumes::DiskVolumes volumes;
    std::vector<std::unique_ptr<volumes::RangeByteSource>> ranges;
    std::vector<std::unique_ptr<volumes::FileSystem>> fileSystems;  // by volume; null when not readable
    std::vector<std::string> fsErrors;
  };
  struct Vm {
    std::string displayName;
    bool hasHeader = false;
  };

  void Load(size_t stream);
  void LearnDisplayNames();
  bool OpenDisk(Disk* d, std::string* why);
  std::string VolumeName(const Disk& d, size_t v) const;
  bool ItemBytes(const Item& item, int fd, std::string* why);
  BrowseEntry ItemEntryOf(const Item& item, const std::string& name) const;
  std::string FindVm(const std::string& given, std::string* why) const;

  std::vector<std::shared_ptr<streamsource::IndexedStream>> streams_;
  streamsource::StreamLibrary library_;
  std::map<std::string, Vm> vms_;
  std::vector<std::unique_ptr<Disk>> disks_;
  std::vector<Item> items_;
};

// "-rw-r--r--" from a type and permission bits.
std::string ModeText(EntryType type, uint32_t mode);
// "2027-01-04 18:00:00" (UTC), "-" for an entry without a time.
std::string TimeText(const BrowseEntry& e);

}  // namespace dmhost
