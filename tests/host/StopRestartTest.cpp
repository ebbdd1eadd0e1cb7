// Ctrl-C in the middle of a disk: the stream is closed as failed, the
// program says how to restart, and the restart completes the disk so that
// the stopped stream and the restarted part restore to the source.
//
// The copy writes into a pipe that the test reads: the copy cannot run
// ahead of the test by more than the pipe's buffer, so the signal always
// comes in the middle of the disk, whatever the machine's speed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7e1";

class StopRestartTest : public HostFixture, public ::testing::WithParamInterface<int> {};

// Reads the pipe to its end into `file`, sending `signo` to `pid` once
// `signalAfter` bytes have come.
void ReadPipe(const std::string& fifo, const std::string& file, pid_t pid, size_t signalAfter, int signo) {
  int in = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  size_t total = 0;
  bool signalled = false;
  char buf[16384];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ASSERT_EQ(write(out, buf, static_cast<size_t>(n)), n);
    total += static_cast<size_t>(n);
    if (!signalled && total >= signalAfter) {
      kill(pid, signo);
      signalled = true;
    }
  }
  close(in);
  close(out);
  EXPECT_TRUE(signalled) << "the stream ended after " << total << " bytes";
}

TEST_P(StopRestartTest, StoppedDiskRestartsFromTheNextExtent) {
  DiskLayout layout;
  layout.extentSize = 4096;
  layout.extents = 2048;  // 8 MiB, all data: far more than a pipe holds
  for (uint64_t n = 1; n <= layout.extents; ++n) layout.data.push_back(n);
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, layout}});

  std::string fifo = Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunningDmhost copy({"copy", "--snapshot", Snapshot(), "--out", fifo, "--log-dir", Path("logs1"), "--state-dir",
                      StateDir(), "--extent-size", "4096", "--progress", "never"});
  ReadPipe(fifo, Path("stopped.stream"), copy.pid(), 1 << 20, GetParam());
  RunResult stopped = copy.Wait();
  ASSERT_EQ(stopped.exitCode, 1) << stopped.err;
  EXPECT_NE(stopped.err.find(GetParam() == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"), std::string::npos)
      << stopped.err;

  RunResult verify = Verify("stopped.stream");
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.err.find("closed as failed"), std::string::npos) << verify.err;
  EXPECT_EQ(Restore("stopped.stream", "refused").exitCode, 1) << "a failed stream needs --force";

  // The advice names the cut disk and the next extent.
  std::smatch m;
  std::regex advice("--start-extent ([^ =]+)=([0-9]+)");
  ASSERT_TRUE(std::regex_search(stopped.err, m, advice)) << stopped.err;
  EXPECT_EQ(m[1].str(), vm.disks[0].name);
  uint64_t next = std::stoull(m[2].str());
  std::vector<ListedItem> sent = Extents("stopped.stream");
  ASSERT_FALSE(sent.empty());
  EXPECT_GT(next, 1u);
  EXPECT_LT(next, layout.extents) << "stopped in the middle of the disk";
  EXPECT_NE(sent.back().name.find("\\Extent" + std::to_string(next - 1)), std::string::npos) << sent.back().name;

  RunResult part =
      Copy("part2.stream", {"--vm", kGuid, "--start-extent", m[1].str() + "=" + m[2].str(), "--extent-size", "4096"});
  ASSERT_EQ(part.exitCode, 0) << part.err;
  ASSERT_EQ(Verify("part2.stream").exitCode, 0);
  std::vector<ListedItem> rest = Extents("part2.stream");
  ASSERT_FALSE(rest.empty());
  EXPECT_NE(rest.front().name.find("\\Extent" + std::to_string(next)), std::string::npos) << rest.front().name;
  EXPECT_EQ(sent.size() + rest.size(), layout.extents);

  ASSERT_EQ(Restore("stopped.stream", "restored", true).exitCode, 0);
  ASSERT_EQ(Restore("part2.stream", "restored").exitCode, 0);
  EXPECT_EQ(CompareVM(vm, Path("restored"), tmp_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopRestartTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
}  // namespace hosttest
