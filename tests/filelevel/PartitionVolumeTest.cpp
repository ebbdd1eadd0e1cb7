// A guest volume that lives in a partition of the VM's own disk, as a user
// reaches it: the service lists it from the disk's table and file system,
// and `dmhost files` copies it out through the real plug-in, the reader's
// walk and the file backup engine, all reading the disk in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "volumes/VolumeImages.h"

namespace {

using volumetest::Shell;

const char kPartitionGuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char kFsUuid[] = "a1b2c3d4-e5f6-4789-9abc-def012345678";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Dmhost() { return Quote(std::string(VS_BUILD_BIN_DIR) + "/dmhost"); }

// Runs `command` in `dir`; its exit code, its output and errors in `*out`.
int RunIn(const std::string& dir, const std::string& command, std::string* out) {
  std::string line = "cd " + Quote(dir) + " && " + command + " >" + Quote(dir + "/run.txt") + " 2>&1";
  int status = std::system(line.c_str());
  *out = testsupport::ReadFile(dir + "/run.txt");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files of several sizes (one past the engine's read buffer, one sparse),
// an empty file and folder, fast, slow and dangling links, odd modes and
// set times in whole seconds (mkfs -d keeps no nanoseconds); nothing the
// file-level road passes over (FIFOs, devices).
void BuildTree(const std::string& root) {
  Shell("set -e; mkdir -p " + root + " && cd " + root +
        " && mkdir -p etc/sub home/alice/empty home/bob"
        " && printf 'alpha\\n' > etc/a.conf && printf 'not a conf\\n' > etc/b.txt"
        " && head -c 70000 /dev/zero | tr '\\0' c > etc/sub/c.conf"
        " && awk 'BEGIN{for(i=0;i<400000;i++) printf \"%c\", 65+(i*7)%26}' > home/alice/big.bin"
        " && truncate -s 3M home/alice/sparse.bin && printf middle | dd of=home/alice/sparse.bin bs=1 seek=1048576"
        " conv=notrunc status=none"
        " && : > home/bob/empty.txt && printf 'export X=1\\n' > home/bob/.profile"
        " && ln -s ../../etc/a.conf home/alice/conf-link && ln -s /nowhere/at/all home/bob/dangling"
        " && ln -s /a/target/long/enough/to/need/a/block/of/its/own/rather/than/the/inode/itself/x home/bob/slow"
        " && chmod 0640 home/bob/.profile && chmod 0755 home/alice/big.bin && chmod 0700 home/bob"
        " && chown 1234:5678 home/alice/big.bin"
        " && find . -depth -exec touch -h -d '2011-05-06 07:08:09' {} +"
        " && touch -h -d '2001-02-03 04:05:06' etc/a.conf home/bob/dangling");
}

// Every entry below `root`: type, mode, owner, modification time, link target.
std::string Listing(const std::string& dir, const std::string& root, const std::string& extra = "") {
  std::string out;
  EXPECT_EQ(
      0, RunIn(dir, "cd " + Quote(root) + " && find . " + extra + " -printf '%P %y %m %U:%G %T@ %l\\n' | sort", &out));
  return out;
}

struct DiskCase {
  const char* name;
  const char* table;   // shell command that writes the table into $D
  const char* format;  // "raw" or a qemu-img vmdk subformat
  std::string label;   // the file system's label ("" none)
  std::string volume;  // what `--volume` names
};

class PartitionVolume : public ::testing::TestWithParam<DiskCase> {};

TEST_P(PartitionVolume, WildcardAndWholeFolderComeBackEqual) {
  const DiskCase& c = GetParam();
  for (const char* tool : {"sfdisk", "sgdisk", "qemu-img", "mkfs.ext4"}) {
    if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
  }
  testsupport::TempDir dir;
  const std::string tree = dir / "tree";
  BuildTree(tree);
  const std::string vm = dir / "snap/web02";
  testsupport::MakeDirs(vm);
  // A folder volume beside the disk's: both kinds are offered together.
  testsupport::WriteFile(vm + "/volumes/C/readme.txt", "folder volume\n");
  const std::string raw = dir / "disk.raw";
  Shell("truncate -s 48M " + raw + " && D=" + raw + " && " + c.table);
  volumetest::MakeExtImage(dir / "p1.img", "mkfs.ext4",
                           (c.label.empty() ? std::string() : "-L " + c.label) + " -U " + kFsUuid, tree, 40);
  volumetest::PlaceImage(raw, dir / "p1.img", 2048 * 512);
  const std::string disk = std::string("web02.") + (std::string(c.format) == "raw" ? "img" : "vmdk");
  if (std::string(c.format) == "raw") {
    Shell("cp --sparse=always " + raw + " " + vm + "/" + disk);
  } else {
    Shell("qemu-img convert -f raw -O vmdk -o subformat=" + std::string(c.format) + " " + raw + " " + vm + "/" + disk);
  }
  testsupport::WriteFile(vm + "/web02.vmx",
                         "displayName = \"web02\"\nuuid.bios = \"564d1234567890abcdef1234567890ac\"\n"
                         "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"" +
                             disk + "\"\n");

  std::string out;
  // The volumes the service offers, named in the refusal of one it lacks.
  EXPECT_EQ(2, RunIn(dir.path(), Dmhost() + " files --snapshot snap --vm web02 --volume nosuch --out x.stream /", &out))
      << out;
  const std::string name = c.label.empty() ? "web02-p1" : c.label;
  EXPECT_NE(std::string::npos, out.find("(volumes: C, " + name + ")")) << out;

  ASSERT_EQ(0, RunIn(dir.path(),
                     Dmhost() + " files --snapshot snap --vm web02 --volume " + c.volume +
                         " --out s.stream '/etc/*.conf' /home",
                     &out))
      << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore s.stream --to back", &out)) << out;
  const std::string back = dir / ("back/564d1234-5678-90ab-cdef-1234567890ac/" + name);
  EXPECT_EQ(0,
            RunIn(dir.path(), "diff -r --no-dereference " + Quote(tree + "/home") + " " + Quote(back + "/home"), &out))
      << out;
  EXPECT_EQ(Listing(dir.path(), tree + "/home"), Listing(dir.path(), back + "/home"));
  EXPECT_EQ(Listing(dir.path(), tree + "/etc", "-name '*.conf'"), Listing(dir.path(), back + "/etc", "-type f"));
  EXPECT_FALSE(testsupport::Exists(back + "/etc/b.txt"));

  // The whole volume, from its root.
  ASSERT_EQ(0, RunIn(dir.path(),
                     Dmhost() + " files --snapshot snap --vm web02 --volume " + c.volume + " --out all.stream /", &out))
      << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore all.stream --to all", &out)) << out;
  const std::string all = dir / ("all/564d1234-5678-90ab-cdef-1234567890ac/" + name);
  // mkfs adds lost+found, which the source tree does not have.
  EXPECT_EQ(0, RunIn(dir.path(), "diff -r --no-dereference -x lost+found " + Quote(tree) + " " + Quote(all), &out))
      << out;
  EXPECT_EQ(Listing(dir.path(), tree, "-mindepth 1"),
            Listing(dir.path(), all, "-mindepth 1 -path ./lost+found -prune -o"));
}

const char kGpt[] = "sgdisk -o -n 1:2048:+40M -c 1:data -u 1:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 $D >/dev/null";
const char kMbr[] = "echo 'start=2048, size=81920, type=83' | sfdisk --no-reread --no-tell-kernel -q $D";

INSTANTIATE_TEST_SUITE_P(Disks, PartitionVolume,
                         ::testing::Values(
                             // Named by label, chosen by the GPT partition's GUID.
                             DiskCase{"gpt-sparse-vmdk", kGpt, "monolithicSparse", "data", kPartitionGuid},
                             DiskCase{"gpt-split-vmdk", kGpt, "twoGbMaxExtentSparse", "data", "data"},
                             // No label: "<disk>-p<N>"; the GUID is the file system's UUID.
                             DiskCase{"mbr-raw", kMbr, "raw", "", kFsUuid}),
                         [](const ::testing::TestParamInfo<DiskCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

// A disk whose table is damaged has no volumes; the VM's other volumes are
// still offered and the service's log says what is wrong with which disk.
TEST(PartitionVolumeDamage, ADamagedTableLeavesTheOtherVolumes) {
  if (!volumetest::HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk";
  testsupport::TempDir dir;
  const std::string vm = dir / "snap/web02";
  testsupport::WriteFile(vm + "/volumes/C/readme.txt", "folder volume\n");
  const std::string disk = vm + "/web02.img";
  Shell("truncate -s 8M " + disk + " && sgdisk -o -n 1:2048:+4M " + disk + " >/dev/null");
  // Both GPT headers' CRCs broken: no copy of the table can be trusted.
  volumetest::PutBytes(disk, 512 + 16, "\xde\xad\xbe\xef");
  volumetest::PutBytes(disk, 8 * 1024 * 1024 - 512 + 16, "\xde\xad\xbe\xef");
  testsupport::WriteFile(vm + "/web02.vmx",
                         "displayName = \"web02\"\nuuid.bios = \"564d1234567890abcdef1234567890ac\"\n"
                         "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"web02.img\"\n");
  std::string out;
  EXPECT_EQ(2,
            RunIn(dir.path(),
                  Dmhost() + " files --snapshot snap --vm web02 --volume nosuch --log-dir logs --out x.stream /", &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("(volumes: C)")) << out;
  EXPECT_EQ(0, RunIn(dir.path(), "cat logs/logs/*", &out));
  EXPECT_NE(std::string::npos, out.find("disk [" + disk + "] has no guest volumes: ")) << out;
  EXPECT_EQ(0, RunIn(dir.path(), Dmhost() + " files --snapshot snap --vm web02 --volume C --out c.stream /", &out))
      << out;
}

// A Windows-style disk in a sparse VMDK: a GPT with an ext4 partition and an
// NTFS one. `ntfsTree` "" leaves the NTFS file system empty. Returns the
// raw disk's path (beside `vm`), for damage.
const char kNtfsPartitionGuid[] = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

void MakeWindowsDisk(const testsupport::TempDir& dir, const std::string& vm, const std::string& extTree,
                     const std::string& ntfsTree, const std::string& damage = "") {
  const std::string raw = dir / "windows.raw";
  Shell("truncate -s 100M " + raw + " && sgdisk -o -n 1:2048:+40M -n 2:83968:+48M -t 2:0700 -u 2:" +
        kNtfsPartitionGuid + " " + raw + " >/dev/null");
  volumetest::MakeExtImage(dir / "p1.img", "mkfs.ext4", "", extTree, 40);
  volumetest::PlaceImage(raw, dir / "p1.img", 2048 * 512);
  volumetest::MakeNtfsImage(dir / "p2.img", ntfsTree, 48, "Winvol");
  if (!damage.empty()) Shell(damage + dir / "p2.img");
  volumetest::PlaceImage(raw, dir / "p2.img", 83968ull * 512);
  testsupport::MakeDirs(vm);
  Shell("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " + raw + " " + vm + "/web02.vmdk");
  testsupport::WriteFile(vm + "/web02.vmx",
                         "displayName = \"web02\"\nuuid.bios = \"564d1234567890abcdef1234567890ac\"\n"
                         "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"web02.vmdk\"\n");
}

bool HaveWindowsDiskTools() {
  for (const char* tool : {"sgdisk", "qemu-img", "mkfs.ext4", "mkntfs"}) {
    if (!volumetest::HaveTool(tool)) return false;
  }
  return true;
}

// Both partitions are guest volumes; the NTFS one's files come back equal
// in content, size and modification time, by wildcard and as a whole. NTFS
// holds no Linux modes or owners (the restore has 0644 and 0755), and its
// reparse point and named stream are passed over, each with a log line.
TEST(PartitionVolumeNtfs, NtfsBesideExt4ComesBackEqual) {
  if (!HaveWindowsDiskTools()) GTEST_SKIP() << "sgdisk, qemu-img, mkfs.ext4, mkntfs";
  testsupport::TempDir dir;
  const std::string extTree = dir / "ext-tree";
  const std::string ntfsTree = dir / "ntfs-tree";
  BuildTree(extTree);
  volumetest::BuildNtfsTree(ntfsTree, false);
  const std::string vm = dir / "snap/web02";
  MakeWindowsDisk(dir, vm, extTree, ntfsTree);

  std::string out;
  EXPECT_EQ(2, RunIn(dir.path(), Dmhost() + " files --snapshot snap --vm web02 --volume nosuch --out x.stream /", &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("(volumes: web02-p1, Winvol)")) << out;

  ASSERT_EQ(0, RunIn(dir.path(),
                     Dmhost() + " files --snapshot snap --vm web02 --volume " + kNtfsPartitionGuid +
                         " --log-dir logs --out s.stream '/*.bin' /many",
                     &out))
      << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore s.stream --to back", &out)) << out;
  const std::string back = dir / "back/564d1234-5678-90ab-cdef-1234567890ac/Winvol";
  // The pattern matches at every depth; /many adds its folder whole.
  const std::string shape = "-mindepth 1 -not -name reparse -printf '%P %y %s %T@\\n'";
  std::string want, got;
  EXPECT_EQ(0, RunIn(dir.path(),
                     "cd " + Quote(ntfsTree) + " && { find . -name '*.bin' " + shape + "; find . -path './many/*' " +
                         shape + "; } | grep -v ' d ' | sort -u",
                     &want));
  EXPECT_EQ(0, RunIn(dir.path(), "cd " + Quote(back) + " && find . " + shape + " | grep -v ' d ' | sort", &got));
  EXPECT_EQ(want, got);
  EXPECT_EQ(0, RunIn(dir.path(),
                     "diff -r " + Quote(ntfsTree + "/many") + " " + Quote(back + "/many") + " && cmp " +
                         Quote(ntfsTree + "/sparse.bin") + " " + Quote(back + "/sparse.bin") + " && cmp " +
                         Quote(ntfsTree + "/packed/noise.bin") + " " + Quote(back + "/packed/noise.bin"),
                     &out))
      << out;
  EXPECT_FALSE(testsupport::Exists(back + "/streams.txt"));

  ASSERT_EQ(
      0, RunIn(dir.path(),
               Dmhost() + " files --snapshot snap --vm web02 --volume Winvol --log-dir logs --out all.stream /", &out))
      << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore all.stream --to all", &out)) << out;
  const std::string all = dir / "all/564d1234-5678-90ab-cdef-1234567890ac/Winvol";
  EXPECT_EQ(0, RunIn(dir.path(), "diff -r -x reparse " + Quote(ntfsTree) + " " + Quote(all), &out)) << out;
  // NTFS keeps times in 100 ns steps: the source's last two digits go.
  const std::string in100ns = " | sed -E 's/([.][0-9]{7})[0-9]*$/\\1/'";
  EXPECT_EQ(0, RunIn(dir.path(), "cd " + Quote(ntfsTree) + " && find . " + shape + " | grep -v ' d ' | sort" + in100ns,
                     &want));
  EXPECT_EQ(0,
            RunIn(dir.path(), "cd " + Quote(all) + " && find . " + shape + " | grep -v ' d ' | sort" + in100ns, &got));
  EXPECT_EQ(want, got);
  EXPECT_EQ(0, RunIn(dir.path(), "cat logs/logs/*", &out));
  EXPECT_NE(std::string::npos, out.find("streams.txt has 1 named data stream; only its unnamed data stream is read"))
      << out;
  EXPECT_NE(std::string::npos, out.find("/docs/reparse is a reparse point (tag 0xA000000C); it is passed over")) << out;
  EXPECT_EQ("-rw-r--r-- drwxr-xr-x",
            Shell("stat -c %A " + Quote(all + "/docs/hello.txt") + " " + Quote(all + "/docs") + " | paste -sd ' '")
                .substr(0, 21));

  // The ext4 partition beside it reads as before.
  ASSERT_EQ(
      0, RunIn(dir.path(), Dmhost() + " files --snapshot snap --vm web02 --volume web02-p1 --out e.stream /etc", &out))
      << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore e.stream --to ext", &out)) << out;
  EXPECT_EQ(0, RunIn(dir.path(),
                     "diff -r " + Quote(extTree + "/etc") + " " +
                         Quote(dir / "ext/564d1234-5678-90ab-cdef-1234567890ac/web02-p1/etc"),
                     &out))
      << out;
}

// An NTFS partition whose boot sector is damaged is no volume: the service's
// log says why, the disk's other volumes are still offered.
TEST(PartitionVolumeNtfs, DamagedBootSectorLeavesTheVolumeOut) {
  if (!HaveWindowsDiskTools()) GTEST_SKIP() << "sgdisk, qemu-img, mkfs.ext4, mkntfs";
  struct Damage {
    const char* name;
    const char* command;  // applied to the NTFS image
    const char* logged;
  };
  const Damage damages[] = {
      {"geometry", "printf '\\003' | dd bs=1 seek=13 conv=notrunc status=none of=",
       "#p2: an NTFS boot sector with a damaged geometry (sector size 512, cluster code 3)"},
      {"mft-place", "printf '\\377\\377\\377\\377\\377\\377' | dd bs=1 seek=48 conv=notrunc status=none of=",
       "]: partition 2 passed over: ntfs on "},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    testsupport::TempDir dir;
    const std::string extTree = dir / "ext-tree";
    BuildTree(extTree);
    const std::string vm = dir / "snap/web02";
    MakeWindowsDisk(dir, vm, extTree, "", d.command);
    std::string out;
    EXPECT_EQ(
        2, RunIn(dir.path(),
                 Dmhost() + " files --snapshot snap --vm web02 --volume Winvol --log-dir logs --out x.stream /", &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("(volumes: web02-p1)")) << out;
    EXPECT_EQ(0, RunIn(dir.path(), "cat logs/logs/*", &out));
    EXPECT_NE(std::string::npos, out.find(d.logged)) << out;
  }
}

// A VM "web02" whose only disk is the ext image `image` itself (no table:
// one volume, named by the file system's label).
void MakeWholeDiskVm(const std::string& vm, const std::string& image) {
  testsupport::MakeDirs(vm);
  Shell("cp --sparse=always " + Quote(image) + " " + Quote(vm + "/web02.img"));
  testsupport::WriteFile(vm + "/web02.vmx",
                         "displayName = \"web02\"\nuuid.bios = \"564d1234567890abcdef1234567890ac\"\n"
                         "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"web02.img\"\n");
}

const char kRestoredVolume[] = "564d1234-5678-90ab-cdef-1234567890ac/data";

// Folders L0..L40 each holding two hard links a and b to the next: 2^40
// paths reach L40. Each folder is copied once, through its first link; the
// second ways in are named as left out and the copy exits 1.
TEST(PartitionVolumeDamage, HardLinkedFoldersAreCopiedOnceEach) {
  if (!volumetest::HaveTool("debugfs")) GTEST_SKIP() << "debugfs";
  testsupport::TempDir dir;
  std::string commands;
  for (int i = 0; i <= 40; ++i) commands += "mkdir /L" + std::to_string(i) + "\n";
  for (int i = 0; i < 40; ++i) {
    for (const char* link : {"a", "b"}) {
      commands += "link /L" + std::to_string(i + 1) + " /L" + std::to_string(i) + "/" + link + "\n";
    }
  }
  commands += "write " + (dir / "commands.txt") + " /L40/leaf\n";
  testsupport::WriteFile(dir / "commands.txt", commands);
  const std::string image = dir / "fs.img";
  Shell("truncate -s 8M " + image + " && mkfs.ext4 -q -F -L data " + image + " && debugfs -w -f " +
        (dir / "commands.txt") + " " + image + " >/dev/null 2>&1");
  MakeWholeDiskVm(dir / "snap/web02", image);

  std::string out;
  EXPECT_EQ(1, RunIn(dir.path(), Dmhost() + " files --snapshot snap --vm web02 --volume data --out s.stream /L0", &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("not a clean copy: 40 entries were left out:")) << out;
  // The deepest second way in comes first; each is named.
  std::string second = "data/L0";
  for (int i = 0; i < 39; ++i) second += "/a";
  EXPECT_NE(std::string::npos,
            out.find(second + "/b: a folder already listed through another path (a hard link to a folder"))
      << out;
  size_t named = 0;
  for (size_t at = out.find("\n  left out: "); at != std::string::npos; at = out.find("\n  left out: ", at + 1))
    ++named;
  EXPECT_EQ(40u, named) << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore s.stream --to back", &out)) << out;
  std::string deepest = "L0";
  for (int i = 0; i < 40; ++i) deepest += "/a";
  std::string listing;
  EXPECT_EQ(0, RunIn(dir.path(), "cd back/" + std::string(kRestoredVolume) + " && find . | sort", &listing));
  std::string expected = ".\n";
  for (std::string path = "./L0"; path.size() <= deepest.size() + 2; path += "/a") expected += path + "\n";
  EXPECT_EQ(expected + "./" + deepest + "/leaf\n", listing);
}

// One damaged image, every kind of damage once: what can be read is copied
// and comes back equal; each entry left out or sent in part is named with
// why, and the copy exits 1.
TEST(PartitionVolumeDamage, DamageIsPassedOverNamedAndTheRestCopied) {
  if (!volumetest::HaveTool("debugfs")) GTEST_SKIP() << "debugfs";
  testsupport::TempDir dir;
  const std::string tree = dir / "tree";
  Shell("set -e; mkdir -p " + tree + " && cd " + tree +
        " && mkdir sub names dots unlistable && printf 'hello\\n' > keep.txt && printf ok > sub/ok.txt"
        " && printf x > names/aXa && printf y > names/nUl && printf f > names/fine.txt && printf z > dots/Z"
        " && printf zz > dots/ZZ && printf f > dots/fine.txt && printf gone > unlistable/inside.txt"
        " && printf b > badinode && head -c 16384 /dev/urandom > part.bin && printf 6bytes > huge"
        " && ln -s abcd nul-link && truncate -s 2G sparse.bin && printf end >> sparse.bin");
  // Block maps (no extents) with 1 KiB blocks and no checksums, so single
  // fields and names can be damaged without failing whole blocks.
  const std::string image = dir / "fs.img";
  volumetest::MakeExtImage(image, "mkfs.ext4", "-L data -b 1024 -O ^metadata_csum,^extent,^64bit", tree, 8);
  testsupport::WriteFile(dir / "damage.txt",
                         "sif /unlistable block[0] 0x7ffffff\nsif /part.bin block[3] 0x7ffffff\n"
                         "sif /huge size 0x4000000000000\nsif /nul-link block[0] 0\n");
  Shell("debugfs -w -f " + (dir / "damage.txt") + " " + image + " >/dev/null 2>&1");
  // Names patched in their folder's block: "a/a", "n<NUL>l", a second "."
  // and ".." (pointing at files), and an entry naming an inode beyond the
  // file system's.
  struct Patch {
    const char* folder;
    std::string find;
    std::string put;
    int at;  // where `put` goes, from the start of `find`
  };
  const Patch patches[] = {
      {"/names", "aXa", "a/a", 0},
      {"/names", "nUl", std::string("n\0l", 3), 0},
      {"/dots", "ZZ", "..", 0},
      {"/dots", std::string("\x01\x01Z", 3), ".", 2},
      {"/", "badinode", "\xff\xff\xff\x7f", -8},
  };
  for (const Patch& p : patches) {
    const uint64_t block =
        std::stoull(Shell("debugfs -R 'blocks " + std::string(p.folder) + "' " + image + " 2>/dev/null"));
    const std::string bytes = volumetest::GetBytes(image, block * 1024, 1024);
    const size_t found = bytes.find(p.find);
    ASSERT_NE(std::string::npos, found) << p.folder << " " << p.find;
    volumetest::PutBytes(image, block * 1024 + found + p.at, p.put);
  }
  MakeWholeDiskVm(dir / "snap/web02", image);

  std::string out;
  EXPECT_EQ(1, RunIn(dir.path(), Dmhost() + " files --snapshot snap --vm web02 --volume data --out s.stream /", &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("not a clean copy: 8 entries were left out, 1 entry was read short:")) << out;
  const struct {
    const char* entry;
    const char* why;
  } told[] = {
      {"data/badinode", "inode 2147483647: cannot read it"},
      {"data/unlistable", "its entries cannot be listed"},
      {"data/dots/.", "an extra \".\" entry"},
      {"data/dots/..", "an extra \"..\" entry"},
      {"data/names/a/a", "its name holds a \"/\" or a NUL byte"},
      {"data/names/n\\x00l", "its name holds a \"/\" or a NUL byte"},
      {"data/huge", "its inode claims 1125899906842624 bytes, more than a file of 1024-byte blocks can hold"},
      {"data/nul-link", "its link target holds a NUL byte"},
      {"data/part.bin: 3072 of 16384 bytes were read", "its block 3 lies outside the file system"},
  };
  for (const auto& t : told) {
    const size_t line = out.find(std::string(t.entry) + ": ");
    ASSERT_NE(std::string::npos, line) << t.entry << "\n" << out;
    EXPECT_NE(std::string::npos, out.substr(line, out.find('\n', line) - line).find(t.why)) << t.entry << "\n" << out;
  }
  // The entry read in part is in the stream as failed: restored with --force
  // as far as it goes.
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore --force s.stream --to back", &out)) << out;
  const std::string back = dir / ("back/" + std::string(kRestoredVolume));
  // The 2 GiB file holding 3 bytes travelled as holes.
  struct stat st;
  ASSERT_EQ(0, stat((dir / "s.stream").c_str(), &st));
  EXPECT_LT(st.st_size, 64 * 1024);
  EXPECT_EQ(0, RunIn(dir.path(), "cmp " + Quote(tree + "/sparse.bin") + " " + Quote(back + "/sparse.bin"), &out))
      << out;
  for (const char* same : {"keep.txt", "sub/ok.txt", "names/fine.txt", "dots/fine.txt"}) {
    EXPECT_EQ(testsupport::ReadFile(tree + "/" + same), testsupport::ReadFile(back + "/" + same)) << same;
  }
  EXPECT_EQ(testsupport::ReadFile(tree + "/part.bin").substr(0, 3072),
            testsupport::ReadFile(back + "/part.bin").substr(0, 3072));
  std::string listing;
  EXPECT_EQ(0, RunIn(dir.path(), "cd " + Quote(back) + " && find . -mindepth 1 | sort | tr '\\n' ' '", &listing));
  EXPECT_EQ(
      "./dots ./dots/fine.txt ./keep.txt ./lost+found ./names ./names/fine.txt ./part.bin ./sparse.bin ./sub "
      "./sub/ok.txt ./unlistable ",
      listing);
}

}  // namespace
