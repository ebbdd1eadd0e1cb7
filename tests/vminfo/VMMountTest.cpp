// VM mounts: finding the VM, what MountVM fills, the disks a .vmx attaches,
// refused disk names, and the change ids of each mount.
#include <gtest/gtest.h>

#include <set>

#include "ServiceFixture.h"
#include "platform/vmx/VmxText.h"

namespace {

using testsupport::CountOf;
using testsupport::TestMachine;
using testsupport::WriteFile;
using vmtest::Service;
using vmtest::StandardMachine;

// Gives each test a fresh standard machine and a service object on which archive file 3 is already
// mounted, so the tests start directly with MountVM. The snapshot context is a member and thus
// lives as long as the VM mounts made on top of it.
class VMInfoVMMount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first because the calls below go through this pointer. The assertions are fatal, and
    // gtest does not run the test body when SetUp fails that way.
    ASSERT_NE(nullptr, service_.get());
    ASSERT_NE(0, service_->Init(0));
    ASSERT_NE(0, service_->MountSnap(snap_)) << machine_.log();
  }
  std::vector<std::string> DiskNames(const MountCtx& ctx) {
    std::vector<std::string> names;
    for (const auto& disk : ctx.vmInfo.vDisks) names.push_back(disk.sName);
    return names;
  }

  // Must stay ahead of service_: members are built in this order and destroyed in reverse, so the
  // service goes before the files it works on.
  StandardMachine machine_;
  Service service_;
  MountCtx snap_ = vmtest::SnapCtx({3});
};

TEST_F(VMInfoVMMount, FillsNamePathAndDisks) {
  MountCtx ctx = vmtest::VMCtx("564D1234-5678-90AB-CDEF-1234567890AB");  // case ignored
  ASSERT_NE(0, service_->MountVM(ctx)) << machine_.log();
  std::string folder = machine_.snapshotDir() + "/vm-alpha";
  EXPECT_EQ("alpha", ctx.vmName);
  EXPECT_EQ(folder, ctx.vmMountPath);
  EXPECT_TRUE(ctx.version.empty());
  // The context gets the GUID in lower case although it was asked for in capitals, while the log
  // lines below repeat the spelling of the request.
  EXPECT_EQ(vmtest::kAlphaGuid, ctx.vmInfo.sGUID);
  EXPECT_EQ("alpha", ctx.vmInfo.sName);
  // The order is that of the .vmx. gone.vmdk is marked as not present and the ISO is a cdrom
  // image, so neither is listed.
  ASSERT_EQ((std::vector<std::string>{"alpha.vmdk", "data.raw"}), DiskNames(ctx));
  EXPECT_EQ(folder + "/alpha.vmdk", ctx.vmInfo.vDisks[0].sPath);
  EXPECT_EQ(folder + "/data.raw", ctx.vmInfo.vDisks[1].sPath);
  EXPECT_EQ(1, CountOf(machine_.log(), "MountVM [564D1234-5678-90AB-CDEF-1234567890AB] kind [0]"));
  EXPECT_NE(0, service_->UnMountVM(ctx));
  EXPECT_EQ(1, CountOf(machine_.log(), "UnMountVM [564D1234-5678-90AB-CDEF-1234567890AB]"));
}

TEST_F(VMInfoVMMount, FileLevelMountIsAccepted) {
  MountCtx ctx = vmtest::VMCtx(vmtest::kBetaGuid, 1);
  ASSERT_NE(0, service_->MountVM(ctx));
  EXPECT_EQ("beta", ctx.vmName);
  EXPECT_EQ(1, CountOf(machine_.log(), "kind [1]"));
}

// Four GUIDs that find nothing: one of zeros, an empty one, a display name, and kBetaBiosGuid,
// which is no way to reach vm-beta because its vc.uuid takes precedence.
TEST_F(VMInfoVMMount, UnknownVMIsCodeOne) {
  for (const char* guid : {"00000000-0000-0000-0000-000000000000", "", "alpha", vmtest::kBetaBiosGuid}) {
    MountCtx ctx = vmtest::VMCtx(guid);
    EXPECT_EQ(0, service_->MountVM(ctx)) << guid;
    EXPECT_EQ(1, service_->GetLastErrorCode()) << guid;
    EXPECT_EQ(guid, ctx.vmName);  // the error report names what was asked for
  }
  // One failure line for each of the four lookups, the empty GUID included.
  EXPECT_EQ(4, CountOf(machine_.log(), "MountVM failed: code [1]")) << machine_.log();
}

// Unmounting twice succeeds both times, so cleanup code may repeat it. The context is dead after
// the first time, and reading disks through it gives code 1.
TEST_F(VMInfoVMMount, UnMountVMAcceptsRepeats) {
  MountCtx ctx = vmtest::VMCtx(vmtest::kAlphaGuid);
  ASSERT_NE(0, service_->MountVM(ctx));
  EXPECT_NE(0, service_->UnMountVM(ctx));
  EXPECT_NE(0, service_->UnMountVM(ctx));
  std::vector<VMInfoStructs::SMountInfoFull> disks;
  EXPECT_EQ(0, service_->GetFullMountInfo(ctx, disks));
  EXPECT_EQ(1, service_->GetLastErrorCode());
}

// Three rounds with two mounts of a VM with two disks give 3 * 2 * 2 = 12 change ids, and no two
// may be equal, whether between disks, simultaneous mounts or rounds.
TEST_F(VMInfoVMMount, ChangeIdsAreFreshPerMountAndDisk) {
  std::set<std::string> seen;
  for (int round = 0; round < 3; ++round) {
    MountCtx a = vmtest::VMCtx(vmtest::kAlphaGuid);
    MountCtx b = vmtest::VMCtx(vmtest::kAlphaGuid);  // same VM mounted twice at once
    ASSERT_NE(0, service_->MountVM(a));
    ASSERT_NE(0, service_->MountVM(b));
    EXPECT_NE(a.svcMountId, b.svcMountId);
    for (const MountCtx* ctx : {&a, &b}) {
      std::vector<VMInfoStructs::SMountInfoFull> full;
      MountCtx copy = *ctx;  // the readers keep copies
      ASSERT_NE(0, service_->GetFullMountInfo(copy, full)) << machine_.log();
      ASSERT_EQ(1u, full.size());
      size_t disksSeen = 0;
      for (const auto& item : full[0].vDisks) {
        // Configuration files carry no change id and have no counterpart in vmInfo.vDisks, so they
        // must not advance disksSeen.
        if (item.nBackupType == 0) {
          EXPECT_TRUE(item.sChangeId.empty()) << item.sName;
          continue;
        }
        // Guards the index below in case the full list holds more disks than the mount reported.
        ASSERT_LT(disksSeen, ctx->vmInfo.vDisks.size());
        const auto& mounted = ctx->vmInfo.vDisks[disksSeen++];
        EXPECT_EQ(mounted.sPath, item.sPath);
        // The id is made at mount time and merely repeated here; one made anew for each query
        // would fail.
        EXPECT_EQ(mounted.sChangeId, item.sChangeId);
        EXPECT_TRUE(vmtest::HasShape(item.sChangeId, vmtest::kChangeIdShape)) << item.sChangeId;
        // insert reports false in second when the id is already in the set, which catches a repeat
        // at the disk where it happens.
        EXPECT_TRUE(seen.insert(item.sChangeId).second) << "repeated " << item.sChangeId;
      }
      EXPECT_EQ(2u, disksSeen);
    }
    EXPECT_NE(0, service_->UnMountVM(a));
    EXPECT_NE(0, service_->UnMountVM(b));
  }
  EXPECT_EQ(12u, seen.size());
}

// The first service object is gone before the second is created, so ids that started again with
// each object would come out equal here.
TEST(VMInfoVMMountIds, ChangeIdsDifferBetweenServiceObjects) {
  StandardMachine machine;
  std::string first;
  for (int i = 0; i < 2; ++i) {
    Service service;
    MountCtx snap = vmtest::SnapCtx({3});
    ASSERT_NE(0, service->MountSnap(snap));
    MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
    ASSERT_NE(0, service->MountVM(vm));
    ASSERT_FALSE(vm.vmInfo.vDisks.empty());
    if (i == 0) {
      first = vm.vmInfo.vDisks[0].sChangeId;
    } else {
      EXPECT_NE(first, vm.vmInfo.vDisks[0].sChangeId);
    }
  }
}

// Which .vmx entries attach disks.
TEST(VMInfoVmxDisks, PresentDisksOfEveryBusInFileOrder) {
  TestMachine machine;
  std::string dir = machine.root() + "/snap";
  std::string folder = dir + "/vm";
  // Six of these entries are disks. Left out are those with present FALSE in either case, the two
  // cdrom types, usb and floppy, scsi0 without a unit number, the empty fileName and the
  // passthrough device. SCSI2:5.FILENAME counts, so keys are matched without regard to case.
  WriteFile(folder + "/vm.vmx", vmtest::Vmx({{"uuid.bios", vmtest::kAlphaBios},
                                             {"ide0:0.fileName", "ide.raw"},
                                             {"nvme0:3.fileName", "nvme.raw"},
                                             {"sata1:2.fileName", "sata.raw"},
                                             {"scsi0:0.fileName", "scsi.raw"},
                                             {"scsi0:1.present", "FALSE"},
                                             {"scsi0:1.fileName", "absent.raw"},
                                             {"scsi0:2.present", "false"},
                                             {"scsi0:2.fileName", "absent-lower.raw"},
                                             {"ide1:0.deviceType", "atapi-cdrom"},
                                             {"ide1:0.fileName", "/dev/cdrom"},
                                             {"sata0:1.deviceType", "cdrom-image"},
                                             {"sata0:1.fileName", "install.iso"},
                                             {"usb0:0.fileName", "usb.raw"},
                                             {"floppy0.fileName", "floppy.flp"},
                                             {"scsi0.fileName", "controller.raw"},
                                             {"SCSI2:5.FILENAME", "upper.raw"},
                                             {"scsi3:0.fileName", "sub/inner.raw"},
                                             {"scsi3:1.fileName", ""},
                                             {"scsi4:0.deviceType", "scsi-passthru"},
                                             {"scsi4:0.fileName", "/vmfs/devices/genscsi/naa.6000"}}));
  machine.Reload(vmtest::SnapshotsSection({{"3", "1", dir}}));
  Service service;
  MountCtx snap = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  ASSERT_NE(0, service->MountVM(vm)) << machine.Log("VMINFO");
  std::vector<std::string> names;
  for (const auto& disk : vm.vmInfo.vDisks) names.push_back(disk.sName);
  // The order is that of the file, not of bus or unit: nvme0:3 stands ahead of scsi0:0. A name
  // with a subfolder is kept whole in sName.
  EXPECT_EQ((std::vector<std::string>{"ide.raw", "nvme.raw", "sata.raw", "scsi.raw", "upper.raw", "sub/inner.raw"}),
            names);
  EXPECT_EQ(folder + "/sub/inner.raw", vm.vmInfo.vDisks.back().sPath);
  int count = 0;
  EXPECT_NE(0, service->GetActiveDiskCount(vm, 3, count));
  // The count agrees with the list above, so the entries passed over are not counted either.
  EXPECT_EQ(6, count);
  // An empty fileName is logged and skipped; it does not fail the mount.
  EXPECT_NE(std::string::npos, machine.Log("VMINFO").find("scsi3:1 has an empty fileName"));
  // A device handed through from the host is no disk: passed over, logged.
  EXPECT_NE(std::string::npos, machine.Log("VMINFO").find(
                                   "scsi4:0 is a scsi-passthru device [/vmfs/devices/genscsi/naa.6000], not a disk"));
}

// Values carry "|XX" escapes as the configuration writes them; the display
// name a user types is the decoded one.
TEST(VMInfoVmxDisks, EscapesInValuesAreDecoded) {
  // The text as it stands in the .vmx and the text expected after decoding. "|22" is the byte
  // 0x22, a double quote. Escapes are decoded byte by byte, so "|C3|A9" becomes the two bytes of
  // one UTF-8 letter.
  struct Case {
    const char* written;
    const char* read;
  } cases[] = {
      {"test |22quoted|22 |7C name", "test \"quoted\" | name"},
      {"|7c|7C", "||"},
      {"a|2Fb", "a/b"},
      {"100|25", "100%"},
      {"bar| |7", "bar| |7"},        // not two hex digits: kept
      {"nul|00cut", "nul|00cut"},    // a control character: kept as written
      {"tab|09x|7F", "tab|09x|7F"},  // so are tab and DEL
      {"|", "|"},
      {"é|C3|A9", "é\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(c.read, vmx::DecodeVmxEscapes(c.written));
  }

  // The table above calls the decoder directly; this part shows that a mount applies it to the
  // display name as well.
  TestMachine machine;
  std::string dir = machine.root() + "/snap";
  WriteFile(dir + "/vm/vm.vmx",
            vmtest::Vmx({{"uuid.bios", vmtest::kAlphaBios}, {"displayName", "test |22quoted|22 |7C name"}}));
  machine.Reload(vmtest::SnapshotsSection({{"3", "1", dir}}));
  Service service;
  MountCtx snap = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  ASSERT_NE(0, service->MountVM(vm)) << machine.Log("VMINFO");
  EXPECT_EQ("test \"quoted\" | name", vm.vmName);
}

// Disk names that would leave the VM folder are refused at mount time.
struct EscapeCase {
  // name ends the test's name, fileName goes into the .vmx as written, and refused tells which
  // branch of the test applies.
  const char* name;
  const char* fileName;
  bool refused;
};

class VMInfoDiskNames : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(VMInfoDiskNames, NamesMustStayInsideTheVMFolder) {
  const EscapeCase& c = GetParam();
  TestMachine machine;
  std::string dir = machine.root() + "/snap";
  WriteFile(dir + "/vm/vm.vmx", vmtest::Vmx({{"uuid.bios", vmtest::kAlphaBios}, {"scsi0:0.fileName", c.fileName}}));
  // Gives "../outside.raw" a real target, so its refusal is due to the place and not to a missing
  // file.
  WriteFile(dir + "/outside.raw", "x");
  machine.Reload(vmtest::SnapshotsSection({{"3", "1", dir}}));
  Service service;
  MountCtx snap = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  int ok = service->MountVM(vm);
  std::string log = machine.Log("VMINFO");
  if (c.refused) {
    EXPECT_EQ(0, ok);
    // The same code 23 as for a disk that cannot be opened, but raised by MountVM already, with
    // the device and the name as written in the log.
    EXPECT_EQ(23, service->GetLastErrorCode());
    EXPECT_EQ(1, CountOf(log, "MountVM failed: code [23] disk scsi0:0 of VM [")) << log;
    EXPECT_NE(std::string::npos, log.find(std::string("[") + c.fileName + "]")) << log;
  } else {
    EXPECT_NE(0, ok) << log;
    ASSERT_EQ(1u, vm.vmInfo.vDisks.size());
    // A result of 0 from find means that the path starts with the VM folder. The accepted disks
    // are never created, so the mount does not depend on the file being there.
    EXPECT_EQ(0u, vm.vmInfo.vDisks[0].sPath.find(dir + "/vm/"));
  }
}

// "sub/../../outside.raw" goes one level down and two up, ending beside the VM folder, while
// "sub/../disk.raw" comes back to it and is accepted. "./" stays inside but names the folder
// itself, so it is refused. "..disk.raw" is an ordinary file name, so a plain search for two dots
// would be wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, VMInfoDiskNames,
    ::testing::Values(EscapeCase{"ParentFolder", "../outside.raw", true}, EscapeCase{"Absolute", "/etc/passwd", true},
                      EscapeCase{"ClimbsOutViaSubfolder", "sub/../../outside.raw", true},
                      EscapeCase{"DotDotAlone", "..", true}, EscapeCase{"TheFolderItself", "./", true},
                      EscapeCase{"SubfolderAndBack", "sub/../disk.raw", false},
                      EscapeCase{"DotSlash", "./disk.raw", false}, EscapeCase{"DotsInName", "..disk.raw", false}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
