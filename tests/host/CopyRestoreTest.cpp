// copy, verify, list and restore through the real program, for each disk
// format, and incremental copies restored onto the full restore.
#include <unistd.h>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d8";
const char kGuid2[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d9";

DiskLayout Layout() {
  DiskLayout l;
  l.extentSize = 65536;
  l.extents = 32;
  l.data = {1, 2, 3, 9, 17, 32};
  l.zeroed = {5, 20};
  return l;
}

class CopyRestoreTest : public HostFixture, public ::testing::WithParamInterface<DiskKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DiskKind::kVmdkSparse && !HaveQemu()) GTEST_SKIP() << "qemu-img is not installed";
  }
};

TEST_P(CopyRestoreTest, CopyVerifyRestoreCompare) {
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{GetParam(), Layout()}});

  RunResult copy = Copy("full.stream", {"--extent-size", "65536"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_EQ(copy.err.find('\r'), std::string::npos) << "no progress line when stderr is no terminal";
  // The last lines name the logs and the job events.
  std::vector<std::string> logs = LinesWith(copy.out, "logs: ");
  ASSERT_EQ(logs.size(), 1u) << copy.out;
  EXPECT_NE(logs[0].find(Path("full.stream.logs")), std::string::npos) << logs[0];
  EXPECT_TRUE(testsupport::Exists(Path("full.stream.logs/logs/DM_VSEXT.log")));
  EXPECT_EQ(LinesWith(copy.out, "job events: ").size(), 1u);

  RunResult verify = Verify("full.stream");
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find("verified"), std::string::npos);

  // 6 data extents and the 2 allocated all-zero extents (as holes); the
  // unallocated extents are not in the stream.
  std::vector<ListedItem> extents = Extents("full.stream");
  EXPECT_EQ(extents.size(), 8u) << List("full.stream").out;
  size_t holes = 0;
  for (const ListedItem& e : extents) {
    EXPECT_EQ(e.ending, "complete");
    EXPECT_EQ(e.size, 65536u);
    EXPECT_EQ(e.data + e.holes, 65536u);
    if (e.holes == 65536) ++holes;
  }
  EXPECT_EQ(holes, 2u) << List("full.stream").out;

  RunResult restore = Restore("full.stream", "restored");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(vm, Path("restored"), tmp_.path()), "");
  std::string image = Path("restored") + "/" + kGuid + "/" + vm.disks[0].name + ".raw";
  EXPECT_LE(Allocated(image), 6 * 65536 + 65536u) << "the image is sparse: holes are not allocated";
  EXPECT_FALSE(testsupport::Exists(Path("restored") + "/" + kGuid + "/guest.log"));
}

INSTANTIATE_TEST_SUITE_P(DiskKinds, CopyRestoreTest,
                         ::testing::Values(DiskKind::kRaw, DiskKind::kVmdkFlat, DiskKind::kVmdkSparse),
                         [](const ::testing::TestParamInfo<DiskKind>& info) { return DiskKindName(info.param); });

class ProgressTest : public HostFixture {};

TEST_F(ProgressTest, ProgressLineOnlyWhenAsked) {
  DiskLayout l;
  l.data = {1, 2};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  // Standard error here is a pipe: auto shows nothing, always shows the line.
  RunResult quiet = Copy("a.stream", {"--progress", "auto"});
  ASSERT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err.find('\r'), std::string::npos) << quiet.err;
  RunResult shown = Copy("b.stream", {"--progress", "always"});
  ASSERT_EQ(shown.exitCode, 0);
  EXPECT_NE(shown.err.find("\rcopy: "), std::string::npos) << shown.err;
  // A job this small ends before its rate is known: no time left is guessed.
  EXPECT_EQ(shown.err.find(" left"), std::string::npos) << shown.err;
  RunResult restore = Dmhost({"restore", Path("b.stream"), "--to", Path("r"), "--progress", "always"});
  ASSERT_EQ(restore.exitCode, 0);
  EXPECT_NE(restore.err.find("\rrestore: "), std::string::npos) << restore.err;
}

// The total of a copy is known before its first line: every VM's disks,
// not the first disk's alone.
TEST_F(ProgressTest, TheTotalIsKnownFromTheFirstLine) {
  DiskLayout l;
  l.extents = 16;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  MakeVM(Snapshot(), "vm2", kGuid2, {{DiskKind::kRaw, l}});
  RunResult shown = Copy("a.stream", {"--progress", "always", "--extent-size", "65536"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  size_t first = shown.err.find("\rcopy: ");
  ASSERT_NE(first, std::string::npos) << shown.err;
  std::string line = shown.err.substr(first, shown.err.find('\033', first) - first);
  EXPECT_NE(line.find(" of 2.0 MiB"), std::string::npos) << line;
}

class IncrementalTest : public HostFixture {};

TEST_F(IncrementalTest, SinceSendsOnlyChangesAndRestoresOntoTheFull) {
  std::vector<std::pair<DiskKind, DiskLayout>> disks = {{DiskKind::kRaw, Layout()}, {DiskKind::kVmdkFlat, Layout()}};
  if (HaveQemu()) disks.push_back({DiskKind::kVmdkSparse, Layout()});
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, disks);
  TestVM other = MakeVM(Snapshot(), "vm2", kGuid2, {{DiskKind::kRaw, Layout()}});

  ASSERT_EQ(Copy("full.stream", {"--extent-size", "65536"}).exitCode, 0);
  ASSERT_EQ(Restore("full.stream", "restored").exitCode, 0);
  // Something the stream does not carry stays as it is.
  testsupport::WriteFile(Path("restored") + "/" + kGuid + "/notes.txt", "mine");

  size_t changes = 0;
  for (const TestDisk& d : vm.disks) {
    ChangeExtent(d, 2, Change::kNewData, 99);   // changed data
    ChangeExtent(d, 3, Change::kZeros, 0);      // data become zeros: a hole
    ChangeExtent(d, 10, Change::kNewData, 98);  // new data where there was none
    changes += 3;
    if (d.kind != DiskKind::kVmdkSparse) {
      ChangeExtent(d, 9, Change::kDiscard, 0);  // given back: a hole
      ++changes;
    }
  }
  testsupport::WriteFile(vm.folder + "/vm1.nvram", "changed nvram");

  RunResult incr = Copy("incr.stream", {"--extent-size", "65536", "--since", Path("full.stream")});
  ASSERT_EQ(incr.exitCode, 0) << incr.err;
  ASSERT_EQ(Verify("incr.stream").exitCode, 0);
  EXPECT_EQ(Extents("incr.stream").size(), changes) << List("incr.stream").out;

  RunResult restore = Restore("incr.stream", "restored");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(vm, Path("restored"), tmp_.path()), "");
  EXPECT_EQ(CompareVM(other, Path("restored"), tmp_.path()), "");
  EXPECT_EQ(testsupport::ReadFile(Path("restored") + "/" + kGuid + "/notes.txt"), "mine");

  // Changed again, partly where the first changes were: the next incremental
  // on top of the first sends exactly these, and restores equal.
  size_t second = 0;
  for (const TestDisk& d : vm.disks) {
    ChangeExtent(d, 2, Change::kNewData, 97);  // changed a second time
    ChangeExtent(d, 5, Change::kNewData, 96);
    ChangeExtent(d, 3, Change::kNewData, 95);  // the hole holds data again
    second += 3;
  }
  RunResult next = Copy("next.stream", {"--extent-size", "65536", "--since", Path("incr.stream")});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  ASSERT_EQ(Verify("next.stream").exitCode, 0);
  EXPECT_EQ(Extents("next.stream").size(), second) << List("next.stream").out;
  restore = Restore("next.stream", "restored");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(vm, Path("restored"), tmp_.path()), "");

  // And on top of that: nothing changed, no extent sent.
  RunResult again = Copy("again.stream", {"--extent-size", "65536", "--since", Path("next.stream")});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(Extents("again.stream").size(), 0u) << List("again.stream").out;
}

TEST_F(IncrementalTest, OnlyTheNamedVMsAreCopied) {
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}});
  TestVM second = MakeVM(Snapshot(), "vm2", kGuid2, {{DiskKind::kRaw, Layout()}});
  // Any GUID spelling the service accepts names the VM.
  std::string upper = "42A1B2C3D4E54F6081728394A5B6C7D9";
  ASSERT_EQ(Copy("one.stream", {"--vm", upper}).exitCode, 0);
  std::string list = List("one.stream").out;
  EXPECT_TRUE(LinesWith(list, kGuid).empty()) << list;
  EXPECT_FALSE(LinesWith(list, kGuid2).empty()) << list;
  ASSERT_EQ(Restore("one.stream", "restored").exitCode, 0);
  EXPECT_EQ(CompareVM(second, Path("restored"), tmp_.path()), "");
  EXPECT_FALSE(testsupport::Exists(Path("restored") + "/" + kGuid));
}

// --since names, for each disk it copies and no other, the change id its
// changes are sent against, or why the disk is copied whole.
TEST_F(IncrementalTest, SinceSaysPerDiskWhichBaseItUses) {
  TestVM first = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}, {DiskKind::kRaw, Layout()}});
  TestVM second = MakeVM(Snapshot(), "vm2", kGuid2, {{DiskKind::kRaw, Layout()}});
  ASSERT_EQ(Copy("first.stream", {"--vm", kGuid}).exitCode, 0);
  const std::string base = Path("first.stream");
  const std::string changes = ": the changes since change id ";
  const std::string noVM = ": a full copy: " + base + " holds no disk of this VM";
  struct Case {
    const char* name;
    std::vector<std::string> vms;
    std::vector<std::string> lines;  // each a line's start and its end
    bool mentionsFirst;
  };
  const Case cases[] = {
      {"a VM the base lacks",
       {"--vm", kGuid2},
       {"disk \"" + second.disks[0].name + "\" of VM " + kGuid2 + noVM},
       false},
      {"every VM",
       {},
       {"disk \"" + first.disks[0].name + "\" of VM " + kGuid + changes,
        "disk \"" + first.disks[1].name + "\" of VM " + kGuid + changes,
        "disk \"" + second.disks[0].name + "\" of VM " + kGuid2 + noVM},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.vms;
    args.insert(args.end(), {"--since", base});
    RunResult r = Copy("incr.stream", args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& line : c.lines) EXPECT_EQ(LinesWith(r.err, line).size(), 1u) << line << "\n" << r.err;
    EXPECT_EQ(!LinesWith(r.err, kGuid).empty(), c.mentionsFirst) << r.err;
    unlink(Path("incr.stream").c_str());
  }
}

// --dry-run says what each disk's copy would be and where the stream, logs
// and change ids would go, and makes none of them.
TEST_F(IncrementalTest, DryRunSaysWhatAndWhereAndWritesNothing) {
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}});
  ASSERT_EQ(Copy("full.stream").exitCode, 0);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string disk;  // how the disk's line ends
  };
  const Case cases[] = {
      {"a full copy", {}, ": a full copy"},
      {"an incremental", {"--since", Path("full.stream")}, ": the extents changed since change id "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"copy",        "--snapshot", Snapshot(), "--out", Path("dry.stream"),
                                     "--state-dir", StateDir(),   "--dry-run"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Dmhost(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LinesWith(r.out, "    disk " + vm.disks[0].name + c.disk).size(), 1u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "  write the stream " + Path("dry.stream")).size(), 1u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "  keep its logs in " + Path("dry.stream.logs")).size(), 1u) << r.out;
    EXPECT_FALSE(testsupport::Exists(Path("dry.stream")));
    EXPECT_FALSE(testsupport::Exists(Path("dry.stream.logs")));
    EXPECT_FALSE(testsupport::Exists(Path(".dry.stream.dmhost-lock")));
  }
  // Nor a state folder that is not there yet.
  RunResult fresh = Dmhost(
      {"copy", "--snapshot", Snapshot(), "--out", Path("dry.stream"), "--state-dir", Path("new-state"), "--dry-run"});
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_FALSE(testsupport::Exists(Path("new-state")));
}

}  // namespace
}  // namespace hosttest
