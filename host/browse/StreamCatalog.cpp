/*
 * Presents a stream, or a set of streams, as a tree of paths: VMs, below them disks, configuration
 * files and item folders, and below the disks their volumes and files. The constructor opens the
 * streams, and Load turns their indexes into the tables vms_, disks_ and items_ that the other
 * methods search. Resolve walks a path by calling Child once per name, and List shows what lies
 * below the node it reached. Disks are opened on first use by OpenDisk, which keeps the outcome.
 * WriteFile and WriteDiskImage take a resolved node and send its bytes to a descriptor.
 */
#include "host/browse/StreamCatalog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "host/stream/StreamSet.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"

namespace dmhost {

using streamsource::ItemEntry;

namespace {

// The most bytes of a .vmx read for the VM's display name.
constexpr uint64_t kMaxVmxBytes = 1u << 20;

// Loops because write may take only part of the bytes. An interrupted call is repeated, and a
// result of 0, which sets no errno, is reported as EIO.
bool WriteAll(int fd, const char* p, size_t n, std::string* why) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *why = "cannot write the output: " + ErrnoText(w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// `displayName = "web02"` of a .vmx, "" when none.
std::string DisplayNameOf(const std::string& vmx) {
  // Unlike ReadVmxValues, this scan passes over lines it cannot use instead of rejecting the text,
  // and the first quoted display name wins rather than the last.
  size_t at = 0;
  while (at < vmx.size()) {
    size_t end = vmx.find('\n', at);
    if (end == std::string::npos) end = vmx.size();
    std::string line = vmx.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "displayname") continue;
    const size_t q1 = line.find('"', eq), q2 = line.rfind('"');
    // In `displayName = "web02"` the quotes are at 14 and 20, so 5 characters from 15 on are
    // taken. Searching for the last quote from the end keeps quotes inside the name, and a lone
    // quote fails q2 > q1.
    if (q1 != std::string::npos && q2 > q1) return line.substr(q1 + 1, q2 - q1 - 1);
  }
  return "";
}

// Child compares nodeType with 2 directly to recognise a folder, so that test and this mapping
// have to agree.
EntryType TypeOfNode(uint32_t nodeType) {
  switch (nodeType) {
    case 1:
      return EntryType::kFile;
    case 2:
      return EntryType::kFolder;
    case 3:
      return EntryType::kLink;
    default:
      return EntryType::kOther;
  }
}

EntryType TypeOf(volumes::FileType t) {
  switch (t) {
    case volumes::FileType::kRegular:
      return EntryType::kFile;
    case volumes::FileType::kDirectory:
      return EntryType::kFolder;
    case volumes::FileType::kSymlink:
      return EntryType::kLink;
    default:
      return EntryType::kOther;
  }
}

// For levels that have no node with attributes of its own, such as a VM, a disk or a volume. They
// are typed as folders because a path can go on below them.
BrowseEntry Level(const std::string& name, uint64_t size, const std::string& note) {
  BrowseEntry e;
  e.name = name;
  e.type = EntryType::kFolder;
  e.size = size;
  e.note = note;
  return e;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Octal 0755 on a folder gives "drwxr-xr-x". The loop shifts 0400 right by i, so i = 0 tests the
// owner's read bit and i = 8 the execute bit for others.
std::string ModeText(EntryType type, uint32_t mode) {
  std::string s = "?---------";
  s[0] = type == EntryType::kFolder ? 'd' : type == EntryType::kLink ? 'l' : type == EntryType::kFile ? '-' : '?';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[1 + i] = rwx[i];
  }
  // The special bits share the execute columns, so they have to be written after the loop. A
  // lowercase letter says that the execute bit is set as well: 04755 on a file gives "-rwsr-xr-x",
  // 04644 gives "-rwSr--r--".
  if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) s[9] = (mode & 01) ? 't' : 'T';
  return s;
}

// The time is given in UTC, so the output does not depend on the local time zone; an mtime of 0
// gives "1970-01-01 00:00:00". Entries without attributes show "-".
std::string TimeText(const BrowseEntry& e) {
  if (!e.hasAttributes) return "-";
  const time_t t = static_cast<time_t>(e.mtime);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return "-";
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Throws InputError when a stream, a base or a search folder cannot be used, so a catalog that
// exists has all its streams open. Notes that do not stop the work go to standard error, which
// leaves standard output to the caller.
StreamCatalog::StreamCatalog(const std::string& stream, const std::vector<std::string>& bases,
                             const std::vector<std::string>& searchDirs) {
  std::vector<std::string> members;
  std::string note, error;
  if (!FindSetMembers(stream, &members, &note, &error)) throw InputError(error);
  if (!note.empty()) std::fprintf(stderr, "dmhost: %s\n", note.c_str());
  for (const std::string& m : members) {
    std::string indexNote;
    std::shared_ptr<streamsource::IndexedStream> s = streamsource::IndexedStream::Open(m, &indexNote, &error);
    if (!s) throw InputError(error);
    if (!indexNote.empty()) std::fprintf(stderr, "dmhost: %s\n", indexNote.c_str());
    streams_.push_back(s);
    // The library gets the stream that is already open; OpenDisk later hands the library to
    // StreamDiskSource::Open.
    library_.AddOpen(s);
  }
  for (const std::string& b : bases) {
    if (!streamsource::LooksLikeStream(b)) throw InputError(b + ": not a stream file (--base)");
    library_.AddStream(b);
  }
  std::vector<std::string> dirs = searchDirs;
  // The stream's own folder is always searched too, after the folders the caller named.
  dirs.push_back(DirName(stream));
  for (const std::string& d : dirs) {
    if (!library_.AddFolder(d, &error)) throw InputError(error);
  }
  // Load takes a position in streams_, and disks and items keep that position, so the order of
  // streams_ must not change from here on. The display names come last because they are found by
  // searching the finished items_.
  for (size_t i = 0; i < streams_.size(); ++i) Load(i);
  LearnDisplayNames();
}

StreamCatalog::~StreamCatalog() = default;

// Fills the tables from the index of one stream alone; no item data is read here. Disks come from
// the index's disk table, and the remaining entries are sorted into VM, group and path by taking
// their names apart. Names that do not fit the expected form are passed over without an error.
void StreamCatalog::Load(size_t stream) {
  const streamsource::StreamIndex& index = streams_[stream]->Index();
  for (uint64_t i = 0; i < index.DiskCount(); ++i) {
    const streamsource::DiskEntry d = index.Disk(i);
    // A disk with neither a container nor any spans has nothing to show.
    if (!(d.flags & streamsource::kDiskHasContainer) && d.spanCount == 0) continue;
    std::unique_ptr<Disk> disk(new Disk());
    disk->stream = stream;
    disk->index = i;
    disk->entry = d;
    // The bare lookup creates the VM if it is new, so a VM known only by its disks appears in the
    // list as well.
    vms_[d.vm];
    disks_.push_back(std::move(disk));
  }
  for (uint64_t i = 0; i < index.ItemCount(); ++i) {
    const ItemEntry e = index.Item(i);
    Item item;
    item.stream = stream;
    item.index = i;
    item.entry = e;
    if (e.headerKind == streamsource::kItemFileEntry) {
      // "<VM GUID>\<volume>/<path>"
      const size_t bs = e.name.find('\\');
      if (bs == std::string::npos || bs == 0) continue;
      item.vm = e.name.substr(0, bs);
      const std::string rest = e.name.substr(bs + 1);
      const size_t slash = rest.find('/');
      // For "G\C/etc/hosts" the VM is G, the group "entries:C" and the path "etc/hosts". Without a
      // slash the count is npos, so the whole rest becomes the group and the path stays empty.
      item.group = "entries:" + rest.substr(0, slash);
      item.path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    } else {
      // "\<VM GUID>[\<name>[\<rest>]]"
      if (e.name.size() < 2 || e.name[0] != '\\') continue;
      // "\G" alone is the header of VM G and makes no item. "\G\conf.vmx" is a configuration file
      // with an empty group, and "\G\d1\a/b" in a collection has the group "collection:d1" and the
      // path "a/b". The prefixes keep a collection and file entries of the same name apart.
      const size_t b1 = e.name.find('\\', 1);
      item.vm = e.name.substr(1, b1 == std::string::npos ? std::string::npos : b1 - 1);
      if (item.vm.empty()) continue;
      if (b1 == std::string::npos) {
        vms_[item.vm].hasHeader = true;
        continue;
      }
      const size_t b2 = e.name.find('\\', b1 + 1);
      const std::string second = e.name.substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
      if (second.empty()) continue;
      if (e.headerKind == streamsource::kItemCollection) {
        item.group = "collection:" + second;
        item.path = b2 == std::string::npos ? "" : e.name.substr(b2 + 1);
      } else {
        if (b2 != std::string::npos || (e.flags & streamsource::kItemP4)) continue;  // disks come from the disks' table
        item.path = second;
      }
    }
    // The empty path keeps a container out of the listing of its own folder, while its group still
    // makes List and Child offer that folder below the VM.
    if (!item.group.empty() && item.path.empty()) {
      vms_[item.vm];
      items_.push_back(item);  // a container: the group exists even when empty
      continue;
    }
    vms_[item.vm];
    items_.push_back(item);
  }
}

// Looks for names only among configuration files, which are the items without a group. If a VM has
// several .vmx files, the last one read sets the name.
void StreamCatalog::LearnDisplayNames() {
  for (const Item& item : items_) {
    if (!item.group.empty() || item.path.size() < 4 || Lower(item.path.substr(item.path.size() - 4)) != ".vmx")
      continue;
    // Tested before the pieces are read into memory. A larger file is left alone, and the VM can
    // still be reached by its GUID.
    if (item.entry.dataBytes > kMaxVmxBytes) continue;
    std::string text;
    const streamsource::StreamIndex& index = streams_[item.stream]->Index();
    bool ok = true;
    // The pieces are joined in index order, since a line may run across the border between two. A
    // failed read ends the loop and leaves the name as it was; it is not reported, because the
    // name is only a convenience.
    for (uint64_t p = 0; p < item.entry.pieceCount && ok; ++p) {
      const streamsource::PieceEntry piece = index.Piece(item.entry.firstPiece + p);
      std::string part(static_cast<size_t>(piece.length), '\0');
      std::string why;
      ok = streams_[item.stream]->ReadPiece(piece, 0, &part[0], part.size(), &why);
      text += part;
    }
    if (ok) vms_[item.vm].displayName = DisplayNameOf(text);
  }
}

// Returns the GUID as the stream spells it, which is the key of vms_, or "" with the reason in
// `why`. An exact GUID wins at once. After that GUIDs are compared without regard to case, but
// display names must match exactly, and two VMs that fit are refused rather than one being picked.
std::string StreamCatalog::FindVm(const std::string& given, std::string* why) const {
  if (vms_.count(given)) return given;
  std::vector<std::string> found;
  for (const auto& v : vms_) {
    // One test with || adds a VM once even when both its GUID and its name match, so it is not
    // mistaken for two.
    if (Lower(v.first) == Lower(given) || (!v.second.displayName.empty() && v.second.displayName == given)) {
      found.push_back(v.first);
    }
  }
  if (found.size() == 1) return found[0];
  *why = found.empty() ? "no VM \"" + given + "\" in the stream (give its GUID or display name)"
                       : "more than one VM is named \"" + given + "\": give its GUID";
  return "";
}

// Opens the disk and its file systems at the first call and only reports the kept result after
// that. `opened` is set before the attempt, so a failure is remembered as well and is not tried
// again. Whether `source` is set tells success from failure.
bool StreamCatalog::OpenDisk(Disk* d, std::string* why) {
  if (d->opened) {
    if (!d->source) *why = d->openError;
    return d->source != nullptr;
  }
  d->opened = true;
  d->source = streamsource::StreamDiskSource::Open(streams_[d->stream], d->index, &library_, &d->openError);
  if (!d->source) {
    *why = d->openError;
    return false;
  }
  std::string error;
  if (!volumes::FindVolumes(d->source.get(), &d->volumes, &error)) {
    d->openError = d->source->Name() + ": " + error;
    // Dropping the source marks the disk as failed for later calls, which then return the kept
    // openError.
    d->source.reset();
    *why = d->openError;
    return false;
  }
  // ranges, fileSystems and fsErrors each get one element per volume, so one index serves them and
  // d->volumes.volumes alike. A volume that cannot be read gets a null file system and a reason,
  // and the disk's other volumes stay usable.
  for (const volumes::Volume& v : d->volumes.volumes) {
    // The file system reads through the range and the range through d->source, by plain pointers.
    // Each object is held by its own unique_ptr, so it stays in place when the vector grows.
    d->ranges.emplace_back(new volumes::RangeByteSource(d->source.get(), v.partition.start, v.partition.length,
                                                        d->source->Name() + "#p" + std::to_string(v.partition.index)));
    std::unique_ptr<volumes::FileSystem> fs;
    std::string fsError;
    if (volumes::CanReadFiles(v.fileSystem.kind)) {
      fs = volumes::OpenFileSystem(d->ranges.back().get(), v.fileSystem.kind, &fsError);
    } else {
      fsError =
          "a file system this program does not read (" + std::string(volumes::FsKindName(v.fileSystem.kind)) + ")";
    }
    d->fileSystems.push_back(std::move(fs));
    d->fsErrors.push_back(fsError);
  }
  return true;
}

std::string StreamCatalog::VolumeName(const Disk& d, size_t v) const {
  // Uses the partition's number and not the position v, and the two can differ: a first volume in
  // partition 3 of disk "web" is named "web-p3".
  return d.entry.name + "-p" + std::to_string(d.volumes.volumes[v].partition.index);
}

BrowseEntry StreamCatalog::ItemEntryOf(const Item& item, const std::string& name) const {
  BrowseEntry e;
  e.name = name;
  const ItemEntry& it = item.entry;
  e.size = it.headerKind == streamsource::kItemFileHeader ? it.size : it.size;
  // Items of this kind are returned without mode, owner and time; the fields set further down
  // apply to the other kinds only.
  if (it.headerKind == streamsource::kItemFileHeader) {
    e.type = EntryType::kFile;
    e.note = (it.flags & streamsource::kItemComplete) ? "" : "(incomplete in the stream)";
    return e;
  }
  e.type = TypeOfNode(it.nodeType);
  e.mode = it.mode;
  e.uid = it.uid;
  e.gid = it.gid;
  e.mtime = it.mtimeSeconds;
  e.mtimeNanos = it.mtimeNanos;
  e.hasAttributes = true;
  // The size stored for a folder is not shown.
  if (e.type == EntryType::kFolder) e.size = 0;
  if (e.type == EntryType::kLink) e.linkTarget = it.linkTarget;
  if (!(it.flags & streamsource::kItemComplete)) e.note = "(incomplete in the stream)";
  return e;
}

// Starts at the root and takes one step per name. Empty names and "." are dropped, so "/a//./b"
// walks a and then b, and an empty path gives the root.
bool StreamCatalog::Resolve(const std::string& path, BrowseNode* node, std::string* why) {
  *node = BrowseNode();
  node->self = Level("", 0, "");
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.push_back(name);
    at = slash + 1;
  }
  for (const std::string& name : names) {
    // Refused when the walk reaches it, as nodes do not record their parent.
    if (name == "..") {
      *why = "\"..\" is not taken in a path";
      return false;
    }
    // A separate child is needed because Child clears its output before it reads the node, which
    // would wipe the node if both were the same object.
    BrowseNode child;
    if (!Child(*node, name, &child, why)) return false;
    *node = child;
  }
  return true;
}

// Finds one name directly below a node, and fills in what the next step needs: the VM, then the
// position of the disk or item, then the volume and the path inside it. On failure it returns
// false with the reason in `why`. The names List shows are accepted here, and some levels take
// other spellings too.
bool StreamCatalog::Child(const BrowseNode& node, const std::string& name, BrowseNode* child, std::string* why) {
  *child = BrowseNode();
  switch (node.kind) {
    case BrowseNode::kRoot: {
      const std::string vm = FindVm(name, why);
      if (vm.empty()) return false;
      child->kind = BrowseNode::kVm;
      child->vm = vm;
      child->self = Level(vm, 0, vms_[vm].displayName);
      return true;
    }
    // Disks are tried before configuration files and item folders, so a disk wins if it shares its
    // name with one of them.
    case BrowseNode::kVm: {
      for (size_t i = 0; i < disks_.size(); ++i) {
        if (disks_[i]->entry.vm == node.vm && disks_[i]->entry.name == name) {
          child->kind = BrowseNode::kDisk;
          child->vm = node.vm;
          child->disk = i;
          child->self = Level(name, disks_[i]->entry.size, "disk");
          return true;
        }
      }
      for (size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        if (it.vm != node.vm) continue;
        if (it.group.empty() && it.path == name) {
          child->kind = BrowseNode::kItem;
          child->vm = node.vm;
          child->item = i;
          child->self = ItemEntryOf(it, name);
          return true;
        }
        const size_t colon = it.group.find(':');
        // The part after the colon is the name a user sees: the group "collection:d1" is found as
        // "d1". The full group goes into the node, so later steps keep to that one group.
        if (!it.group.empty() && it.group.substr(colon + 1) == name) {
          child->kind = BrowseNode::kItemFolder;
          child->vm = node.vm;
          child->itemGroup = it.group;
          child->self = Level(name, 0, it.group.compare(0, 10, "collection") == 0 ? "folder disk" : "file entries");
          return true;
        }
      }
      *why = "VM " + node.vm + " has no disk, configuration file or folder named \"" + name + "\"";
      return false;
    }
    case BrowseNode::kDisk: {
      Disk* d = disks_[node.disk].get();
      if (!OpenDisk(d, why)) return false;
      for (size_t v = 0; v < d->volumes.volumes.size(); ++v) {
        const volumes::Volume& vol = d->volumes.volumes[v];
        const std::string p = "p" + std::to_string(vol.partition.index);
        // Volume 2 of disk "web" answers to "web-p2", "p2", its label, its file system UUID and
        // its GPT GUID. Case is ignored for the two identifiers only, and if a label occurs twice,
        // the first volume is taken.
        if (name == VolumeName(*d, v) || name == p || (!vol.fileSystem.label.empty() && name == vol.fileSystem.label) ||
            (!vol.fileSystem.uuid.empty() && Lower(name) == Lower(vol.fileSystem.uuid)) ||
            (!vol.partition.gptGuid.empty() && Lower(name) == Lower(vol.partition.gptGuid))) {
          // Stopping here means that a volume node has a file system behind it. The volume cases
          // of Child and List and OpenVolumeFile use the pointer without testing it.
          if (!d->fileSystems[v]) {
            *why = "volume " + VolumeName(*d, v) + " of disk \"" + d->entry.name + "\": " + d->fsErrors[v];
            return false;
          }
          child->kind = BrowseNode::kVolume;
          child->vm = node.vm;
          child->disk = node.disk;
          child->volume = v;
          child->self = Level(VolumeName(*d, v), vol.partition.length,
                              std::string(volumes::FsKindName(vol.fileSystem.kind)) +
                                  (vol.fileSystem.label.empty() ? "" : " \"" + vol.fileSystem.label + "\""));
          return true;
        }
      }
      *why = "disk \"" + d->entry.name + "\" has no volume named \"" + name + "\"";
      return false;
    }
    case BrowseNode::kVolume: {
      Disk* d = disks_[node.disk].get();
      volumes::FileSystem* fs = d->fileSystems[node.volume].get();
      // The volume's own root has an empty path, so no slash is put in front of the first name.
      const std::string path = node.path.empty() ? name : node.path + "/" + name;
      volumes::FileAttributes a;
      if (!fs->Stat(path, &a, why)) return false;
      *child = node;
      child->path = path;
      BrowseEntry& e = child->self;
      e = BrowseEntry();
      e.name = name;
      e.type = TypeOf(a.type);
      // Keeps the permission and special bits and drops the type bits, so 0100644 becomes 0644;
      // the type is already in e.type.
      e.mode = a.mode & 07777;
      e.uid = a.uid;
      e.gid = a.gid;
      e.size = a.size;
      e.mtime = a.modified.seconds;
      e.mtimeNanos = a.modified.nanoseconds;
      e.hasAttributes = true;
      // An unreadable link target fails the step here, while List only notes the reason and goes
      // on.
      if (e.type == EntryType::kLink && !fs->ReadLink(path, &e.linkTarget, why)) return false;
      return true;
    }
    case BrowseNode::kItemFolder: {
      const std::string path = node.path.empty() ? name : node.path + "/" + name;
      bool folder = false;
      for (size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        if (it.vm != node.vm || it.group != node.itemGroup) continue;
        if (it.path == path) {
          // Only a folder can be entered further. Files, links and other nodes become kItem, where
          // the next name in a path is refused.
          child->kind = it.entry.nodeType == 2 ? BrowseNode::kItemFolder : BrowseNode::kItem;
          child->vm = node.vm;
          child->itemGroup = node.itemGroup;
          child->item = i;
          child->path = path;
          child->self = ItemEntryOf(it, name);
          return true;
        }
        // Remembers that something lies below the path. For "etc" the item "etc/hosts" counts, as
        // its character 3 is a slash, but "etcetera/x" does not. The search goes on, because an
        // entry for the folder itself may still follow and carries its attributes.
        if (it.path.size() > path.size() && it.path.compare(0, path.size(), path) == 0 && it.path[path.size()] == '/') {
          folder = true;
        }
      }
      if (folder) {
        // A folder the stream holds no entry of, only entries below it.
        child->kind = BrowseNode::kItemFolder;
        child->vm = node.vm;
        child->itemGroup = node.itemGroup;
        child->path = path;
        child->self = Level(name, 0, "");
        return true;
      }
      *why = "no entry \"" + path + "\" in " + node.itemGroup.substr(node.itemGroup.find(':') + 1);
      return false;
    }
    case BrowseNode::kItem:
      *why = "\"" + node.self.name + "\" is not a folder";
      return false;
  }
  return false;
}

// Gives the entries directly below a node. The root, a VM and a disk are sorted by name at the
// end; a volume's folder keeps the order its file system returns, and an item folder comes out of
// a map already in order.
bool StreamCatalog::List(const BrowseNode& node, std::vector<BrowseEntry>* entries, std::string* why) {
  entries->clear();
  switch (node.kind) {
    case BrowseNode::kRoot:
      for (const auto& v : vms_) entries->push_back(Level(v.first, 0, v.second.displayName));
      break;
    case BrowseNode::kVm: {
      // Many items share a group, so the set lets only the first of them add the folder.
      std::set<std::string> groups;
      for (const auto& d : disks_) {
        if (d->entry.vm == node.vm) entries->push_back(Level(d->entry.name, d->entry.size, "disk"));
      }
      for (const Item& it : items_) {
        if (it.vm != node.vm) continue;
        if (it.group.empty()) {
          entries->push_back(ItemEntryOf(it, it.path));
        } else if (groups.insert(it.group).second) {
          const std::string name = it.group.substr(it.group.find(':') + 1);
          entries->push_back(
              Level(name, 0, it.group.compare(0, 10, "collection") == 0 ? "folder disk" : "file entries"));
        }
      }
      break;
    }
    case BrowseNode::kDisk: {
      Disk* d = disks_[node.disk].get();
      if (!OpenDisk(d, why)) return false;
      for (size_t v = 0; v < d->volumes.volumes.size(); ++v) {
        const volumes::Volume& vol = d->volumes.volumes[v];
        std::string note = volumes::FsKindName(vol.fileSystem.kind);
        if (!vol.fileSystem.label.empty()) note += " \"" + vol.fileSystem.label + "\"";
        // A volume that cannot be read is still listed, with the reason, although Child will not
        // enter it.
        if (!d->fileSystems[v]) note += " (" + d->fsErrors[v] + ")";
        entries->push_back(Level(VolumeName(*d, v), vol.partition.length, note));
      }
      break;
    }
    case BrowseNode::kVolume: {
      Disk* d = disks_[node.disk].get();
      volumes::FileSystem* fs = d->fileSystems[node.volume].get();
      std::vector<volumes::DirectoryEntry> list;
      if (!fs->ListDirectory(node.path, &list, why)) return false;
      for (const volumes::DirectoryEntry& de : list) {
        BrowseEntry e;
        e.name = de.name;
        e.type = TypeOf(de.attributes.type);
        e.mode = de.attributes.mode & 07777;
        e.uid = de.attributes.uid;
        e.gid = de.attributes.gid;
        e.size = de.attributes.size;
        e.mtime = de.attributes.modified.seconds;
        e.mtimeNanos = de.attributes.modified.nanoseconds;
        e.hasAttributes = true;
        if (e.type == EntryType::kLink) {
          const std::string path = node.path.empty() ? de.name : node.path + "/" + de.name;
          std::string linkWhy;
          if (!fs->ReadLink(path, &e.linkTarget, &linkWhy)) e.note = "(" + linkWhy + ")";
        }
        entries->push_back(e);
      }
      return true;
    }
    case BrowseNode::kItemFolder: {
      std::map<std::string, BrowseEntry> found;
      const std::string prefix = node.path.empty() ? "" : node.path + "/";
      for (const Item& it : items_) {
        if (it.vm != node.vm || it.group != node.itemGroup || it.path.empty()) continue;
        // With the prefix "etc/" the item "etc" itself is too short and is left out. For the
        // group's own root the prefix is empty and the remaining items pass.
        if (it.path.size() <= prefix.size() || it.path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = it.path.substr(prefix.size());
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) {
          // Assignment replaces a folder that was only inferred from a deeper path, while the
          // branch below adds one only if the name is new. A real entry therefore wins whichever
          // comes first. With the prefix "etc/", "etc/ssh/key" leaves "ssh/key" and yields the
          // folder "ssh".
          found[rest] = ItemEntryOf(it, rest);
        } else if (!found.count(rest.substr(0, slash))) {
          found[rest.substr(0, slash)] = Level(rest.substr(0, slash), 0, "");
        }
      }
      for (auto& f : found) entries->push_back(f.second);
      return true;
    }
    case BrowseNode::kItem:
      *why = "\"" + node.self.name + "\" is not a folder";
      return false;
  }
  std::sort(entries->begin(), entries->end(),
            [](const BrowseEntry& a, const BrowseEntry& b) { return a.name < b.name; });
  return true;
}

// Refuses an incomplete item before anything is written. If a later read or write fails, the bytes
// already sent stay in the output, so the caller must heed the result.
bool StreamCatalog::ItemBytes(const Item& item, int fd, std::string* why) {
  if (!(item.entry.flags & streamsource::kItemComplete)) {
    *why = item.entry.name + " did not end complete in the stream (offset " + std::to_string(item.entry.headerOffset) +
           ")";
    return false;
  }
  const streamsource::StreamIndex& index = streams_[item.stream]->Index();
  std::vector<char> buffer;
  for (uint64_t p = 0; p < item.entry.pieceCount; ++p) {
    const streamsource::PieceEntry piece = index.Piece(item.entry.firstPiece + p);
    for (uint64_t done = 0; done < piece.length;) {
      // Limits memory to 1 MiB at a time: a piece of 2.5 MiB is copied as 1, 1 and 0.5 MiB.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.length - done, 1u << 20));
      buffer.resize(n);
      if (!streams_[item.stream]->ReadPiece(piece, done, buffer.data(), n, why)) return false;
      if (!WriteAll(fd, buffer.data(), n, why)) return false;
      done += n;
    }
  }
  return true;
}

std::unique_ptr<volumes::FileReader> StreamCatalog::OpenVolumeFile(const BrowseNode& node, std::string* why) {
  // Links and folders are turned away as well. The node has to come from Child, which opened the
  // disk and checked the file system on the way.
  if (node.kind != BrowseNode::kVolume || node.self.type != EntryType::kFile) {
    *why = "\"" + node.self.name + "\" is not a file of a guest volume";
    return nullptr;
  }
  return disks_[node.disk]->fileSystems[node.volume]->OpenFile(node.path, why);
}

// Writes at fixed offsets and sets the length, so the descriptor must be a seekable file and not a
// pipe. The file should be empty at the start, because stretches of zeros are skipped and old
// bytes there would remain.
bool StreamCatalog::WriteDiskImage(const BrowseNode& node, int fd, std::string* why) {
  if (node.kind != BrowseNode::kDisk) {
    *why = "\"" + node.self.name + "\" is not a disk";
    return false;
  }
  Disk* d = disks_[node.disk].get();
  if (!OpenDisk(d, why)) return false;
  const uint64_t size = d->source->Size();
  std::vector<char> buffer(1u << 20);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    if (!d->source->Read(at, buffer.data(), n, why)) return false;
    bool zero = true;
    for (size_t i = 0; i < n && zero; ++i) zero = buffer[i] == 0;
    // Only a buffer that is zero throughout is skipped, which leaves a hole where the file system
    // supports it; one other byte makes the whole buffer be written.
    if (!zero) {
      for (size_t done = 0; done < n;) {
        ssize_t w = ::pwrite(fd, buffer.data() + done, n - done, static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          *why = "cannot write the image: " + ErrnoText(w < 0 ? errno : EIO);
          return false;
        }
        done += static_cast<size_t>(w);
      }
    }
    at += n;
  }
  // Needed when the disk ends in zeros: nothing was written there, so the file would end too early
  // without this.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *why = "cannot size the image: " + ErrnoText(errno);
    return false;
  }
  return true;
}

// Handles both kinds of file: items stored in the stream and files inside a guest volume. Both go
// out front to back through WriteAll, so a pipe will do here, unlike for WriteDiskImage.
bool StreamCatalog::WriteFile(const BrowseNode& node, int fd, std::string* why) {
  if (node.kind == BrowseNode::kItem) {
    if (node.self.type != EntryType::kFile) {
      *why = "\"" + node.self.name + "\" is not a file";
      return false;
    }
    return ItemBytes(items_[node.item], fd, why);
  }
  std::unique_ptr<volumes::FileReader> reader = OpenVolumeFile(node, why);
  if (!reader) return false;
  std::vector<char> buffer(1u << 20);
  for (uint64_t at = 0; at < reader->Size();) {
    size_t got = 0;
    if (!reader->ReadAt(at, buffer.data(), buffer.size(), &got, why)) return false;
    // A read that brings nothing would leave `at` unchanged and the loop without an end.
    if (got == 0) break;
    if (!WriteAll(fd, buffer.data(), got, why)) return false;
    at += got;
  }
  return true;
}

}  // namespace dmhost
