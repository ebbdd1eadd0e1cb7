// Snapshot mounts over the catalogue: what MountSnap reports, the VM
// listing rules (GUID choice, skipped folders), the catalogue's failures,
// repeated unmounts and the disk count per archive file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ServiceFixture.h"

namespace {

using testsupport::CountOf;
using testsupport::TestMachine;
using testsupport::WriteFile;
using vmtest::Service;
using vmtest::StandardMachine;

TEST(VMInfoSnapMount, ReportsJobArchiveFileAndMachines) {
  StandardMachine machine;
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx ctx = vmtest::SnapCtx({3});
  // The engine id is set by the caller and is checked further down through the log line.
  ctx.snapEngineId = 59;
  // The service calls return nonzero for success and 0 for failure, with the reason left in
  // GetLastErrorCode.
  ASSERT_NE(0, service->MountSnap(ctx)) << machine.log();
  EXPECT_EQ(5123, ctx.snapJobId);
  EXPECT_EQ(3u, ctx.archiveFileId);
  // Sizes are asserted fatally before indexing, so a short list ends the test instead of reading
  // past its end.
  ASSERT_EQ(1u, ctx.volSnaps.size());
  const SVolSnap& snap = ctx.volSnaps[0];
  EXPECT_EQ(3u, snap.nArchiveFileId);
  ASSERT_EQ(2u, snap.vVMInfos.size());
  ASSERT_EQ(2u, snap.vBasicInfos.size());
  // The fixed indexes rely on vm-alpha being listed before vm-beta.
  EXPECT_EQ(vmtest::kAlphaGuid, snap.vVMInfos[0].sGUID);
  EXPECT_EQ("alpha", snap.vVMInfos[0].sName);
  EXPECT_EQ(vmtest::kBetaGuid, snap.vVMInfos[1].sGUID);  // vc.uuid wins over uuid.bios
  EXPECT_EQ("beta", snap.vVMInfos[1].sName);
  // The two lists run in parallel: entry j of each describes the same VM.
  for (size_t j = 0; j < 2; ++j) EXPECT_EQ(snap.vVMInfos[j].sGUID, snap.vBasicInfos[j].sField01);
  EXPECT_FALSE(ctx.svcMountId.empty());
  EXPECT_EQ(1, CountOf(machine.log(), "MountSnap afiles [3] engine [59]")) << machine.log();
}

TEST(VMInfoSnapMount, TwoArchiveFilesInOneMount) {
  TestMachine machine;
  vmtest::WriteStandardSnapshot(machine.root() + "/a");
  WriteFile(machine.root() + "/b/vm-gamma/gamma.vmx",
            vmtest::Vmx({{"displayName", "gamma"}, {"uuid.bios", "00112233-4455-6677-8899-aabbccddeeff"}}));
  // The first dir is absolute and the second is just "b", so this also covers a relative dir being
  // resolved against the machine's root.
  machine.Reload(vmtest::SnapshotsSection({{"3", "5123", machine.root() + "/a"}, {"17", "6000", "b"}}));
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx ctx = vmtest::SnapCtx({3, 17});
  ASSERT_NE(0, service->MountSnap(ctx)) << machine.Log("VMINFO");
  EXPECT_EQ(5123, ctx.snapJobId);  // from the first archive file
  EXPECT_EQ(3u, ctx.archiveFileId);
  ASSERT_EQ(2u, ctx.volSnaps.size());
  // volSnaps follows the order of the requested ids, so index 1 belongs to archive file 17.
  EXPECT_EQ(17u, ctx.volSnaps[1].nArchiveFileId);
  ASSERT_EQ(1u, ctx.volSnaps[1].vVMInfos.size());
  EXPECT_EQ("gamma", ctx.volSnaps[1].vVMInfos[0].sName);
  // The engine id was left untouched in this context, hence the 0.
  EXPECT_EQ(1, CountOf(machine.Log("VMINFO"), "MountSnap afiles [3 17] engine [0]"));

  // A VM on the second snapshot mounts, and the disk count follows the archive file.
  MountCtx vm = vmtest::VMCtx("00112233-4455-6677-8899-AABBCCDDEEFF");
  // The request spells the GUID in upper case while gamma.vmx has it in lower case, so the lookup
  // must ignore case.
  EXPECT_NE(0, service->MountVM(vm));
  // Starting at -1 shows that the call really wrote the 0.
  int count = -1;
  // Archive file 3 is mounted, so asking about a VM that is not on it succeeds with zero disks. An
  // archive file that is not mounted is an error instead, as ActiveDiskCountPerArchiveFile checks.
  EXPECT_NE(0, service->GetActiveDiskCount(vm, 3, count));
  EXPECT_EQ(0, count);  // not on archive file 3
}

// How a VM's GUID is found in its .vmx.
struct GuidCase {
  // Becomes the suffix of the generated test name, so it must be unique and use only letters and
  // digits.
  const char* name;
  std::vector<std::pair<std::string, std::string>> entries;
  const char* guid;  // "" = VM skipped
};

// The fixture adds no state; each case builds its own machine inside the test body.
class VMInfoGuidRule : public ::testing::TestWithParam<GuidCase> {};

TEST_P(VMInfoGuidRule, ListsTheVMUnderItsGuid) {
  const GuidCase& c = GetParam();
  TestMachine machine;
  std::string dir = machine.root() + "/snap";
  WriteFile(dir + "/vm/vm.vmx", vmtest::Vmx(c.entries));
  machine.Reload(vmtest::SnapshotsSection({{"3", "1", dir}}));
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx ctx = vmtest::SnapCtx({3});
  // The mount must succeed even when its only VM is skipped: a VM without a usable GUID shortens
  // the list but does not fail the snapshot.
  ASSERT_NE(0, service->MountSnap(ctx));
  ASSERT_EQ(1u, ctx.volSnaps.size());
  if (std::string(c.guid).empty()) {
    EXPECT_TRUE(ctx.volSnaps[0].vVMInfos.empty());
    // The skip must also leave exactly one log line, so a VM does not vanish silently.
    EXPECT_EQ(1, CountOf(machine.Log("VMINFO"), "Skipping VM folder [")) << machine.Log("VMINFO");
  } else {
    ASSERT_EQ(1u, ctx.volSnaps[0].vVMInfos.size());
    EXPECT_EQ(c.guid, ctx.volSnaps[0].vVMInfos[0].sGUID);
  }
}

// The expected GUIDs are lower case in 8-4-4-4-12 form, whatever the input's spacing, braces or
// case: "52 00 11 22 33 44 55 66-77 88 99 AA BB CC DD EE" becomes
// 52001122-3344-5566-7788-99aabbccddee. Two cases hold the same keys in opposite order to show
// that vc.uuid wins by name and not by position. A vc.uuid of three bytes is passed over for
// uuid.bios. TooLong has 17 bytes instead of 16, and like NotHex it has no second key to fall back
// on, so the VM is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, VMInfoGuidRule,
    ::testing::Values(GuidCase{"BiosOnly",
                               {{"uuid.bios", "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab"}},
                               "564d1234-5678-90ab-cdef-1234567890ab"},
                      GuidCase{"VcWins",
                               {{"uuid.bios", "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab"},
                                {"vc.uuid", "52 00 11 22 33 44 55 66-77 88 99 AA BB CC DD EE"}},
                               "52001122-3344-5566-7788-99aabbccddee"},
                      GuidCase{"VcWinsWrittenFirst",
                               {{"vc.uuid", "52001122-3344-5566-7788-99AABBCCDDEE"},
                                {"uuid.bios", "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab"}},
                               "52001122-3344-5566-7788-99aabbccddee"},
                      GuidCase{"KeysIgnoreCase",
                               {{"UUID.BIOS", "{564D1234-5678-90AB-CDEF-1234567890AB}"}},
                               "564d1234-5678-90ab-cdef-1234567890ab"},
                      GuidCase{
                          "MalformedVcFallsBackToBios",
                          {{"vc.uuid", "52 00 11"}, {"uuid.bios", "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab"}},
                          "564d1234-5678-90ab-cdef-1234567890ab"},
                      GuidCase{"NoGuid", {{"displayName", "nameless"}}, ""},
                      GuidCase{"NotHex", {{"uuid.bios", "zz 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab"}}, ""},
                      GuidCase{"TooLong", {{"uuid.bios", "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab 00"}}, ""}),
    [](const ::testing::TestParamInfo<GuidCase>& info) { return std::string(info.param.name); });

TEST(VMInfoSnapMount, SkipsFoldersThatAreNoUsableVM) {
  StandardMachine machine;
  std::string dir = machine.snapshotDir();
  // Three folders are added that look like VMs but fail for different reasons: no GUID, a .vmx
  // that cannot be parsed, and a GUID that vm-alpha already uses.
  WriteFile(dir + "/vm-nameless/nameless.vmx", vmtest::Vmx({{"displayName", "nameless"}}));
  WriteFile(dir + "/vm-broken/broken.vmx", "this line has no equals sign\n");
  WriteFile(dir + "/vm-twin/twin.vmx", vmtest::Vmx({{"uuid.bios", vmtest::kAlphaBios}}));
  // A folder without a .vmx and a plain file are passed over without a log line, so they must not
  // raise the count of skipped folders above three.
  WriteFile(dir + "/.snapshot-metadata/readme.txt", "not a VM");
  WriteFile(dir + "/stray-file.txt", "not a VM either");
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx ctx = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(ctx));
  ASSERT_EQ(1u, ctx.volSnaps.size());
  // Only the two standard VMs remain, so the bad neighbours neither add entries nor push out good
  // ones.
  ASSERT_EQ(2u, ctx.volSnaps[0].vVMInfos.size());
  std::string log = machine.log();
  EXPECT_EQ(3, CountOf(log, "Skipping VM folder [")) << log;
  EXPECT_EQ(1, CountOf(log, "no GUID (vc.uuid or uuid.bios)")) << log;
  EXPECT_EQ(1, CountOf(log, "broken.vmx:1: expected key = \"value\"")) << log;
  EXPECT_EQ(1, CountOf(log, "already used by an earlier VM folder")) << log;

  // The nameless VM cannot be mounted by any name it might be known by.
  MountCtx vm = vmtest::VMCtx("nameless");
  // A VM that was skipped in the listing is unknown to MountVM, which answers with code 1 as for
  // any GUID it cannot find.
  EXPECT_EQ(0, service->MountVM(vm));
  EXPECT_EQ(1, service->GetLastErrorCode());
}

// Catalogue and directory failures: each a code and a failure line.
struct CatalogueCase {
  const char* name;
  // A function and not a string, because the machine's root directory is known only once the test
  // runs. The lambdas below capture nothing, so they convert to this pointer type.
  std::string (*section)(const std::string& root);
  int code;
  const char* reason;  // part of the failure line
};

class VMInfoCatalogue : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(VMInfoCatalogue, MountSnapFailsWithCode) {
  const CatalogueCase& c = GetParam();
  TestMachine machine;
  // A good snapshot is on disk in every case, so the failure can come only from the settings text
  // the case supplies.
  vmtest::WriteStandardSnapshot(machine.root() + "/snap3");
  machine.Reload(c.section(machine.root()));
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx ctx = vmtest::SnapCtx({3});
  EXPECT_EQ(0, service->MountSnap(ctx));
  EXPECT_EQ(c.code, service->GetLastErrorCode());
  std::string log = machine.Log("VMINFO");
  // The failure must be logged exactly once, while the reason below may stand anywhere in the log.
  EXPECT_EQ(1, CountOf(log, "MountSnap failed: code [" + std::to_string(c.code) + "]")) << log;
  EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
  // A failed mount leaves the caller's context without snapshots or a mount id, so it cannot be
  // taken for a mounted one.
  EXPECT_TRUE(ctx.volSnaps.empty());
  EXPECT_TRUE(ctx.svcMountId.empty());
}

// Code 28 covers a catalogue that gives no usable entry, and code 30 a directory that is named but
// cannot be opened. An empty dir therefore gives 28, while a path to nowhere gives 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, VMInfoCatalogue,
    ::testing::Values(CatalogueCase{"NoSection", [](const std::string&) { return std::string(); }, 28,
                                    "no section \"Snapshots\""},
                      CatalogueCase{"IdMissing",
                                    [](const std::string& root) {
                                      // The entry itself is valid but belongs to archive file 4,
                                      // while the test asks for 3.
                                      return vmtest::SnapshotsSection({{"4", "1", root + "/snap3"}});
                                    },
                                    28, "archive file 3 has no entry"},
                      CatalogueCase{"JobIdMalformed",
                                    [](const std::string& root) {
                                      return vmtest::SnapshotsSection({{"3", "x1", root + "/snap3"}});
                                    },
                                    28, "jobId [x1] is not a number"},
                      CatalogueCase{"DirEmpty",
                                    [](const std::string&) {
                                      return vmtest::SnapshotsSection({{"3", "1", ""}});
                                    },
                                    28, "no dir"},
                      CatalogueCase{"DirMissing",
                                    [](const std::string& root) {
                                      return vmtest::SnapshotsSection({{"3", "1", root + "/nowhere"}});
                                    },
                                    30, "No such file or directory"},
                      CatalogueCase{"DirIsAFile",
                                    [](const std::string& root) {
                                      // This path exists, so the error must differ from that of
                                      // the missing directory.
                                      return vmtest::SnapshotsSection({{"3", "1", root + "/snap3/vm-alpha/alpha.vmx"}});
                                    },
                                    30, "Not a directory"}),
    [](const ::testing::TestParamInfo<CatalogueCase>& info) { return std::string(info.param.name); });

TEST(VMInfoSnapMount, OneBadArchiveFileFailsTheWholeMount) {
  StandardMachine machine;
  Service service;
  ASSERT_NE(nullptr, service.get());
  // Archive file 3 is in the catalogue and 99 is not, with the good one first so that it could
  // already have been processed when the bad one fails.
  MountCtx ctx = vmtest::SnapCtx({3, 99});
  EXPECT_EQ(0, service->MountSnap(ctx));
  EXPECT_EQ(28, service->GetLastErrorCode());
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  // alpha is on archive file 3, so a mount that succeeded here would mean the first snapshot had
  // been left behind.
  EXPECT_EQ(0, service->MountVM(vm));  // nothing was mounted
  EXPECT_EQ(1, service->GetLastErrorCode());
}

TEST(VMInfoSnapMount, UnreadableDirectoryFails) {
  // Permission bits do not stop root from reading, so the failure could not be provoked.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  StandardMachine machine;
  // This has to come after the constructor of StandardMachine, which writes the snapshot into this
  // directory.
  ASSERT_EQ(0, chmod(machine.snapshotDir().c_str(), 0));
  Service service;
  MountCtx ctx = vmtest::SnapCtx({3});
  EXPECT_EQ(0, service->MountSnap(ctx));
  EXPECT_EQ(30, service->GetLastErrorCode());
  // Restores access so that the directory can be listed and removed afterwards. The checks above
  // are EXPECTs, which do not return early, so this line is reached even when they fail.
  chmod(machine.snapshotDir().c_str(), 0755);
}

TEST(VMInfoSnapMount, NoArchiveFilesIsMetadataError) {
  StandardMachine machine;
  Service service;
  // The catalogue is valid here; the empty id list alone must cause the error.
  MountCtx ctx = vmtest::SnapCtx({});
  EXPECT_EQ(0, service->MountSnap(ctx));
  EXPECT_EQ(28, service->GetLastErrorCode());
}

TEST(VMInfoSnapMount, UnMountSnapAcceptsRepeatsAndUnmountsItsVMs) {
  StandardMachine machine;
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx ctx = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(ctx));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  ASSERT_NE(0, service->MountVM(vm));

  // Copied after the mount, so it carries the same svcMountId as ctx. Unmounting through the copy
  // must work, and the original must still be accepted afterwards.
  MountCtx copy = ctx;  // the readers hand back copies
  EXPECT_NE(0, service->UnMountSnap(copy));
  EXPECT_NE(0, service->UnMountSnap(ctx));
  EXPECT_NE(0, service->UnMountSnap(ctx));
  // Each of the three calls logs its line, but the VM mount is dropped once, by the first call.
  // The newline in the search text makes the line end right after the id.
  EXPECT_EQ(3, CountOf(machine.log(), "UnMountSnap afile [3]\n")) << machine.log();
  EXPECT_EQ(1, CountOf(machine.log(), "dropping VM mount [" + std::string(vmtest::kAlphaGuid) + "]"));

  std::vector<VMInfoStructs::SMountInfoFull> disks;
  // The vm context still holds what MountVM put there, but its mount went away with the snapshot,
  // so it can no longer be used.
  EXPECT_EQ(0, service->GetFullMountInfo(vm, disks));
  EXPECT_EQ(1, service->GetLastErrorCode());
  MountCtx again = vmtest::VMCtx(vmtest::kAlphaGuid);
  // A fresh context fails too, because a VM can be mounted only while a snapshot that contains it
  // is mounted.
  EXPECT_EQ(0, service->MountVM(again));
  EXPECT_EQ(1, service->GetLastErrorCode());

  // An unmounted snapshot mounts again.
  MountCtx second = vmtest::SnapCtx({3});
  EXPECT_NE(0, service->MountSnap(second));
  // Every mount gets its own id, so a context from the first mount cannot be confused with the
  // second.
  EXPECT_NE(ctx.svcMountId, second.svcMountId);
}

TEST(VMInfoSnapMount, UnMountSnapOfAContextNeverMounted) {
  StandardMachine machine;
  Service service;
  MountCtx ctx = vmtest::SnapCtx({3});
  // Unmounting is accepted even when the service has never mounted anything, so callers can clean
  // up without tracking whether the mount succeeded.
  EXPECT_NE(0, service->UnMountSnap(ctx));
}

TEST(VMInfoSnapMount, ActiveDiskCountPerArchiveFile) {
  StandardMachine machine;
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx ctx = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(ctx));

  // No VM is mounted in this test: the count needs only the mounted snapshot. An unknown GUID on a
  // mounted archive file succeeds with 0, while a known GUID on archive file 4, which is not
  // mounted, fails.
  struct Row {
    std::string guid;
    unsigned long long archiveFileId;
    int ok;
    int count;
  } rows[] = {
      {vmtest::kAlphaGuid, 3, 1, 2},  // scsi0:0 and sata0:0; present=FALSE and the CD-ROM not counted
      {"564D1234-5678-90AB-CDEF-1234567890AB", 3, 1, 2},
      {vmtest::kBetaGuid, 3, 1, 2},
      {"00000000-0000-0000-0000-000000000000", 3, 1, 0},
      {vmtest::kAlphaGuid, 4, 0, 0},
  };
  for (const Row& row : rows) {
    MountCtx vm = vmtest::VMCtx(row.guid);
    // Starts at 0 so that the failing row, which expects 0, also holds when the call leaves count
    // alone.
    int count = 0;
    // The result is reduced to true or false before the comparison, because success is any nonzero
    // value and not necessarily 1.
    EXPECT_EQ(row.ok, service->GetActiveDiskCount(vm, row.archiveFileId, count) != 0) << row.guid;
    EXPECT_EQ(row.count, count) << row.guid;
    if (!row.ok) {
      EXPECT_EQ(29, service->GetLastErrorCode());
    }
  }
  // Of the five rows only the first may produce this text: the second asks with the upper-case
  // spelling, and the last, though it uses the same GUID, names archive file 4 and fails.
  EXPECT_EQ(1,
            CountOf(machine.log(), "GetActiveDiskCount [" + std::string(vmtest::kAlphaGuid) + "] afile [3] count [2]"));
}

}  // namespace
