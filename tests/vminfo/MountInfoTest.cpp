// What a mounted VM holds: the full mount's configuration files and disks,
// and the guest volumes of a file-level mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

#include "ServiceFixture.h"

namespace {

using testsupport::CountOf;
using testsupport::TestMachine;
using testsupport::WriteFile;
using vmtest::Service;
using vmtest::StandardMachine;

// One VM on a snapshot of its own, mounted; for building odd VMs.
class OneVM {
 public:
  // Writes the .vmx and mounts nothing, so a test can add disks, volume folders or a manifest
  // before it calls Mount. The entries must hold uuid.bios kAlphaBios, because Mount looks the VM
  // up by kAlphaGuid, the same bytes in GUID form.
  explicit OneVM(std::initializer_list<std::pair<std::string, std::string>> vmx) {
    WriteFile(folder() + "/vm.vmx", vmtest::Vmx(vmx));
  }
  OneVM(const OneVM&) = delete;
  OneVM& operator=(const OneVM&) = delete;
  // The VM folder sits one level below the snapshot folder that Mount enters in the catalogue; the
  // two paths must change together.
  std::string folder() const { return machine_.root() + "/snap/vm"; }
  // Loads the catalogue and mounts snapshot and VM; false when MountVM fails.
  bool Mount(int kind = 0) {
    // The catalogue entry's id "3" is the id SnapCtx asks for below; with different ids the
    // snapshot would not be found.
    machine_.Reload(vmtest::SnapshotsSection({{"3", "1", machine_.root() + "/snap"}}));
    MountCtx snap = vmtest::SnapCtx({3});
    // A snapshot that fails to mount gives false as well, so callers print log() to tell the two
    // failures apart.
    if (!service_->MountSnap(snap)) return false;
    vm_ = vmtest::VMCtx(vmtest::kAlphaGuid, kind);
    return service_->MountVM(vm_) != 0;
  }
  IVMInfo* service() { return service_.get(); }
  // Handed out by reference because the service calls work on this very context; the broken disk
  // test reads vmName from it afterwards.
  MountCtx& vm() { return vm_; }
  std::string log() const { return machine_.Log("VMINFO"); }

 private:
  // Declared before service_, so the machine is set up first and is destroyed last, after the
  // service object that works on its files.
  TestMachine machine_;
  Service service_;
  MountCtx vm_;
};

// The size of the file system holding `path`, as statvfs gives it.
uint64_t FileSystemSize(const std::string& path) {
  struct statvfs figures;
  EXPECT_EQ(0, statvfs(path.c_str(), &figures));
  // f_blocks counts units of f_frsize, not of f_bsize. The cast comes before the multiplication to
  // keep the product in 64 bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, more than
  // 32 bits hold.
  return static_cast<uint64_t>(figures.f_blocks) * figures.f_frsize;
}

// One expected row of the full mount list. The name is checked against sName and sAltName and also
// forms the end of sPath. Configuration files have backup type 0 and disk type 0, disks have
// backup type 1.
struct Item {
  std::string name;
  int backupType;
  int diskType;
  uint64_t size;
};

// Compares the whole list by position, so a wrong order fails just as a missing item does. The
// snapshot's log files, the absent gone.vmdk and the cdrom image must not turn up.
TEST(VMInfoFullMount, ConfigFilesFirstThenDisksInVmxOrder) {
  StandardMachine machine;
  Service service;
  MountCtx snap = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  ASSERT_NE(0, service->MountVM(vm));
  std::vector<VMInfoStructs::SMountInfoFull> full;
  ASSERT_NE(0, service->GetFullMountInfo(vm, full)) << machine.log();
  ASSERT_EQ(1u, full.size());

  std::string folder = machine.snapshotDir() + "/vm-alpha";
  // The .vmx size is read from the file because its text is generated. A flat vmdk counts with its
  // capacity, 2048 sectors of 512 bytes or 1048576, and not with the few bytes of its descriptor.
  const Item expected[] = {
      {"alpha.vmx", 0, 0, testsupport::ReadFile(folder + "/alpha.vmx").size()},
      {"alpha.nvram", 0, 0, 8684},
      {"alpha.vmsd", 0, 0, 0},
      {"alpha.vmxf", 0, 0, 11},
      {"alpha.vmdk", 1, 2, 2048 * 512},
      {"data.raw", 1, 1, 3u << 20},
  };
  const auto& items = full[0].vDisks;
  // Must be fatal: the loop runs over items and indexes expected with the same i, so a longer list
  // would read past the array.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(expected[i].name, items[i].sName);
    EXPECT_EQ(expected[i].name, items[i].sAltName);
    EXPECT_EQ(folder + "/" + expected[i].name, items[i].sPath);
    EXPECT_EQ(expected[i].backupType, items[i].nBackupType);
    EXPECT_EQ(expected[i].diskType, items[i].nDiskType);
    EXPECT_EQ(expected[i].size, items[i].nSize);
    EXPECT_NE(18, items[i].nDiskType);
  }
  // Four configuration files and two disks make 6. The log is checked before the second call
  // below, which would be free to log the same line again.
  EXPECT_EQ(1, CountOf(machine.log(), "GetFullMountInfo [" + std::string(vmtest::kAlphaGuid) + "] items [6]"));

  // The list is appended to.
  ASSERT_NE(0, service->GetFullMountInfo(vm, full));
  // One entry from each of the two calls; a caller who wants a fresh list has to clear the vector
  // first.
  EXPECT_EQ(2u, full.size());
}

// Needs a real sparse image, which qemu-img makes, so the test is skipped where that tool is
// missing or fails.
TEST(VMInfoFullMount, SparseVmdkIsTypeThree) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}, {"scsi0:0.fileName", "sparse.vmdk"}});
  // The image goes straight into the VM folder, which exists already because the OneVM constructor
  // wrote vm.vmx there.
  std::string command = "qemu-img create -q -f vmdk '" + one.folder() + "/sparse.vmdk' 4M >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "qemu-img cannot create a sparse vmdk here";
  ASSERT_TRUE(one.Mount()) << one.log();
  std::vector<VMInfoStructs::SMountInfoFull> full;
  ASSERT_NE(0, one.service()->GetFullMountInfo(one.vm(), full)) << one.log();
  // The disk is the last item because configuration files come first; vm.vmx stands ahead of it.
  const auto& disk = full[0].vDisks.back();
  EXPECT_EQ("sparse.vmdk", disk.sName);
  EXPECT_EQ(3, disk.nDiskType);
  // The expected size is the virtual one, 4 << 20 = 4194304 bytes, although a fresh sparse file
  // takes far less room.
  EXPECT_EQ(4u << 20, disk.nSize);
}

// A fileName that leads to a folder is taken as a disk with backup type 2 and disk type 4, not
// refused.
TEST(VMInfoFullMount, FolderDiskIsAFileCollection) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}, {"scsi0:0.fileName", "collection"}});
  WriteFile(one.folder() + "/collection/a.txt", "12345");
  WriteFile(one.folder() + "/collection/deeper/b.bin", std::string(100, 'b'));
  ASSERT_TRUE(one.Mount()) << one.log();
  // The type is known as soon as the VM is mounted, before the full mount info is asked for.
  EXPECT_EQ(2, one.vm().vmInfo.vDisks[0].nBackupType);
  std::vector<VMInfoStructs::SMountInfoFull> full;
  ASSERT_NE(0, one.service()->GetFullMountInfo(one.vm(), full)) << one.log();
  const auto& disk = full[0].vDisks.back();
  EXPECT_EQ("collection", disk.sName);
  EXPECT_EQ(2, disk.nBackupType);
  EXPECT_EQ(4, disk.nDiskType);
  // The sum over the whole tree, subfolders included: 5 bytes in a.txt and 100 in deeper/b.bin.
  EXPECT_EQ(105u, disk.nSize);
}

// Disks that cannot be opened fail the full mount info with code 23.
struct BrokenDiskCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and made of
  // letters and digits.
  const char* name;
  // Puts the faulty disk into the VM folder before the mount. It is a plain function pointer, so
  // the lambdas given for it cannot capture anything.
  void (*make)(const std::string& folder);
  // A piece of text the log must contain, which proves that the case failed for its own reason and
  // not for another one.
  const char* reason;
};

class VMInfoBrokenDisk : public ::testing::TestWithParam<BrokenDiskCase> {};

TEST_P(VMInfoBrokenDisk, GetFullMountInfoFailsWithCode23) {
  const BrokenDiskCase& c = GetParam();
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}, {"displayName", "broken"}, {"scsi0:0.fileName", "disk.vmdk"}});
  c.make(one.folder());
  // The mount itself succeeds with the unusable disk; the failure belongs to GetFullMountInfo, and
  // a mount that opened disks would break this test.
  ASSERT_TRUE(one.Mount()) << one.log();
  std::vector<VMInfoStructs::SMountInfoFull> full;
  EXPECT_EQ(0, one.service()->GetFullMountInfo(one.vm(), full));
  EXPECT_EQ(23, one.service()->GetLastErrorCode());
  // The call is all or nothing: vm.vmx is readable, yet neither the list nor the item count in the
  // log shows it.
  EXPECT_TRUE(full.empty());
  std::string log = one.log();
  EXPECT_EQ(1, CountOf(log, "GetFullMountInfo failed: code [23] disk [disk.vmdk] of VM [")) << log;
  EXPECT_EQ(1, CountOf(log, "items [0]")) << log;
  EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
  EXPECT_EQ("broken", one.vm().vmName);  // the error report names the VM
}

// MissingDescriptor creates no file at all. GarbageDescriptor gives the length 9 explicitly,
// because its text starts with a zero byte and would otherwise end up as an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, VMInfoBrokenDisk,
    ::testing::Values(BrokenDiskCase{"MissingExtent",
                                     [](const std::string& f) {
                                       // The last argument leaves the extent out, so the
                                       // descriptor is fine and the log has to name the extent
                                       // file instead.
                                       vmtest::MakeFlatVmdk(f + "/disk.vmdk", "disk-flat.vmdk", 64, false);
                                     },
                                     "disk-flat.vmdk"},
                      BrokenDiskCase{"MissingDescriptor", [](const std::string&) {}, "cannot be opened"},
                      BrokenDiskCase{"EscapingExtent",
                                     [](const std::string& f) {
                                       vmtest::MakeFlatVmdk(f + "/disk.vmdk", "../elsewhere-flat.vmdk", 64, false);
                                       // The extent does exist, with the right size of 64 * 512 =
                                       // 32768 bytes. What is left to refuse is its place outside
                                       // the VM folder.
                                       vmtest::MakeRaw(f + "/../elsewhere-flat.vmdk", 64 * 512);
                                     },
                                     "cannot be opened"},
                      BrokenDiskCase{
                          "GarbageDescriptor",
                          [](const std::string& f) { WriteFile(f + "/disk.vmdk", std::string("\x00\x01garbage", 9)); },
                          "cannot be opened"}),
    [](const ::testing::TestParamInfo<BrokenDiskCase>& info) { return std::string(info.param.name); });

// GetFullMountInfo needs the .vmx again after the mount. Losing it gives code 21, which keeps it
// apart from the code 23 of a disk that cannot be opened.
TEST(VMInfoFullMount, VanishedVmxIsCode21) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}});
  ASSERT_TRUE(one.Mount());
  ASSERT_EQ(0, std::remove((one.folder() + "/vm.vmx").c_str()));
  std::vector<VMInfoStructs::SMountInfoFull> full;
  EXPECT_EQ(0, one.service()->GetFullMountInfo(one.vm(), full));
  EXPECT_EQ(21, one.service()->GetLastErrorCode());
}

// Having no disks is no error: the call succeeds and the entry still holds the .vmx.
TEST(VMInfoFullMount, VMWithoutDisksListsItsConfigOnly) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}});
  ASSERT_TRUE(one.Mount());
  std::vector<VMInfoStructs::SMountInfoFull> full;
  ASSERT_NE(0, one.service()->GetFullMountInfo(one.vm(), full));
  ASSERT_EQ(1u, full[0].vDisks.size());
  EXPECT_EQ("vm.vmx", full[0].vDisks[0].sName);
}

// Guest volumes of a file-level mount.
TEST(VMInfoFileMount, VolumeFoldersBecomeVolumes) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}});
  WriteFile(one.folder() + "/volumes/C/Windows/win.ini", "1234567890");
  WriteFile(one.folder() + "/volumes/C/boot.ini", "12");
  WriteFile(one.folder() + "/volumes/D/data.txt", "x");
  // A plain file next to the volume folders must be passed over, which is why two volumes are
  // expected below and not three.
  WriteFile(one.folder() + "/volumes/stray.txt", "not a volume");
  // Kind 1 asks for the file-level mount, the one whose guest volumes GetFileMountInfo lists.
  ASSERT_TRUE(one.Mount(1));
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  ASSERT_NE(0, one.service()->GetFileMountInfo(one.vm(), volumes)) << one.log();
  ASSERT_EQ(2u, volumes.size());
  const char* names[] = {"C", "D"};
  // A folder volume is as large as the file system holding it.
  const uint64_t sizes[] = {FileSystemSize(one.folder()), FileSystemSize(one.folder())};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(names[i], volumes[i].sVolumeName);
    EXPECT_TRUE(vmtest::HasShape(volumes[i].sVolumeGUID, vmtest::kGuidShape)) << volumes[i].sVolumeGUID;
    EXPECT_EQ("\\\\?\\Volume{" + volumes[i].sVolumeGUID + "}\\", volumes[i].sVolumeGUIDPath);
    EXPECT_EQ(0u, volumes[i].sVolumeGUIDPath.find("\\\\?\\Volume{"));
    EXPECT_EQ(one.folder() + "/volumes/" + names[i], volumes[i].sMountPath);
    // The total size of the file system does not change as files are written, so both sides agree
    // although they are measured at different moments. The 12 bytes of files in C play no part.
    EXPECT_EQ(sizes[i], volumes[i].nSize);
    EXPECT_FALSE(volumes[i].bAltDiskType);
  }
  EXPECT_NE(volumes[0].sVolumeGUID, volumes[1].sVolumeGUID);
  EXPECT_EQ(1, CountOf(one.log(), "GetFileMountInfo [" + std::string(vmtest::kAlphaGuid) + "] volumes [2]"));

  // Stable: another service object derives the same GUIDs.
  Service other;
  // The second object mounts the snapshot and the VM for itself. The machine inside `one` is still
  // alive, so both objects see the same files.
  MountCtx snap = vmtest::SnapCtx({3});
  ASSERT_NE(0, other->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid, 1);
  ASSERT_NE(0, other->MountVM(vm));
  std::vector<VMInfoStructs::SMountInfoFile> again;
  ASSERT_NE(0, other->GetFileMountInfo(vm, again));
  ASSERT_EQ(2u, again.size());
  // A GUID that were random or counted per object would differ here; callers can recognise a
  // volume again across service objects.
  EXPECT_EQ(volumes[0].sVolumeGUID, again[0].sVolumeGUID);
  EXPECT_EQ(volumes[1].sVolumeGUID, again[1].sVolumeGUID);
}

// Mounting sizes no file of a folder volume: a path longer than PATH_MAX
// inside it costs nothing and fails nothing.
TEST(VMInfoFileMount, AFolderVolumeIsNotWalkedToBeSized) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}});
  const std::string volume = one.folder() + "/volumes/C";
  testsupport::MakeDirs(volume);
  // 24 folders of 200 characters, made one below the other by descriptor.
  const std::string part(200, 'd');
  // Working from a descriptor keeps each name short. The finished path has 24 * 201 = 4824
  // characters below the volume, beyond the 4096 of PATH_MAX, and no call taking the full path
  // could create it.
  int dir = open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, dir);
  for (int level = 0; level < 24; ++level) {
    ASSERT_EQ(0, mkdirat(dir, part.c_str(), 0755));
    int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The parent is closed once the child is open and before the check, so at most two descriptors
    // are held and a failed openat does not leave the parent open.
    close(dir);
    ASSERT_LE(0, next);
    dir = next;
  }
  int file = openat(dir, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_LE(0, file);
  if (file >= 0) close(file);
  close(dir);
  ASSERT_TRUE(one.Mount(1));
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  ASSERT_NE(0, one.service()->GetFileMountInfo(one.vm(), volumes)) << one.log();
  ASSERT_EQ(1u, volumes.size());
  EXPECT_EQ("C", volumes[0].sVolumeName);
  // The exact size is tested elsewhere; here it is enough that the volume got one in spite of the
  // path inside it.
  EXPECT_LT(0u, volumes[0].nSize);
  // Removes the deep tree while `one` still exists. The path passed to the shell is the short one
  // of the volume, and rm goes down from there.
  EXPECT_EQ(0, std::system(("rm -rf '" + volume + "'").c_str()));
}

// Neither a volumes folder nor a manifest exists. That counts as success with an empty list, so
// callers must look at the return value and not at the list to detect failure.
TEST(VMInfoFileMount, NoVolumesIsAnEmptyList) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}});
  ASSERT_TRUE(one.Mount(1));
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  EXPECT_NE(0, one.service()->GetFileMountInfo(one.vm(), volumes));
  EXPECT_TRUE(volumes.empty());
}

TEST(VMInfoFileMount, ManifestNamesGuidNameAndFolder) {
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}});
  // The first volume gives all three attributes, the second a name alone, which makes its folder
  // volumes/Data. System stands ahead of Data to show that the manifest's order is kept, not the
  // alphabet's.
  WriteFile(one.folder() + "/volumes.xml",
            "<volumes>\n"
            "  <volume name=\"System\" guid=\"{AABBCCDD-0011-2233-4455-66778899AABB}\" dir=\"guest/sys\"/>\n"
            "  <volume name=\"Data\"/>\n"
            "</volumes>\n");
  WriteFile(one.folder() + "/guest/sys/file", "abc");
  WriteFile(one.folder() + "/volumes/Data/file", "abcd");
  ASSERT_TRUE(one.Mount(1));
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  ASSERT_NE(0, one.service()->GetFileMountInfo(one.vm(), volumes)) << one.log();
  ASSERT_EQ(2u, volumes.size());
  // The GUID is brought into the service's own form: braces dropped, letters in lower case.
  EXPECT_EQ("aabbccdd-0011-2233-4455-66778899aabb", volumes[0].sVolumeGUID);
  EXPECT_EQ("System", volumes[0].sVolumeName);
  // dir is relative to the VM folder and need not lie below volumes.
  EXPECT_EQ(one.folder() + "/guest/sys", volumes[0].sMountPath);
  EXPECT_EQ(FileSystemSize(one.folder()), volumes[0].nSize);
  EXPECT_EQ("Data", volumes[1].sVolumeName);
  EXPECT_EQ(one.folder() + "/volumes/Data", volumes[1].sMountPath);
  EXPECT_EQ(FileSystemSize(one.folder()), volumes[1].nSize);
}

// One faulty volumes.xml: the name of the test, the text of the manifest and a piece of the reason
// the log must give.
struct ManifestCase {
  const char* name;
  const char* manifest;
  const char* reason;
};

class VMInfoBadManifest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(VMInfoBadManifest, FailsWithCode23) {
  const ManifestCase& c = GetParam();
  OneVM one({{"uuid.bios", vmtest::kAlphaBios}});
  WriteFile(one.folder() + "/volumes.xml", c.manifest);
  // A usable folder C, so that the cases naming C fail for the fault in the manifest and not for a
  // missing folder.
  WriteFile(one.folder() + "/volumes/C/file", "x");
  // The target of both escaping cases, which exists on purpose. From the VM folder, "../outside"
  // leads here, and so does "volumes/../../outside", the path made from the name alone.
  WriteFile(one.folder() + "/../outside/file", "x");
  // Mounting succeeds with the faulty manifest; the error comes from GetFileMountInfo.
  ASSERT_TRUE(one.Mount(1));
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  EXPECT_EQ(0, one.service()->GetFileMountInfo(one.vm(), volumes));
  EXPECT_EQ(23, one.service()->GetLastErrorCode());
  // No volume is handed out from a faulty manifest, not even the first C of the Twice case, which
  // is fine by itself.
  EXPECT_TRUE(volumes.empty());
  std::string log = one.log();
  EXPECT_EQ(1, CountOf(log, "GetFileMountInfo failed: code [23]")) << log;
  EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VMInfoBadManifest,
    ::testing::Values(
        ManifestCase{"NotXml", "<volumes><volume", "volumes.xml: offset"},
        ManifestCase{"NoRoot", "<other/>", "no <volumes> element"},
        ManifestCase{"NoName", "<volumes><volume dir=\"volumes/C\"/></volumes>", "no name"},
        ManifestCase{"Twice", "<volumes><volume name=\"C\"/><volume name=\"C\"/></volumes>", "used twice"},
        ManifestCase{"BadGuid", "<volumes><volume name=\"C\" guid=\"xyz\"/></volumes>", "is not a GUID"},
        ManifestCase{"Escapes", "<volumes><volume name=\"C\" dir=\"../outside\"/></volumes>", "leaves the VM folder"},
        ManifestCase{"EscapingName", "<volumes><volume name=\"../../outside\"/></volumes>", "leaves the VM folder"},
        ManifestCase{"MissingFolder", "<volumes><volume name=\"E\"/></volumes>", "is missing or no folder"}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.name); });

// Partition volumes are named by their labels unless a label cannot be a
// path component or would take a name another partition falls back to.
TEST(VMInfoFileMount, LabelsNeverHideAVolumeNorNameNoFolder) {
  if (std::system("command -v sfdisk >/dev/null && command -v mkfs.ext4 >/dev/null") != 0) {
    GTEST_SKIP() << "sfdisk, mkfs.ext4";
  }
  // Labels of the two partitions and the names expected for them. Without a usable label a
  // partition is called disk-p1 or disk-p2. Label "disk-p2" on partition 1 is refused because it
  // is the other's fallback, "DISK-P2" too, so case does not matter. Of two equal labels the first
  // partition keeps it.
  struct Case {
    const char* label1;
    const char* label2;
    const char* name1;
    const char* name2;
  } cases[] = {
      {"..", "", "disk-p1", "disk-p2"},      {".", "..", "disk-p1", "disk-p2"},
      {"disk-p2", "", "disk-p1", "disk-p2"}, {"DISK-P2", "data", "disk-p1", "data"},
      {"disk-p1", "", "disk-p1", "disk-p2"}, {"data", "data", "data", "disk-p2"},
      {"sys", "disk-p1", "sys", "disk-p2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label1) + " / " + c.label2);
    // Each round builds a new machine, so the log counts below start from nothing.
    OneVM one({{"uuid.bios", vmtest::kAlphaBios}, {"scsi0:0.fileName", "disk.raw"}});
    const std::string disk = one.folder() + "/disk.raw";
    // An empty label leaves out -L altogether, so mkfs.ext4 makes a file system without a label.
    auto label = [](const char* l) { return *l ? std::string("-L '") + l + "' " : std::string(); };
    // The mkfs offsets must match the partition table: sector 2048 * 512 = 1048576 and sector
    // 18432 * 512 = 9437184. Each partition has 16384 sectors, which is 8 MiB, so the second
    // starts where the first ends and both fit into the 20 MiB file.
    std::string command = "set -e; truncate -s 20M '" + disk +
                          "'; printf 'start=2048, size=16384, type=83\\nstart=18432, size=16384, type=83\\n' |"
                          " sfdisk --no-reread --no-tell-kernel -q '" +
                          disk + "'; mkfs.ext4 -q -F " + label(c.label1) + "-E offset=1048576 '" + disk +
                          "' 8M; mkfs.ext4 -q -F " + label(c.label2) + "-E offset=9437184 '" + disk + "' 8M";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    ASSERT_TRUE(one.Mount(1)) << one.log();
    std::vector<VMInfoStructs::SMountInfoFile> volumes;
    ASSERT_NE(0, one.service()->GetFileMountInfo(one.vm(), volumes)) << one.log();
    // A label that cannot be used costs the partition its name, never its place in the list.
    ASSERT_EQ(2u, volumes.size()) << one.log();
    EXPECT_EQ(c.name1, volumes[0].sVolumeName);
    EXPECT_EQ(c.name2, volumes[1].sVolumeName);
    EXPECT_EQ(disk + "#p1", volumes[0].sMountPath);
    EXPECT_EQ(disk + "#p2", volumes[1].sMountPath);
    // A label equal to the partition's own fallback, as in the "disk-p1" case, gives the same name
    // either way, so no message is expected for it.
    if (std::string(c.label1) != c.name1) {
      EXPECT_EQ(1, CountOf(one.log(), "partition 1: label [" + std::string(c.label1) + "] not used")) << one.log();
    }
  }
}

// The VM exists in the catalogue, but the context was never passed to MountVM. Its GUID and kind
// alone are not enough to read volumes.
TEST(VMInfoFileMount, UnmountedContextIsCodeOne) {
  StandardMachine machine;
  Service service;
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid, 1);
  std::vector<VMInfoStructs::SMountInfoFile> volumes;
  EXPECT_EQ(0, service->GetFileMountInfo(vm, volumes));
  EXPECT_EQ(1, service->GetLastErrorCode());
}

}  // namespace
