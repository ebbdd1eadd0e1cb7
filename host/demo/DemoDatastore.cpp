/*
 * Builds a small datastore of two VMs and later changes it in known places, so that a full and a
 * changed copy have something to show. BuildDemoDatastore writes each VM's configuration files
 * through BuildVM, then lays out the disks extent by extent and records both in DemoDatastore.
 * ChangeDemoDatastore works from that record and must run after a successful build, because its
 * extent numbers are chosen to fit the layouts written there. Extents are numbered from 1
 * throughout, and contents come from fixed seeds, so each run produces the same bytes.
 */
#include "host/demo/DemoDatastore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "host/demo/Subprocess.h"
#include "host/util/FileUtil.h"

namespace dmhost {

namespace {

constexpr uint64_t kE = kDemoExtentSize;

// Deterministic bytes that never form an all-zero extent.
std::vector<char> Pattern(uint64_t seed, size_t size) {
  std::vector<char> out(size);
  // The generator below would stay at 0 forever if it started there; the added 1 gives seed 0 a
  // start of 1.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Setting the lowest bit makes each byte odd and therefore non-zero: 0x40 becomes 0x41.
    out[i] = static_cast<char>((x & 0xff) | 1);
  }
  return out;
}

// Writes all of `bytes` at `offset`, going on after a short write and retrying one interrupted by
// a signal. A write that returns 0 sets no errno, so it is reported as a full disk instead of
// looping without progress.
bool WriteAt(int fd, uint64_t offset, const std::vector<char>& bytes, const std::string& path, std::string* error) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + ": write failed: " + ErrnoText(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A piece of a disk: `count` extents from extent `first` (numbered from 1).
struct Piece {
  // The byte offset is (first - 1) * kE, so {10, 1, kData} starts at 9 * kE. The last extent of a
  // piece must lie within the disk, or writing it would make the file longer than its declared
  // size.
  uint64_t first;
  uint64_t count;
  enum { kData, kZeros, kPartial } kind;
};

// Creates the file at full length with nothing allocated, then writes only the pieces; what no
// piece covers stays a hole. This gives a disk unallocated ranges, written zeros and data side by
// side. After a failure the remaining pieces are skipped, but the descriptor is still closed.
bool WriteSparseFile(const std::string& path, uint64_t size, uint64_t seed, const std::vector<Piece>& pieces,
                     std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": cannot create: " + ErrnoText(errno);
    return false;
  }
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ok) *error = path + ": cannot size: " + ErrnoText(errno);
  for (const Piece& p : pieces) {
    if (!ok) break;
    uint64_t offset = (p.first - 1) * kE;
    size_t bytes = static_cast<size_t>(p.count * kE);
    std::vector<char> data;
    if (p.kind == Piece::kData) {
      // Adding the extent number gives each piece of a disk its own contents, so an extent
      // restored to the wrong place does not match.
      data = Pattern(seed + p.first, bytes);
    } else if (p.kind == Piece::kZeros) {
      data.assign(bytes, 0);  // allocated, all zero: sent as a hole
    } else {
      data.assign(bytes, 0);  // one non-zero kilobyte in the middle: sent as data
      std::vector<char> k = Pattern(seed ^ p.first, 1024);
      // The kilobyte starts at the middle of the piece, so a piece has to be at least 2048 bytes
      // long.
      std::copy(k.begin(), k.end(), data.begin() + static_cast<long>(bytes / 2));
    }
    ok = WriteAt(fd, offset, data, path, error);
  }
  // A failing close can be the first sign of a lost write, so it counts as a failure, but it does
  // not replace an earlier error text.
  if (close(fd) != 0 && ok) {
    *error = path + ": " + ErrnoText(errno);
    ok = false;
  }
  return ok;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  return WriteWholeFile(path, text, error);
}

// Disks get units scsi0:0, scsi0:1 and so on in the order given, named relative to the VM folder.
// An empty list gives a VM with a controller and no disks.
std::string VmxText(const std::string& name, const std::string& biosUuid, const std::vector<std::string>& disks) {
  std::string t =
      ".encoding = \"UTF-8\"\n"
      "config.version = \"8\"\n"
      "virtualHW.version = \"19\"\n"
      "displayName = \"" +
      name +
      "\"\n"
      "guestOS = \"other-64\"\n"
      "memSize = \"1024\"\n"
      "uuid.bios = \"" +
      biosUuid +
      "\"\n"
      "nvram = \"" +
      name +
      ".nvram\"\n"
      "scsi0.present = \"TRUE\"\n"
      "scsi0.virtualDev = \"lsilogic\"\n";
  for (size_t i = 0; i < disks.size(); ++i) {
    std::string dev = "scsi0:" + std::to_string(i);
    t += dev + ".present = \"TRUE\"\n" + dev + ".fileName = \"" + disks[i] + "\"\n";
  }
  return t;
}

// The descriptor counts in 512-byte sectors, so `size` must be a multiple of 512. Cylinders are
// sectors / 16065 + 1, so that the geometry covers the whole disk: 32768 sectors give 2 + 1 = 3.
std::string FlatDescriptor(const std::string& flatName, uint64_t size) {
  uint64_t sectors = size / 512;
  return "# Disk DescriptorFile\n"
         "version=1\n"
         "encoding=\"UTF-8\"\n"
         "CID=5a3c1e07\n"
         "parentCID=ffffffff\n"
         "createType=\"monolithicFlat\"\n"
         "\n"
         "# Extent description\n"
         "RW " +
         std::to_string(sectors) + " FLAT \"" + flatName +
         "\" 0\n"
         "\n"
         "# The Disk Data Base\n"
         "#DDB\n"
         "\n"
         "ddb.adapterType = \"lsilogic\"\n"
         "ddb.geometry.cylinders = \"" +
         std::to_string(sectors / (255 * 63) + 1) +
         "\"\n"
         "ddb.geometry.heads = \"255\"\n"
         "ddb.geometry.sectors = \"63\"\n"
         "ddb.virtualHWVersion = \"19\"\n";
}

bool Qemu(const std::vector<std::string>& argv, std::string* error) {
  std::string out;
  int rc = RunProgram(argv, &out);
  if (rc != 0) {
    *error = argv[0] + " failed (exit " + std::to_string(rc) + "): " + out;
    return false;
  }
  return true;
}

// Builds a qemu-io command that fills whole extents with one byte value: extent 17, count 2
// becomes offset 16 * kE and length 2 * kE.
std::string QemuWrite(uint64_t pattern, uint64_t firstExtent, uint64_t count) {
  return "write -P " + std::to_string(pattern) + " " + std::to_string((firstExtent - 1) * kE) + " " +
         std::to_string(count * kE);
}

// Only names `disks` in the .vmx; the caller creates them and sets vm->guid. guest.log is written
// but kept out of vm->files, so CompareRestore does not look for it.
bool BuildVM(const DemoDatastore& ds, const std::string& folderName, const std::string& name,
             const std::string& biosUuid, const std::vector<std::string>& disks, DemoVM* vm, std::string* error) {
  vm->folder = JoinPath(ds.dir, folderName);
  vm->name = name;
  if (!MakeDirs(vm->folder, error)) return false;
  vm->files = {name + ".vmx", name + ".nvram", name + ".vmsd"};
  // The seed is the sum of the two lengths, 47 + 5 = 52 for alpha and 36 + 4 = 40 for beta, so the
  // two files differ.
  std::vector<char> nvram = Pattern(biosUuid.size() + name.size(), 8684);
  std::string vmsd = ".encoding = \"UTF-8\"\nsnapshot.lastUID = \"1\"\nsnapshot.numSnapshots = \"0\"\n";
  return WriteText(JoinPath(vm->folder, name + ".vmx"), VmxText(name, biosUuid, disks), error) &&
         WriteText(JoinPath(vm->folder, name + ".nvram"), std::string(nvram.begin(), nvram.end()), error) &&
         WriteText(JoinPath(vm->folder, name + ".vmsd"), vmsd, error) &&
         WriteText(JoinPath(vm->folder, "guest.log"), "not a configuration file: not copied\n", error);
}

}  // namespace

bool BuildDemoDatastore(const std::string& dir, DemoDatastore* ds, std::string* error) {
  *ds = DemoDatastore();
  ds->dir = dir;
  if (!MakeDirs(dir, error)) return false;
  // Both tools are needed: qemu-img creates the sparse disk and qemu-io fills it.
  ds->sparseVmdk = OnPath("qemu-img") && OnPath("qemu-io");

  // alpha: a raw disk and a VMDK flat disk.
  DemoVM alpha;
  // The BIOS UUID passed below spells the same sixteen bytes with spaces, so the two have to be
  // changed together.
  alpha.guid = "564d7a01-2b3c-4d5e-8f60-718293a4b5c6";
  if (!BuildVM(*ds, "alpha", "alpha", "56 4d 7a 01 2b 3c 4d 5e-8f 60 71 82 93 a4 b5 c6",
               {"alpha.raw", "alpha-disk1.vmdk"}, &alpha, error)) {
    return false;
  }
  DemoDisk raw{alpha.guid, "alpha.raw", "raw", JoinPath(alpha.folder, "alpha.raw"), JoinPath(alpha.folder, "alpha.raw"),
               128 * kE};
  // Covers a run of extents, single ones, written zeros, a mostly empty extent and the very last
  // one. ChangeDemoDatastore relies on extents 2, 10 and 40 holding data here and on 100 being a
  // hole.
  if (!WriteSparseFile(raw.path, raw.size, 11,
                       {{1, 3, Piece::kData},
                        {10, 1, Piece::kData},
                        {20, 2, Piece::kZeros},
                        {40, 2, Piece::kData},
                        {64, 1, Piece::kPartial},
                        {127, 1, Piece::kZeros},
                        {128, 1, Piece::kData}},
                       error)) {
    return false;
  }
  DemoDisk flat{alpha.guid,
                "alpha-disk1.vmdk",
                "VMDK flat",
                JoinPath(alpha.folder, "alpha-disk1.vmdk"),
                JoinPath(alpha.folder, "alpha-disk1-flat.vmdk"),
                96 * kE};
  // The contents go to dataPath, while `path` is the text descriptor that the .vmx names. The
  // later change needs data in extents 2, 6 and 96 and a hole at 70.
  if (!WriteSparseFile(flat.dataPath, flat.size, 23,
                       {{2, 1, Piece::kData},
                        {5, 4, Piece::kData},
                        {30, 1, Piece::kZeros},
                        {50, 1, Piece::kPartial},
                        {96, 1, Piece::kData}},
                       error) ||
      !WriteText(flat.path, FlatDescriptor("alpha-disk1-flat.vmdk", flat.size), error)) {
    return false;
  }
  ds->vms.push_back(alpha);
  ds->disks.push_back(raw);
  ds->disks.push_back(flat);

  // beta: a VMDK sparse disk made by qemu-img (when it is installed).
  DemoVM beta;
  beta.guid = "564d7a02-3c4d-5e6f-8071-8293a4b5c6d7";
  std::vector<std::string> betaDisks;
  // Without the tools beta is still built, as a VM with no disks.
  if (ds->sparseVmdk) betaDisks.push_back("beta.vmdk");
  if (!BuildVM(*ds, "beta", "beta", "564d7a02-3c4d-5e6f-8071-8293a4b5c6d7", betaDisks, &beta, error)) return false;
  ds->vms.push_back(beta);
  if (ds->sparseVmdk) {
    // The empty dataPath marks a disk whose contents cannot be read straight from a file;
    // CompareRestore then turns to qemu-img.
    DemoDisk sparse{beta.guid, "beta.vmdk", "VMDK sparse", JoinPath(beta.folder, "beta.vmdk"), "", 64 * kE};
    if (!Qemu({"qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=monolithicSparse", sparse.path,
               std::to_string(sparse.size)},
              error) ||
        !Qemu({"qemu-io", "-f", "vmdk", "-c", QemuWrite(0xab, 1, 2), "-c", QemuWrite(0x5c, 17, 2), "-c",
               QemuWrite(0, 33, 1), "-c", QemuWrite(0x11, 64, 1), sparse.path},
              error)) {
      return false;
    }
    ds->disks.push_back(sparse);
  }
  return true;
}

// Makes one change of each kind per disk: new data over old, zeros over data, data given back, and
// data in a former hole. The bytes written are fixed, so a second call leaves the contents as the
// first one did.
bool ChangeDemoDatastore(const DemoDatastore& ds, std::string* error) {
  for (const DemoDisk& d : ds.disks) {
    if (d.format == "VMDK sparse") {
      // changed, zeroed, and new data where there was none
      if (!Qemu({"qemu-io", "-f", "vmdk", "-c", QemuWrite(0x77, 17, 1), "-c", QemuWrite(0, 1, 1), "-c",
                 QemuWrite(0x42, 48, 1), d.path},
                error)) {
        return false;
      }
      continue;
    }
    int fd = open(d.dataPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      *error = d.dataPath + ": cannot open: " + ErrnoText(errno);
      return false;
    }
    bool raw = d.format == "raw";
    uint64_t changed = raw ? 2 : 6;      // new bytes in a data extent
    uint64_t zeroed = raw ? 10 : 2;      // data overwritten with zeros
    uint64_t discarded = raw ? 40 : 96;  // data given back to the file system
    uint64_t added = raw ? 100 : 70;     // data where there was none
    bool ok = WriteAt(fd, (changed - 1) * kE, Pattern(977 + changed, kE), d.dataPath, error) &&
              WriteAt(fd, (zeroed - 1) * kE, std::vector<char>(kE, 0), d.dataPath, error) &&
              WriteAt(fd, (added - 1) * kE, Pattern(991 + added, kE), d.dataPath, error);
    // Punching a hole requires FALLOC_FL_KEEP_SIZE, which also keeps the flat disk's length when
    // its last extent, 96, is discarded.
    if (ok && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>((discarded - 1) * kE),
                        static_cast<off_t>(kE)) != 0) {
      // A file system that cannot punch: the extent is zeroed instead.
      if (errno == EOPNOTSUPP) {
        ok = WriteAt(fd, (discarded - 1) * kE, std::vector<char>(kE, 0), d.dataPath, error);
      } else {
        *error = d.dataPath + ": cannot discard an extent: " + ErrnoText(errno);
        ok = false;
      }
    }
    close(fd);
    if (!ok) return false;
  }
  // A configuration file changes too.
  const DemoVM& vm = ds.vms.front();
  // The new contents have the same 8684 bytes of length as the old, so the size alone does not
  // reveal the change.
  std::vector<char> nvram = Pattern(4242, 8684);
  return WriteWholeFile(JoinPath(vm.folder, vm.name + ".nvram"), std::string(nvram.begin(), nvram.end()), error);
}

}  // namespace dmhost
