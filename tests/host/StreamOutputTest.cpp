// Where `copy` writes its stream: never over its own sources, one run per
// output at a time, a file output only under its final name once the
// stream has its end record, and a pipe whose reader stopped reading (or
// went away) never holds the copy or hides the cause. Also the summary's
// counts, which come from the same stream.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7a3";

class StreamOutputTest : public HostFixture {
 protected:
  void SetUp() override {
    DiskLayout l;
    l.extentSize = 4096;
    l.extents = 2048;  // 8 MiB of data: far more than a pipe holds
    for (uint64_t n = 1; n <= l.extents; ++n) l.data.push_back(n);
    vm_ = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  }

  // Names in the scratch folder other than the snapshot and state folders.
  std::vector<std::string> OutputFolder() {
    std::vector<std::string> names;
    DIR* d = opendir(tmp_.path().c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "snapshot" && n != "state") names.push_back(n);
    }
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  TestVM vm_;
};

TEST_F(StreamOutputTest, OutputOverASourceIsRefused) {
  const std::string disk = vm_.disks[0].path;
  const std::string before = testsupport::ReadFile(disk);
  ASSERT_EQ(link(disk.c_str(), Path("hardlink.stream").c_str()), 0);
  ASSERT_EQ(symlink(disk.c_str(), Path("symlink.stream").c_str()), 0);
  struct Case {
    const char* name;
    std::string out;
    const char* expected;
  };
  const Case cases[] = {
      {"a source disk", disk, "inside the snapshot folder"},
      {"a new file in a VM folder", vm_.folder + "/new.stream", "inside the snapshot folder"},
      {"the snapshot folder's own name", Snapshot(), "inside the snapshot folder"},
      {"a hard link to a source disk", Path("hardlink.stream"), "same file as one in the snapshot folder"},
      {"a symbolic link to a source disk", Path("symlink.stream"), "inside the snapshot folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        Dmhost({"copy", "--snapshot", Snapshot(), "--out", c.out, "--state-dir", StateDir(), "--progress", "never"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::ReadFile(disk), before) << "the source is untouched";
    EXPECT_FALSE(testsupport::Exists(vm_.folder + "/new.stream"));
  }
}

TEST_F(StreamOutputTest, SecondRunIntoTheSameOutputIsRefused) {
  testsupport::WriteFile(Path("full.stream"), "an older stream");
  // An existing stream is replaced only when asked.
  RunResult unasked = Copy("full.stream");
  EXPECT_EQ(unasked.exitCode, 2) << unasked.err;
  EXPECT_NE(unasked.err.find("full.stream: exists; give --force to replace it"), std::string::npos) << unasked.err;
  EXPECT_EQ(testsupport::ReadFile(Path("full.stream")), "an older stream");

  // A run in progress holds the lock beside the output.
  int held = open(Path(".full.stream.dmhost-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  RunResult second = Copy("full.stream", {"--force"});
  close(held);
  EXPECT_EQ(second.exitCode, 2) << second.err;
  EXPECT_NE(second.err.find("another dmhost run is writing this stream"), std::string::npos) << second.err;
  EXPECT_EQ(testsupport::ReadFile(Path("full.stream")), "an older stream");

  // Once the lock is free the copy replaces the old stream and leaves
  // neither its temporary nor its lock behind, only the stream's index.
  RunResult copy = Copy("full.stream", {"--force"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_EQ(Verify("full.stream").exitCode, 0);
  EXPECT_EQ(OutputFolder(), (std::vector<std::string>{"full.stream", "full.stream.idx", "full.stream.logs"}));
}

TEST_F(StreamOutputTest, CrashLeavesNoHalfStreamUnderTheFinalName) {
  testsupport::WriteFile(Path("full.stream"), "an older stream");
  RunningDmhost copy({"copy", "--snapshot", Snapshot(), "--out", Path("full.stream"), "--state-dir", StateDir(),
                      "--extent-size", "4096", "--progress", "never", "--force"});
  // Caught while its temporary exists, the copy is killed outright.
  std::string temporary;
  for (int i = 0; i < 20000 && temporary.empty(); ++i) {
    for (const std::string& n : OutputFolder()) {
      if (n.find(".dmhost-tmp-") != std::string::npos) temporary = n;
    }
    if (temporary.empty()) usleep(500);
  }
  ASSERT_FALSE(temporary.empty()) << "no temporary beside the output";
  EXPECT_EQ(temporary[0], '.') << "a hidden name: " << temporary;
  kill(copy.pid(), SIGKILL);
  copy.Wait();
  EXPECT_EQ(testsupport::ReadFile(Path("full.stream")), "an older stream");
}

// A reader that holds the pipe open and takes nothing: the copy blocks on a
// full pipe. `closeReader` then ends the reading side right after the
// signal, as a consumer that dies does.
TEST_F(StreamOutputTest, CopyBlockedOnAPipeStopsAndNamesTheCause) {
  struct Case {
    const char* name;
    int signo;
    bool closeReader;
    const char* expected;
    const char* absent;
  };
  const Case cases[] = {
      {"SIGINT, reader silent", SIGINT, false, "stopped by SIGINT while the stream's reader took nothing", ""},
      {"SIGTERM, reader silent", SIGTERM, false, "stopped by SIGTERM while the stream's reader took nothing", ""},
      {"reader closes after the stop", SIGTERM, true, "Broken pipe (EPIPE)", "stopped by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = Path("pipe");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunningDmhost copy({"copy", "--snapshot", Snapshot(), "--out", fifo, "--log-dir", Path("logs"), "--state-dir",
                        StateDir(), "--extent-size", "4096", "--progress", "never"});
    int capacity = fcntl(reader, F_GETPIPE_SZ);
    int queued = 0;
    for (int i = 0; i < 20000 && queued < capacity; ++i) {
      ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
      usleep(500);
    }
    ASSERT_GE(queued, capacity) << "the pipe never filled";
    kill(copy.pid(), c.signo);
    if (c.closeReader) close(reader);

    // A copy that never stops is killed, so the test ends either way.
    std::atomic<bool> done{false};
    pid_t pid = copy.pid();
    std::thread watchdog([&] {
      for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) kill(pid, SIGKILL);
    });
    RunResult r = copy.Wait();
    done = true;
    watchdog.join();
    if (!c.closeReader) close(reader);
    EXPECT_EQ(r.exitCode, 1) << "-1: killed by the watchdog: " << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    if (c.absent[0] != '\0') {
      EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    }
  }
}

TEST_F(StreamOutputTest, SummaryCountsWhatTheStreamHolds) {
  // An empty configuration file is still one: the item header says so.
  testsupport::WriteFile(vm_.folder + "/vm1.vmsd", "");
  RunResult copy = Copy("full.stream", {"--extent-size", "4096"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_NE(copy.out.find("1 VM, 1 disk, 3 configuration files;"), std::string::npos) << copy.out;
  RunResult list = List("full.stream");
  EXPECT_NE(list.out.find("VMs 1, disks 1, extents 2048, configuration files 3"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace hosttest
