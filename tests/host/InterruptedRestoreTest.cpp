// A restore killed (SIGKILL) at any phase leaves images and their record in
// agreement: every image the record names as holding a change id holds
// exactly that state, and an image whose bytes may be between two states is
// marked as being changed by its stream. Such an image takes only that
// stream again, which completes it, or a full copy. The kills come at named
// pause points (DMHOST_PAUSE_AT): the test waits for the process to stop
// there, so the phase is exact and nothing waits on time.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char* const kGuids[] = {"42a1b2c3-d4e5-4f60-8172-8394a5b6c701", "42a1b2c3-d4e5-4f60-8172-8394a5b6c702"};

// The record of one VM folder: per disk its change id, or "marked".
std::map<std::string, std::string> Record(const std::string& vmFolder) {
  std::map<std::string, std::string> held;
  const std::string text = testsupport::ReadFile(vmFolder + "/.dmhost-restore-state");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f[0] == "image" && f.size() == 5 && !held.count(f[1])) held[f[1]] = f[2];
    if (f[0] == "changing" && f.size() >= 3) held[f[1]] = "marked by " + f[2];
  }
  return held;
}

class InterruptedRestoreTest : public HostFixture {
 protected:
  void SetUp() override {
    for (int v = 0; v < 2; ++v) {
      DiskLayout l;
      l.extents = 16;
      l.data = {1, 2, 3, 9, 12};
      vms_.push_back(MakeVM(Snapshot(), "vm" + std::to_string(v + 1), kGuids[v], {{DiskKind::kRaw, l}}));
    }
    const std::vector<std::string> extent = {"--extent-size", "65536"};
    ASSERT_EQ(Copy("full.stream", extent).exitCode, 0);
    for (int v = 0; v < 2; ++v) {
      for (uint64_t e : {2u, 5u, 9u, 14u}) ChangeExtent(vms_[v].disks[0], e, Change::kNewData, 100 + e + v);
    }
    ASSERT_EQ(CopySince("incr.stream", "full.stream").exitCode, 0);
    ASSERT_EQ(Copy("full2.stream", extent).exitCode, 0);
    for (int v = 0; v < 2; ++v) ChangeExtent(vms_[v].disks[0], 7, Change::kNewData, 300 + v);
    // Another copy since full.stream: a later state than incr.stream's.
    ASSERT_EQ(CopySince("incr2.stream", "full.stream").exitCode, 0);
    // The state each stream leads to, restored without interruption.
    for (const char* s : {"full", "incr", "full2", "incr2"}) {
      const std::string ref = std::string("ref-") + s;
      const bool incremental = s[0] == 'i';
      if (incremental) {
        ASSERT_EQ(Restore("full.stream", ref).exitCode, 0);
      }
      ASSERT_EQ(Restore(std::string(s) + ".stream", ref).exitCode, 0);
      for (int v = 0; v < 2; ++v) {
        const std::string id = Record(Path(ref) + "/" + kGuids[v])[Disk(v)];
        ASSERT_EQ(0u, id.find("cid-")) << s;
        states_[id] = ref;
      }
    }
  }

  std::string Disk(int v) const { return vms_[v].disks[0].name; }
  std::string Image(const std::string& dir, int v) const {
    return Path(dir) + "/" + kGuids[v] + "/" + Disk(v) + ".raw";
  }
  RunResult CopySince(const std::string& out, const std::string& since) {
    return Copy(out, {"--extent-size", "65536", "--since", Path(since)});
  }

  // Runs the restore until it stops at `phase`, then kills it.
  void KillAt(const std::string& phase, const std::string& stream, const std::string& to) {
    setenv("DMHOST_PAUSE_AT", phase.c_str(), 1);
    RunningDmhost run({"restore", Path(stream), "--to", Path(to), "--progress", "never"});
    unsetenv("DMHOST_PAUSE_AT");
    int status = 0;
    ASSERT_EQ(run.pid(), waitpid(run.pid(), &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status)) << phase << ": the restore ended before that phase";
    kill(run.pid(), SIGKILL);
    run.Wait();
  }

  // Every image either holds the state its record names or is marked.
  void ExpectRecordAgrees(const std::string& dir) {
    for (int v = 0; v < 2; ++v) {
      const std::string said = Record(Path(dir) + "/" + kGuids[v])[Disk(v)];
      SCOPED_TRACE("VM " + std::to_string(v + 1) + ": " + said);
      ASSERT_FALSE(said.empty()) << "no record of the image";
      if (said.compare(0, 10, "marked by ") == 0) continue;
      ASSERT_TRUE(states_.count(said)) << "a change id no stream leads to";
      EXPECT_EQ(testsupport::ReadFile(Image(states_[said], v)), testsupport::ReadFile(Image(dir, v)))
          << "the image does not hold the state its record names";
    }
  }

  bool AnyMarked(const std::string& dir) {
    for (int v = 0; v < 2; ++v) {
      if (Record(Path(dir) + "/" + kGuids[v])[Disk(v)].compare(0, 10, "marked by ") == 0) return true;
    }
    return false;
  }

  void ExpectEqualTo(const std::string& dir, const std::string& ref) {
    for (int v = 0; v < 2; ++v) {
      EXPECT_EQ(testsupport::ReadFile(Image(ref, v)), testsupport::ReadFile(Image(dir, v))) << "VM " << v + 1;
    }
  }

  std::vector<TestVM> vms_;
  std::map<std::string, std::string> states_;  // change id -> the folder holding it
};

TEST_F(InterruptedRestoreTest, KilledAtAnyPhaseTheRecordAgreesAndTheSameStreamCompletesIt) {
  struct Case {
    const char* phase;
    const char* first;   // restored before, whole
    const char* killed;  // the restore killed at the phase
    const char* ref;     // what the killed stream leads to
    bool marks;          // the kill leaves an image marked
  } cases[] = {
      // An incremental in place (two passes).
      {"restore-marked", "full.stream", "incr.stream", "ref-incr", true},
      {"restore-extent", "full.stream", "incr.stream", "ref-incr", true},
      {"restore-durable", "full.stream", "incr.stream", "ref-incr", true},
      {"restore-record-first", "full.stream", "incr.stream", "ref-incr", true},
      {"restore-recorded", "full.stream", "incr.stream", "ref-incr", true},
      // A full stream in one pass over an earlier restore, killed while its
      // images take their names.
      {"restore-publish", "full.stream", "full2.stream", "ref-full2", true},
      {"restore-record-first", "full.stream", "full2.stream", "ref-full2", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " of " + c.killed);
    const std::string dir = "r" + std::to_string(++n);
    ASSERT_EQ(Restore(c.first, dir).exitCode, 0);
    KillAt(c.phase, c.killed, dir);
    ExpectRecordAgrees(dir);
    EXPECT_EQ(c.marks, AnyMarked(dir));
    if (AnyMarked(dir)) {
      // Another incremental on the same base would mix two states.
      RunResult other = Restore("incr2.stream", dir);
      EXPECT_EQ(1, other.exitCode) << other.err;
      EXPECT_NE(std::string::npos, other.err.find("refused, nothing was restored")) << other.err;
      ExpectRecordAgrees(dir);
    }
    // The same stream again completes it, and the record is whole after.
    RunResult again = Restore(c.killed, dir);
    ASSERT_EQ(0, again.exitCode) << again.err;
    ExpectEqualTo(dir, c.ref);
    EXPECT_FALSE(AnyMarked(dir));
    ExpectRecordAgrees(dir);
  }
}

// A stop (SIGINT) of an in-place restore says "restore the stream again to
// complete it", and that advice works: the record is whole afterwards and
// the next incremental applies.
TEST_F(InterruptedRestoreTest, TheAdviceAfterAStopCompletesTheImages) {
  ASSERT_EQ(Restore("full.stream", "r").exitCode, 0);
  setenv("DMHOST_PAUSE_AT", "restore-extent", 1);
  RunningDmhost run({"restore", Path("incr.stream"), "--to", Path("r"), "--progress", "never"});
  unsetenv("DMHOST_PAUSE_AT");
  int status = 0;
  ASSERT_EQ(run.pid(), waitpid(run.pid(), &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));
  kill(run.pid(), SIGINT);
  kill(run.pid(), SIGCONT);
  RunResult stopped = run.Wait();
  EXPECT_EQ(1, stopped.exitCode);
  EXPECT_NE(std::string::npos, stopped.err.find("restore the stream again to complete it")) << stopped.err;
  ExpectRecordAgrees("r");
  EXPECT_TRUE(AnyMarked("r"));

  RunResult again = Restore("incr.stream", "r");
  ASSERT_EQ(0, again.exitCode) << again.err;
  ExpectEqualTo("r", "ref-incr");
  EXPECT_FALSE(AnyMarked("r"));
  ExpectRecordAgrees("r");
}

}  // namespace
}  // namespace hosttest
