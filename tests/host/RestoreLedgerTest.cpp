// Restores that are exact or refused: a full stream replaces each image
// whole, an incremental applies only onto the restore of its base, and
// --force passes that check, saying what it risks.
#include <unistd.h>

#include "CraftedStream.h"
#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d8";

class RestoreLedgerTest : public HostFixture {
 protected:
  void SetUp() override {
    DiskLayout l;
    l.extents = 16;
    l.data = {1, 2, 3, 9};
    vm_ = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  }
  std::string Image(const std::string& dir = "restored") const {
    return Path(dir) + "/" + kGuid + "/" + vm_.disks[0].name + ".raw";
  }
  RunResult CopySince(const std::string& out, const std::string& since) {
    return Copy(out, {"--extent-size", "65536", "--since", Path(since)});
  }
  // base.stream, then incr.stream with extent 3 changed since.
  void CopyBaseAndIncrement() {
    ASSERT_EQ(Copy("base.stream", {"--extent-size", "65536"}).exitCode, 0);
    ChangeExtent(vm_.disks[0], 3, Change::kNewData, 8);
    ASSERT_EQ(CopySince("incr.stream", "base.stream").exitCode, 0);
  }

  TestVM vm_;
};

TEST_F(RestoreLedgerTest, FullStreamReplacesAnEarlierRestoreWhole) {
  ASSERT_EQ(Copy("first.stream", {"--extent-size", "65536"}).exitCode, 0);
  ASSERT_EQ(Restore("first.stream", "restored").exitCode, 0);
  // The newer full stream does not carry extent 9 at all: it reads as zeros
  // after the restore, not as what the first stream left there.
  ChangeExtent(vm_.disks[0], 9, Change::kDiscard, 0);
  ChangeExtent(vm_.disks[0], 2, Change::kNewData, 7);
  ASSERT_EQ(Copy("second.stream", {"--extent-size", "65536"}).exitCode, 0);
  RunResult r = Restore("second.stream", "restored");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CompareVM(vm_, Path("restored"), tmp_.path()), "");
  // Which VM went into which GUID folder.
  EXPECT_NE(r.out.find("restore: VM vm1 (vm1.vmx) -> " + Path("restored") + "/" + kGuid + "\n"), std::string::npos)
      << r.out;
}

// An incremental onto anything but the restore of its base is refused with
// both streams named, and nothing is written.
TEST_F(RestoreLedgerTest, IncrementalOnlyOntoItsBase) {
  // other.stream: a full copy of a later state than base.stream.
  ASSERT_EQ(Copy("base.stream", {"--extent-size", "65536"}).exitCode, 0);
  ChangeExtent(vm_.disks[0], 3, Change::kNewData, 8);
  ASSERT_EQ(Copy("other.stream", {"--extent-size", "65536"}).exitCode, 0);
  ASSERT_EQ(CopySince("incr.stream", "base.stream").exitCode, 0);

  struct Case {
    const char* what;
    const char* restoredFirst;  // null: an empty folder
    const char* expected;
  } cases[] = {
      {"empty folder", nullptr, "was not restored from its base"},
      {"another full stream", "other.stream", "other.stream"},
      {"the incremental itself again", "incr.stream", "incr.stream"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = "r" + std::to_string(++n);
    if (c.restoredFirst != nullptr) {
      if (std::string(c.restoredFirst) == "incr.stream") {
        ASSERT_EQ(Restore("base.stream", dir).exitCode, 0);
      }
      ASSERT_EQ(Restore(c.restoredFirst, dir).exitCode, 0);
    }
    std::string before = testsupport::ReadFile(Image(dir));
    RunResult r = Restore("incr.stream", dir);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("refused, nothing was restored"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(Path("incr.stream") + " holds the changes since change id cid-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::ReadFile(Image(dir)), before);
    if (c.restoredFirst == nullptr) {
      EXPECT_FALSE(testsupport::Exists(Path(dir) + "/" + kGuid)) << "no folder made";
    }
  }

  // Onto the restore of its base it applies and gives the newer state.
  ASSERT_EQ(Restore("base.stream", "restored").exitCode, 0);
  RunResult ok = Restore("incr.stream", "restored");
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(CompareVM(vm_, Path("restored"), tmp_.path()), "");
}

TEST_F(RestoreLedgerTest, ForcePassesTheCheckAndSaysWhatItRisks) {
  CopyBaseAndIncrement();
  ChangeExtent(vm_.disks[0], 1, Change::kNewData, 9);
  ASSERT_EQ(CopySince("incr2.stream", "incr.stream").exitCode, 0);

  RunResult forced = Restore("incr.stream", "restored", true);
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.err.find("restoring it anyway (--force)"), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find("may mix two disk states"), std::string::npos) << forced.err;
  // The forced image holds no known state, so the next incremental is
  // refused too.
  RunResult next = Restore("incr2.stream", "restored");
  EXPECT_EQ(next.exitCode, 1) << next.err;
  EXPECT_NE(next.err.find("no whole disk state"), std::string::npos) << next.err;
}

// An item named like the record is left out: it cannot overwrite it.
TEST_F(RestoreLedgerTest, AnItemCannotLandOnTheRecord) {
  {
    CraftedStream s(Path("s.stream"));
    s.File("\\vm", "");
    s.File("\\vm\\.dmhost-restore-state", "dmhost restore state 1\nimage\tx\tcid-forged\t\tnone\n");
    s.DiskInfo("vm", "d.img", 8192, 4096);
    s.Disk("\\vm\\d.img", 8192, 4096);
    s.File("\\vm\\d.img\\Extent1", std::string(4096, 'n'));
    s.Close();
  }
  RunResult r = Restore("s.stream", "restored");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("the record of what the folder's images hold; it is not restored"), std::string::npos) << r.err;
  std::string record = testsupport::ReadFile(Path("restored/vm/.dmhost-restore-state"));
  EXPECT_EQ(record.find("cid-forged"), std::string::npos) << record;
  EXPECT_NE(record.find("image\td.img\t"), std::string::npos) << record;
}

// The record is a regular file of the VM folder: a link there is refused,
// never followed.
TEST_F(RestoreLedgerTest, LinkAtTheStateFileIsNotFollowed) {
  CopyBaseAndIncrement();
  ASSERT_EQ(Restore("base.stream", "restored").exitCode, 0);
  std::string state = Path("restored") + "/" + kGuid + "/.dmhost-restore-state";
  testsupport::WriteFile(Path("elsewhere"), "dmhost restore state 1\n");
  ASSERT_EQ(unlink(state.c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), state.c_str()), 0);
  RunResult r = Restore("incr.stream", "restored");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadFile(Path("elsewhere")), "dmhost restore state 1\n");
}

// --since that cannot send changes says so per disk, with the reason, and
// the stream is an honest full copy (list and verify say which).
TEST_F(RestoreLedgerTest, SinceWithoutUsableStateIsAFullCopyThatSaysSo) {
  ASSERT_EQ(Copy("base.stream", {"--extent-size", "65536"}).exitCode, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {"another state folder",
       {"--extent-size", "65536", "--state-dir", Path("other-state")},
       "is not in the state folder"},
      {"another extent size",
       {"--extent-size", "131072", "--state-dir", StateDir()},
       "recorded with extents of 65536 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "full" + std::to_string(++n) + ".stream";
    std::vector<std::string> args = {"copy",  "--snapshot", Snapshot(),         "--out", Path(out), "--progress",
                                     "never", "--since",    Path("base.stream")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Dmhost(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("disk \"" + vm_.disks[0].name + "\" of VM " + kGuid + ": a full copy, not the changes since"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    RunResult v = Verify(out);
    EXPECT_NE(v.out.find(vm_.disks[0].name + ": a full copy\n"), std::string::npos) << v.out;
    // Being full, it restores into an empty folder.
    RunResult restore = Restore(out, "r" + std::to_string(n));
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
  }
  ASSERT_EQ(CopySince("incr.stream", "base.stream").exitCode, 0);
  RunResult listed = List("incr.stream");
  EXPECT_NE(listed.out.find(vm_.disks[0].name + ": the changes since change id cid-"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace hosttest
