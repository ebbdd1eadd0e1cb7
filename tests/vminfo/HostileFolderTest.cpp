// Snapshot folders that try to pull outside data into the copy or to block
// it: symbolic links out of the VM folder, FIFOs and devices where files are
// expected, and names that could not be read back from the stream. Each is
// refused with the service's code and a line naming the path; a link that
// stays inside the VM folder and leads to the right kind of file is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>

#include "ServiceFixture.h"

namespace {

using testsupport::WriteFile;

// Where a case is refused: the call that fails, or none.
enum class Stage { kMountVM, kFullMount, kFileMount, kNone };

// One row of the case table, filled by position, so fields cannot be reordered without rewriting
// the rows. A row with stage kNone is checked for success alone; its code and logged values are
// then never compared.
struct HostileCase {
  const char* name;
  // Changes the VM folder `vm` (a VM with disk "disk.raw", configuration
  // "vm.nvram" and guest volume "C"); `outside` is a folder beside the
  // snapshot holding "secret" and "secret-dir/inner.raw".
  std::function<void(const std::string& vm, const std::string& outside)> build;
  std::vector<std::pair<std::string, std::string>> vmx;  // replaces the disk entry when given
  Stage stage;
  int code;
  // Sought as a plain substring of the whole VMINFO log, so brackets and dots count literally.
  // Most rows join the end of a path to the reason, as in "disk.raw] is a FIFO", which ties the
  // match to the entry that was tampered with.
  const char* logged;  // part of the failure line
};

// googletest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as HostileCase. Without it a failing case is shown as a dump of the struct's bytes instead of
// its name.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Puts a symbolic link in place of whatever file had that name. The unlink result is ignored
// because the name may be free; a folder is not removed by unlink, so symlink then fails and the
// assertion reports it. The target is stored as written and need not exist, and a relative one is
// resolved from the folder of the link, not from the working directory. The assertion leaves this
// helper alone, and the test body checks for the failure later.
void Link(const std::string& target, const std::string& link) {
  unlink(link.c_str());
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
}

// Replaces the file at the path with a special node. The type comes from the S_IF bits in mode,
// with 0644 added before the umask applies. The device number matters for block and character
// devices only, so FIFO callers leave it at 0.
void Node(const std::string& path, mode_t mode, dev_t device = 0) {
  unlink(path.c_str());
  ASSERT_EQ(0, mknod(path.c_str(), mode | 0644, device)) << path << ": " << std::strerror(errno);
}

// googletest builds a new fixture for each case, so the machine and its folders are not shared and
// a case may rename or replace anything below the root.
class HostileFolderTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  std::string snapshot() const { return machine_.root() + "/snap"; }
  std::string vm() const { return snapshot() + "/vm"; }
  // A sibling of the snapshot folder, so a link that leads here leaves the snapshot as well as the
  // VM folder. Both lie under one root, which lets a case move a folder between them with rename.
  std::string outside() const { return machine_.root() + "/outside"; }

  testsupport::TestMachine machine_;
};

// Builds a VM that would mount without complaint, lets the case spoil it, then mounts the snapshot
// and makes the service calls up to the stage where the refusal is due. Because the rest of the
// folder stays valid, a refusal can be put down to the one change the case made.
TEST_P(HostileFolderTest, IsRefusedWithTheServiceCodeOrTakenWhenInside) {
  const HostileCase& c = GetParam();
  // The uuid.bios value is what ties this folder to the GUID asked for further down: kAlphaBios
  // here has to belong with kAlphaGuid there, or MountVM would miss the VM for a reason unrelated
  // to the case.
  std::vector<std::pair<std::string, std::string>> vmx = {{"uuid.bios", vmtest::kAlphaBios},
                                                          {"displayName", "hostile"}};
  // A case without entries gets disk.raw as its disk. Otherwise its own entries take that place,
  // and disk.raw still lies in the folder but is named by the configuration only if the case lists
  // it again, as LinksThatStayInside does.
  if (c.vmx.empty()) {
    vmx.push_back({"scsi0:0.fileName", "disk.raw"});
  } else {
    vmx.insert(vmx.end(), c.vmx.begin(), c.vmx.end());
  }
  WriteFile(vm() + "/vm.vmx", vmtest::Vmx(vmx));
  vmtest::MakeRaw(vm() + "/disk.raw", 1 << 20);
  WriteFile(vm() + "/vm.nvram", "nv");
  testsupport::MakeDirs(vm() + "/volumes/C");
  WriteFile(vm() + "/volumes/C/file.txt", "guest file");
  // An existing, readable, regular file, so a link to it can be refused for where it leads and not
  // for being broken or of the wrong kind.
  WriteFile(outside() + "/secret", "root:x:0:0:root:/root:/bin/bash\n");
  vmtest::MakeRaw(outside() + "/secret-dir/inner.raw", 1 << 20);
  // Runs once the whole folder is in place, since cases copy, move or replace what was written
  // above, and before the service is created, so that scanning meets the changed folder.
  c.build(vm(), outside());
  // A failed ASSERT inside build or its helpers returns from that function only. Without this
  // check the test would go on with a half-built case and report a misleading result.
  if (::testing::Test::HasFatalFailure()) return;

  // Declares the snapshot under id 3, the id that SnapCtx asks for below. The service is created
  // after the reload.
  machine_.Reload(vmtest::SnapshotsSection({{"3", "1", snapshot()}}));
  vmtest::Service service;
  MountCtx snap = vmtest::SnapCtx({3});
  // Mounting the snapshot has to succeed in each case, even when its one VM folder is unusable: a
  // bad folder costs that VM, not the snapshot. The refusal is looked for from MountVM on.
  ASSERT_NE(0, service->MountSnap(snap)) << machine_.Log("VMINFO");
  MountCtx ctx = vmtest::VMCtx(vmtest::kAlphaGuid);
  // result keeps the outcome of the last call made, and the nested conditions stop the chain at
  // the expected stage. A kFullMount case, for example, runs MountVM and GetFullMountInfo and
  // never asks for volumes. If the call at the expected stage wrongly succeeds, result stays
  // nonzero and the check for 0 fails.
  int result = service->MountVM(ctx);
  if (result && c.stage != Stage::kMountVM) {
    std::vector<VMInfoStructs::SMountInfoFull> full;
    result = service->GetFullMountInfo(ctx, full);
    // Reached by kFileMount and kNone cases. A kNone case therefore has to pass all three calls,
    // and a kFileMount case has to get through the full mount first.
    if (result && c.stage != Stage::kFullMount) {
      std::vector<VMInfoStructs::SMountInfoFile> volumes;
      result = service->GetFileMountInfo(ctx, volumes);
    }
  }
  // Copied before GetLastErrorCode is called, since that call writes a log line of its own.
  const std::string log = machine_.Log("VMINFO");
  if (c.stage == Stage::kNone) {
    EXPECT_NE(0, result) << log;
    return;
  }
  EXPECT_EQ(0, result) << log;
  EXPECT_EQ(c.code, service->GetLastErrorCode());
  EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
}

// Code 1: the VM is not there (its folder or .vmx was refused while
// scanning); 21: a configuration file; 23: a disk or a volume.
INSTANTIATE_TEST_SUITE_P(Cases, HostileFolderTest,
                         ::testing::Values(HostileCase{"ConfigLinkedToEtcPasswd",
                                                       [](const std::string& vm, const std::string&) {
                                                         // The target is a regular file that exists, so its
                                                         // location is the ground for refusal. MountVM still
                                                         // passes, because configuration files are checked
                                                         // when the full mount lists them.
                                                         Link("/etc/passwd", vm + "/vm.nvram");
                                                       },
                                                       {},
                                                       Stage::kFullMount,
                                                       21,
                                                       "vm.nvram] resolves to [/etc/passwd], outside"},
                                           HostileCase{"VmxLinkedOut",
                                                       [](const std::string& vm, const std::string& out) {
                                                         // The copy has to be made before vm.vmx is removed.
                                                         // It keeps the configuration valid, so the folder
                                                         // would count as the same VM if the link were
                                                         // followed.
                                                         WriteFile(out + "/other.vmx",
                                                                   testsupport::ReadFile(vm + "/vm.vmx"));
                                                         unlink((vm + "/vm.vmx").c_str());
                                                         Link(out + "/other.vmx", vm + "/vm.vmx");
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       1,
                                                       "vm.vmx] resolves to"},
                                           HostileCase{"VmxThatIsAFifo",
                                                       [](const std::string& vm, const std::string&) {
                                                         // Opening a FIFO for reading normally blocks until a
                                                         // writer appears, so a scan that simply opened the
                                                         // file would hang here. The folder does not count as
                                                         // a VM, and the failure is the ordinary one for an
                                                         // unknown VM, code 1.
                                                         Node(vm + "/vm.vmx", S_IFIFO);
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       1,
                                                       "is not on any mounted snapshot"},
                                           HostileCase{"DiskLinkedOut",
                                                       [](const std::string& vm, const std::string& out) {
                                                         Link(out + "/secret", vm + "/disk.raw");
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       23,
                                                       "disk.raw] resolves to"},
                                           HostileCase{"DiskLinkedToABlockDevice",
                                                       [](const std::string& vm, const std::string&) {
                                                         // Creating a link needs no root rights and works
                                                         // even where the device is absent. The expected text
                                                         // says "outside", so the place the link leads to is
                                                         // reported, not the kind of node found there.
                                                         Link("/dev/loop0", vm + "/disk.raw");
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       23,
                                                       "disk.raw] resolves to [/dev/loop0], outside"},
                                           HostileCase{"DiskThatIsAFifo",
                                                       [](const std::string& vm, const std::string&) {
                                                         // Nothing leaves the VM folder here, so the kind of
                                                         // the entry has to be checked apart from its
                                                         // location. MountVM must notice it without a
                                                         // blocking open.
                                                         Node(vm + "/disk.raw", S_IFIFO);
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       23,
                                                       "disk.raw] is a FIFO, not a regular file"},
                                           HostileCase{"DiskThatIsABlockDeviceInside",
                                                       [](const std::string& vm, const std::string&) {
                                                         if (geteuid() != 0)
                                                           GTEST_SKIP() << "mknod of a device needs root";
                                                         // A real device node inside the VM folder: no link
                                                         // is involved, so a check of the resolved path alone
                                                         // would let it through.
                                                         Node(vm + "/disk.raw", S_IFBLK, makedev(7, 0));
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       23,
                                                       "disk.raw] is a block device, not a regular file"},
                                           HostileCase{"DiskThatIsACharDeviceInside",
                                                       [](const std::string& vm, const std::string&) {
                                                         if (geteuid() != 0)
                                                           GTEST_SKIP() << "mknod of a device needs root";
                                                         Node(vm + "/disk.raw", S_IFCHR, makedev(1, 3));
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       23,
                                                       "disk.raw] is a character device, not a regular file"},
                                           HostileCase{"FlatExtentLinkedOut",
                                                       [](const std::string& vm, const std::string& out) {
                                                         // The descriptor stays inside while its extent leads
                                                         // out, so the disk name in the configuration is
                                                         // harmless and MountVM accepts it. The link shows up
                                                         // when the full mount opens the disk. The last
                                                         // argument leaves the extent unwritten, and the
                                                         // outside file gets the full 2048 * 512 = 1048576
                                                         // bytes, so its size is no reason to refuse.
                                                         vmtest::MakeFlatVmdk(vm + "/disk.vmdk", "disk-flat.vmdk", 2048,
                                                                              false);
                                                         vmtest::MakeRaw(out + "/flat", 2048 * 512);
                                                         Link(out + "/flat", vm + "/disk-flat.vmdk");
                                                       },
                                                       {{"scsi0:0.fileName", "disk.vmdk"}},
                                                       Stage::kFullMount,
                                                       23,
                                                       "disk-flat.vmdk] resolves to"},
                                           HostileCase{"LinkedSubfolder",
                                                       [](const std::string& vm, const std::string& out) {
                                                         // The last part of sub/inner.raw is a regular file;
                                                         // the link is the folder above it. Looking at the
                                                         // final name alone would find nothing, so the whole
                                                         // path has to be resolved.
                                                         Link(out + "/secret-dir", vm + "/sub");
                                                       },
                                                       {{"scsi0:0.fileName", "sub/inner.raw"}},
                                                       Stage::kMountVM,
                                                       23,
                                                       "sub/inner.raw] resolves to"},
                                           HostileCase{"LinkedFileCollectionFolder",
                                                       [](const std::string& vm, const std::string& out) {
                                                         // A disk entry that names a folder is taken as a
                                                         // file collection, so the link must be refused for
                                                         // folders just as for disk images.
                                                         Link(out + "/secret-dir", vm + "/coll");
                                                       },
                                                       {{"scsi0:0.fileName", "coll"}},
                                                       Stage::kMountVM,
                                                       23,
                                                       "coll] resolves to"},
                                           HostileCase{"LinkedVMFolder",
                                                       [](const std::string& vm, const std::string& out) {
                                                         // The folder is moved first because Link cannot
                                                         // remove a directory, and the old name must be free
                                                         // for the link. Scanning skips the linked folder,
                                                         // which is why MountSnap passes and MountVM then
                                                         // reports code 1 instead of 23.
                                                         ASSERT_EQ(0, rename(vm.c_str(), (out + "/vm").c_str()));
                                                         Link(out + "/vm", vm);
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       1,
                                                       "Skipping VM folder"},
                                           HostileCase{"VolumeManifestLinkedOut",
                                                       [](const std::string& vm, const std::string& out) {
                                                         // The manifest is well formed and names the existing
                                                         // volume C, so reading it through the link would
                                                         // succeed. MountVM and the full mount do not object
                                                         // to it, which puts the refusal at the file mount.
                                                         WriteFile(out + "/volumes.xml",
                                                                   "<volumes><volume name=\"C\"/></volumes>");
                                                         Link(out + "/volumes.xml", vm + "/volumes.xml");
                                                       },
                                                       {},
                                                       Stage::kFileMount,
                                                       23,
                                                       "volumes.xml] resolves to"},
                                           HostileCase{"VolumeFolderLinkedOut",
                                                       [](const std::string& vm, const std::string& out) {
                                                         // With no manifest the subfolders of volumes are the
                                                         // volumes, so this link would become a volume D
                                                         // beside the genuine C. One bad entry fails the
                                                         // whole call.
                                                         Link(out + "/secret-dir", vm + "/volumes/D");
                                                       },
                                                       {},
                                                       Stage::kFileMount,
                                                       23,
                                                       "volumes/D] resolves to"},
                                           HostileCase{"DiskNameWithABackslash",
                                                       [](const std::string& vm, const std::string&) {
                                                         // The doubled backslash is one character in the file
                                                         // name, which Linux allows. The file is created so
                                                         // that the disk is refused for its name and not for
                                                         // being missing.
                                                         vmtest::MakeRaw(vm + "/a\\Extent1.raw", 4096);
                                                       },
                                                       {{"scsi0:0.fileName", "a\\Extent1.raw"}},
                                                       Stage::kMountVM,
                                                       23,
                                                       "disk name [a\\Extent1.raw] holds a backslash"},
                                           HostileCase{"VMFolderNameWithABackslash",
                                                       [](const std::string& vm, const std::string&) {
                                                         // The folder keeps its place in the snapshot and
                                                         // changes its name only. Scanning still finds the
                                                         // VM, so the code is 23, unlike the linked folder
                                                         // above, which is never found and gives 1.
                                                         ASSERT_EQ(0, rename(vm.c_str(), (vm + "\\x").c_str()));
                                                       },
                                                       {},
                                                       Stage::kMountVM,
                                                       23,
                                                       "VM folder [/vm\\x] holds a backslash"},
                                           HostileCase{"ConfigNameWithABackslash",
                                                       [](const std::string& vm, const std::string&) {
                                                         // A second .nvram file that the configuration does
                                                         // not mention. The full mount picks it up from the
                                                         // folder all the same, so its name has to be checked
                                                         // there.
                                                         WriteFile(vm + "/a\\b.nvram", "nv");
                                                       },
                                                       {},
                                                       Stage::kFullMount,
                                                       21,
                                                       "configuration file [a\\b.nvram] holds a backslash"},
                                           // Links that stay inside the VM folder and lead to the right kind of
                                           // file are taken as what they lead to.
                                           HostileCase{"LinksThatStayInside",
                                                       [](const std::string& vm, const std::string&) {
                                                         vmtest::MakeRaw(vm + "/real/inner.raw", 1 << 20);
                                                         // Relative to the folder of the link, this leads to
                                                         // real/inner.raw inside the VM folder. Together with
                                                         // the next link both disks reach the same image,
                                                         // once through a linked file and once through a
                                                         // linked folder.
                                                         Link("real/inner.raw", vm + "/disk.raw");
                                                         Link("real", vm + "/sub");
                                                         WriteFile(vm + "/real.nvram", "nv");
                                                         Link("real.nvram", vm + "/vm.nvram");
                                                         // First half of a chain: volumes/D leads to real/D,
                                                         // which leads to volumes/C. The targets contain ".."
                                                         // yet end inside the VM folder, so the decision has
                                                         // to rest on the final resolved path and not on the
                                                         // text of a link.
                                                         Link("../volumes/C", vm + "/real/D");
                                                         Link("../real/D", vm + "/volumes/D");
                                                       },
                                                       {{"scsi0:0.fileName", "disk.raw"},
                                                        {"scsi0:1.fileName", "sub/inner.raw"}},
                                                       Stage::kNone,
                                                       0,
                                                       ""}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           // Becomes part of the test name, so names must be unique and made of
                           // letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
