/*
 * Finds the LVM logical volumes on a VM's virtual disks and opens the file system inside one of
 * them. The VmLogicalVolumes constructor goes from disk to partition to physical volume, assembles
 * the groups once the disks have been scanned, and then probes each listed LV. OpenLvVolume runs
 * the whole chain for one mount path: split the path, open the .vmx and its disks, open the LV,
 * probe it and open its file system. Each layer reads through a raw pointer to the one below, so
 * upper layers must be destroyed before lower ones.
 */
#include "platform/volumes/LogicalVolumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/vmx/VmxText.h"
#include "platform/volumes/ImageByteSource.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace volumes {

namespace {

constexpr char kLvMark[] = "#lv/";

// Limits a group or LV name to 1 to 128 characters from a set without '/' and '#', so a name taken
// out of a mount path is a single path part. The unsigned char matters because isalnum is
// undefined for negative values.
bool IsLvmName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!isalnum(c) && c != '+' && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Uses lstat, so a symbolic link is judged as the link itself and fails the test even when it
// points to a regular file.
bool IsRegularFileNoFollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens first and checks the open descriptor afterwards, so the file that is tested is the one
// that is read. O_NONBLOCK keeps open from waiting on a FIFO that has no writer; such a file then
// fails the S_ISREG test.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* text, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot be opened";
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    *error = path + ": not a regular file of at most " + std::to_string(limit) + " bytes";
    return false;
  }
  text->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = read(fd, &(*text)[got], text->size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A file that shrank after fstat delivers fewer bytes than were reserved, so the padding zeros
  // are cut off.
  text->resize(got);
  return true;
}

// A filesystem over an LV, owning the disks and the LV's source beneath it.
class LvFileSystem : public FileSystem {
 public:
  LvFileSystem(std::unique_ptr<VmLogicalVolumes> vm, std::unique_ptr<ByteSource> lv, std::unique_ptr<FileSystem> fs)
      : vm_(std::move(vm)), lv_(std::move(lv)), fs_(std::move(fs)) {}
  std::string Describe() const override { return fs_->Describe(); }
  bool Stat(const std::string& path, FileAttributes* attributes, std::string* error) override {
    return fs_->Stat(path, attributes, error);
  }
  bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) override {
    return fs_->ListDirectory(path, entries, error);
  }
  std::unique_ptr<FileReader> OpenFile(const std::string& path, std::string* error) override {
    return fs_->OpenFile(path, error);
  }
  bool ReadLink(const std::string& path, std::string* target, std::string* error) override {
    return fs_->ReadLink(path, target, error);
  }

 private:
  // Members are destroyed in reverse order of declaration: fs_, then lv_, then vm_. Reordering
  // them would leave a layer holding a pointer to one that is already gone.
  std::unique_ptr<VmLogicalVolumes> vm_;
  std::unique_ptr<ByteSource> lv_;
  std::unique_ptr<FileSystem> fs_;  // released first
};

}  // namespace

VmLogicalVolumes::VmLogicalVolumes(std::vector<std::unique_ptr<ByteSource>> disks, std::vector<std::string> notices)
    : disks_(std::move(disks)), notices_(std::move(notices)) {
  std::vector<LvmFoundPhysicalVolume> pvs;
  for (const std::unique_ptr<ByteSource>& disk : disks_) {
    if (!disk) continue;
    PartitionTable table;
    std::string error;
    if (!ReadPartitionTable(disk.get(), &table, &error)) continue;  // the partition listing says why
    // LVM can also sit on a bare disk, so a disk without partitions is tried as one range of the
    // disk's full length.
    if (table.partitions.empty()) {
      Partition whole;
      whole.length = disk->Size();
      table.partitions.push_back(whole);
    }
    for (const Partition& p : table.partitions) {
      std::unique_ptr<ByteSource> range(
          new RangeByteSource(disk.get(), p.start, p.length, MakeVolumePath(disk->Name(), p.index)));
      LvmFoundPhysicalVolume pv;
      bool found = false;
      // A damaged label costs only this partition: its error becomes a notice and the scan goes
      // on. A range without a label is dropped silently, being no PV at all.
      if (!ReadLvmPhysicalVolume(range.get(), &found, &pv.metadata, &error)) {
        notices_.push_back(error);
        continue;
      }
      if (!found) continue;
      for (const std::string& n : pv.metadata.notices) notices_.push_back(n);
      // The pointer is taken before the move below, which would leave range empty. Moving the
      // unique_ptr does not move the source itself, so pv.source stays valid while ranges_ holds
      // it.
      pv.source = range.get();
      ranges_.push_back(std::move(range));
      pvs.push_back(std::move(pv));
    }
  }
  // Runs only after the loop over the disks, because the PVs of one group may lie on several of
  // them.
  AssembleLvmGroups(pvs, &groups_, &notices_);
  for (const LvmFoundGroup& g : groups_) {
    std::vector<std::string> places;
    for (size_t p = 0; p < g.pvSources.size(); ++p) {
      // A null source marks a PV that was not found; it is named from missingPvs below instead.
      if (g.pvSources[p]) places.push_back(g.pvSources[p]->Name());
    }
    for (const std::string& missing : g.missingPvs) {
      places.push_back("missing PV " + missing);
      notices_.push_back("volume group " + g.group.name + ": PV " + missing + " is on none of the VM's disks");
    }
    for (const LvmLogicalVolume& lv : g.group.lvs) {
      LogicalVolumeInfo info;
      info.group = g.group.name;
      info.name = lv.name;
      info.uuid = lv.uuid;
      info.size = lv.size;
      info.places = places;
      std::string error;
      // Opened before the refusal is looked at, but a refusal from the metadata takes precedence,
      // so the notice gives the segment type rather than the error from the open. The source lasts
      // for this iteration only; Open makes a new one on request.
      std::unique_ptr<ByteSource> source = OpenLvmLogicalVolume(g, lv, g.group.name + "/" + lv.name, &error);
      if (!lv.refusal.empty()) {
        info.refusal = lv.refusal;
        notices_.push_back("LV " + g.group.name + "/" + lv.name + " (segment type " + lv.segmentType +
                           ") is not read: " + lv.refusal);
      } else if (!source) {
        info.refusal = error;
        notices_.push_back(error);
      } else if (!ProbeFileSystem(source.get(), &info.fileSystem, &error)) {
        info.refusal = error;
        notices_.push_back(error);
      } else {
        for (const std::string& n : info.fileSystem.notices) notices_.push_back(n);
        if (info.fileSystem.kind == FsKind::kXfs) {
          notices_.push_back("LV " + g.group.name + "/" + lv.name + ": XFS is not readable here");
        }
      }
      volumes_.push_back(std::move(info));
    }
  }
}

// Returns the first match. When a group of that name lacks the LV, the search goes on, so a second
// group with the same name is still looked at.
std::unique_ptr<ByteSource> VmLogicalVolumes::Open(const std::string& vg, const std::string& lv, std::string* error) {
  for (const LvmFoundGroup& g : groups_) {
    if (g.group.name != vg) continue;
    for (const LvmLogicalVolume& l : g.group.lvs) {
      if (l.name == lv) return OpenLvmLogicalVolume(g, l, vg + "/" + lv, error);
    }
  }
  *error = "the VM's disks hold no LV " + vg + "/" + lv;
  return nullptr;
}

std::unique_ptr<VmLogicalVolumes> OpenVmLogicalVolumes(const std::string& vmxPath, std::string* error) {
  std::string text;
  if (!ReadSmallFile(vmxPath, vmx::kMaxVmxBytes, &text, error)) return nullptr;
  vmx::VmxConfig config;
  if (!vmx::ParseVmx(text, vmxPath, &config, error)) return nullptr;
  const size_t slash = vmxPath.rfind('/');
  // "/vms/a/a.vmx" gives the folder "/vms/a", and a bare "a.vmx" gives ".". The folder is also the
  // root that the disks are confined to.
  const std::string folder = slash == std::string::npos ? "." : vmxPath.substr(0, slash);
  std::vector<std::unique_ptr<ByteSource>> disks;
  for (const vmx::VmxDisk& d : config.disks) {
    const std::string path = !d.fileName.empty() && d.fileName[0] == '/' ? d.fileName : folder + "/" + d.fileName;
    // A disk that does not open (or a folder, a file collection's disk) is
    // already named by the partition listing, which reads the same disks.
    std::string why;
    // A disk that fails to open is stored as null, which the constructor skips.
    disks.push_back(ImageByteSource::Open(folder, path, &why));
  }
  return std::unique_ptr<VmLogicalVolumes>(new VmLogicalVolumes(std::move(disks), {}));
}

std::string MakeLvVolumePath(const std::string& vmxPath, const std::string& vg, const std::string& lv) {
  return vmxPath + kLvMark + vg + "/" + lv;
}

bool SplitLvVolumePath(const std::string& path, LvVolumePathParts* parts) {
  // Tries each occurrence of the mark in turn, because the folder or file name of the .vmx may
  // contain "#lv/" itself. The first split with valid names and an existing .vmx wins.
  for (size_t at = path.find(kLvMark); at != std::string::npos; at = path.find(kLvMark, at + 1)) {
    // sizeof counts the terminating zero, hence the - 1. For "/v/a.vmx#lv/vg0/root/etc" the mark
    // is at 8, the group runs from 12 to 15, the LV from 16 to 20, and inner is "/etc".
    const size_t vgStart = at + sizeof kLvMark - 1;
    const size_t vgEnd = path.find('/', vgStart);
    if (vgEnd == std::string::npos) continue;
    size_t lvEnd = path.find('/', vgEnd + 1);
    if (lvEnd == std::string::npos) lvEnd = path.size();
    const std::string vg = path.substr(vgStart, vgEnd - vgStart);
    const std::string lv = path.substr(vgEnd + 1, lvEnd - vgEnd - 1);
    const std::string vmxPath = path.substr(0, at);
    if (!IsLvmName(vg) || !IsLvmName(lv) || vmxPath.empty() || !IsRegularFileNoFollow(vmxPath)) continue;
    parts->vmxPath = vmxPath;
    parts->group = vg;
    parts->name = lv;
    parts->inner = path.substr(lvEnd);
    return true;
  }
  return false;
}

std::unique_ptr<FileSystem> OpenLvVolume(const std::string& mountPath, std::string* error, long long jobId) {
  LvVolumePathParts parts;
  // A path that leads on into the LV is refused here, since only the volume itself can be opened.
  if (!SplitLvVolumePath(mountPath, &parts) || !parts.inner.empty()) {
    *error = mountPath + ": names no logical volume";
    return nullptr;
  }
  std::unique_ptr<VmLogicalVolumes> vm = OpenVmLogicalVolumes(parts.vmxPath, error);
  if (!vm) return nullptr;
  std::unique_ptr<ByteSource> lv = vm->Open(parts.group, parts.name, error);
  if (!lv) return nullptr;
  FileSystemInfo info;
  // The probe supplies the kind that OpenFileSystem needs. On an early return the locals go in
  // reverse order, so lv is released before the vm it reads through.
  if (!ProbeFileSystem(lv.get(), &info, error)) return nullptr;
  std::unique_ptr<FileSystem> fs = OpenFileSystem(lv.get(), info.kind, error, jobId);
  if (!fs) return nullptr;
  return std::unique_ptr<FileSystem>(new LvFileSystem(std::move(vm), std::move(lv), std::move(fs)));
}

}  // namespace volumes
