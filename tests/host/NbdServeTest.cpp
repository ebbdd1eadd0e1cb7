// The disks of streams served over NBD by nbdkit with this package's plugin,
// read back with the real clients (qemu-img, nbdcopy, nbdinfo, qemu-io):
// every kind of stream gives the source disk byte for byte, holes are
// reported as holes, a damaged record fails its own range only, and writes
// of `dmhost serve --writable` land in an overlay, never in the stream.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "HostFixture.h"

namespace hosttest {
namespace {

// Test disks are copied to stream files, served over NBD and read back with outside clients, and
// the result is compared with the source disk. PluginServer runs nbdkit with the plugin for as
// long as the object lives, while the last test starts `dmhost serve` itself. Clients run through
// RunShell, which gives back their exit code and output. A server has to be waited for before a
// client connects: the plugin through its pid file, `dmhost serve` through its socket. The fixture
// skips the tests where the tools are absent.
const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7f1";

// The commands are joined by &&, so system() gives 0 only if each tool starts and reports its
// version. One absent tool is enough to skip the tests.
bool HaveNbdTools() {
  return system(
             "nbdkit --version >/dev/null 2>&1 && nbdcopy --version >/dev/null 2>&1 && "
             "nbdinfo --version >/dev/null 2>&1") == 0;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command of the test's own making; its exit code and output.
struct Shell {
  // Stays -1 when the command could not be started or was ended by a signal, so it cannot be taken
  // for an exit code, which is 0 to 255.
  int code = -1;
  std::string out;
};
Shell RunShell(const std::string& command) {
  Shell r;
  // The redirection is added at the end and so applies to the last command of a list only. Pass a
  // single command if its error text is to be in the output.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string PluginPath() { return std::string(VS_BUILD_LIB_DIR) + "/nbdkit-dmhost-plugin.so"; }

// Waits up to 600 * 50 ms = 30 seconds. An empty file does not count, as it may have been created
// but not yet written. If the process ends first, the wait ends at once instead of running to the
// limit.
bool WaitForFile(const std::string& path, pid_t alive) {
  for (int i = 0; i < 600; ++i) {  // the server's start, however loaded the machine
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    if (alive > 0 && waitpid(alive, nullptr, WNOHANG) == alive) return false;
    usleep(50 * 1000);
  }
  return false;
}
// Has the same limit and early end as WaitForFile, but looks at the file type: a socket has no
// content whose size could be checked.
bool WaitForSocket(const std::string& path, pid_t alive) {
  for (int i = 0; i < 600; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    if (alive > 0 && waitpid(alive, nullptr, WNOHANG) == alive) return false;
    usleep(50 * 1000);
  }
  return false;
}

// nbdkit with the plugin on a unix socket, in the foreground, ended by the
// test (and by the kernel with the test, through --exit-with-parent).
class PluginServer {
 public:
  // Starts the server and returns once it can be used or has failed; callers must check ready()
  // first. nbdkit writes its pid file when it is ready to accept connections, so that file, not
  // the socket, is the sign to wait for. The params follow the plugin's path because nbdkit hands
  // what comes after it to the plugin.
  PluginServer(const std::string& dir, const std::vector<std::string>& params) : socket_(dir + "/nbd.sock") {
    const std::string pidFile = dir + "/nbdkit.pid";
    std::vector<std::string> args = {"nbdkit", "--foreground", "--exit-with-parent", "-r", "-U", socket_,
                                     "-P",     pidFile,        PluginPath()};
    args.insert(args.end(), params.begin(), params.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // argv points into the strings of args, which therefore must stay unchanged until execvp has
      // replaced the process.
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only if execvp failed. _exit keeps the child from running the exit handlers and
      // flushing the buffers it shares with the test by way of fork; 127 is the shell's code for a
      // command not found.
      _exit(127);
    }
    ready_ = pid_ > 0 && WaitForFile(pidFile, pid_);
  }
  ~PluginServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string Uri(const std::string& exportName) const { return "nbd+unix:///" + exportName + "?socket=" + socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class NbdServeTest : public HostFixture {
 protected:
  void SetUp() override {
#ifdef VS_SHADOW_SANITIZER
    GTEST_SKIP() << "nbdkit cannot load a plugin built with this sanitizer (its runtime must come first)";
#endif
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img is not installed";
    if (!HaveNbdTools()) GTEST_SKIP() << "nbdkit or libnbd-bin (nbdcopy, nbdinfo) is not installed";
  }

  // The disk as served, copied out by qemu-img (or nbdcopy with four
  // connections).
  std::string Served(const PluginServer& server, const TestVM& vm, size_t disk, bool nbdcopy = false) {
    // A new name for each call, so that a client that wrote nothing cannot pass on the output of
    // an earlier one.
    const std::string out = Path("served-" + std::to_string(counter_++) + ".raw");
    const std::string uri = server.Uri(vm.guid + "/" + vm.disks[disk].name);
    Shell r = nbdcopy ? RunShell("nbdcopy --connections=4 " + Quote(uri) + " " + Quote(out))
                      : RunShell("qemu-img convert -f raw -O raw " + Quote(uri) + " " + Quote(out));
    EXPECT_EQ(r.code, 0) << r.out;
    return testsupport::ReadFile(out);
  }
  // Reads the disk as it is at the time of the call. After ChangeExtent it is the changed disk, so
  // call it before further changes if the older state is wanted.
  std::string Source(const TestVM& vm, size_t disk) { return DiskBytes(vm.disks[disk], tmp_.path()); }

  int counter_ = 0;
};

// Extents are numbered from 1. The mix covers neighbours with data (1, 2), written zeros (3), long
// runs never written (10 to 16) and data in the last extent (24), so an image cut short at its end
// would differ.
DiskLayout Layout() {
  DiskLayout l;
  l.extents = 24;
  l.data = {1, 2, 5, 9, 17, 24};
  l.zeroed = {3};
  return l;
}

// copyOptions are added to the copy command. nbdcopy picks the client that reads the disks back:
// nbdcopy with four connections, or else qemu-img.
struct StreamCase {
  const char* name;
  std::vector<std::string> copyOptions;
  bool nbdcopy;
};

class NbdStreamKinds : public NbdServeTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(NbdStreamKinds, EveryDiskServedEqualsTheSource) {
  const StreamCase& c = GetParam();
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kVmdkSparse, Layout()}, {DiskKind::kRaw, Layout()}});
  std::vector<std::string> options = {"--extent-size", "65536"};
  options.insert(options.end(), c.copyOptions.begin(), c.copyOptions.end());
  RunResult copy = Copy("full.stream", options);
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  std::vector<std::string> params;
  bool set = false;
  // Only a copy made with --streams has further files. For the others the plugin gets the one
  // stream.
  for (const std::string& o : c.copyOptions) set = set || o == "--streams";
  params.push_back("stream=" + Path("full.stream"));
  if (set) {
    // The further members are named by a number after the first file's name, starting at 2. Those
    // that exist are passed, one stream= each.
    for (int k = 2; k <= 3; ++k) {
      if (testsupport::Exists(Path("full.stream." + std::to_string(k)))) {
        params.push_back("stream=" + Path("full.stream." + std::to_string(k)));
      }
    }
  }
  PluginServer server(tmp_.path(), params);
  ASSERT_TRUE(server.ready());
  for (size_t d = 0; d < vm.disks.size(); ++d) {
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both disks, megabytes of raw
    // bytes, on a mismatch.
    EXPECT_TRUE(Served(server, vm, d, c.nbdcopy) == Source(vm, d)) << c.name << ": disk " << vm.disks[d].name;
  }
  // The URI names no export, so the server is asked for its list, and both disks must be in it.
  // The socket path has to match the one PluginServer builds from its folder.
  Shell list = RunShell("nbdinfo --list " + Quote("nbd+unix://?socket=" + Path("nbd.sock")));
  EXPECT_NE(list.out.find(std::string(kGuid) + "/" + vm.disks[0].name), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(std::string(kGuid) + "/" + vm.disks[1].name), std::string::npos) << list.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NbdStreamKinds,
                         ::testing::Values(StreamCase{"plain", {}, false},
                                           StreamCase{"compressed", {"--compress", "zstd:1"}, false},
                                           StreamCase{"a set of three", {"--streams", "2"}, true},
                                           StreamCase{"four connections", {}, true}));

TEST_F(NbdServeTest, AChainOfIncrementalsIsServedAsItsNewestState) {
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kVmdkFlat, Layout()}});
  mkdir(Path("backups").c_str(), 0755);
  ASSERT_EQ(Copy("backups/full.stream", {"--extent-size", "65536"}).exitCode, 0);
  // The changes are spread so that a right image needs all three streams: 2 and 12 come from the
  // first incremental, 5, 9 and 20 from the second, the rest from the full copy. Extent 12 had no
  // data before.
  ChangeExtent(vm.disks[0], 2, Change::kNewData, 11);
  ChangeExtent(vm.disks[0], 12, Change::kText, 12);
  RunResult one = Copy("backups/incr1.stream", {"--extent-size", "65536", "--since", Path("backups/full.stream")});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  // Extents 5 and 9 hold data in the full copy. Zeros and a discard in the newest stream must hide
  // it, or the old bytes would show through.
  ChangeExtent(vm.disks[0], 5, Change::kZeros, 13);
  ChangeExtent(vm.disks[0], 9, Change::kDiscard, 14);
  ChangeExtent(vm.disks[0], 20, Change::kNewData, 15);
  RunResult two = Copy("backups/incr2.stream", {"--extent-size", "65536", "--since", Path("backups/incr1.stream")});
  ASSERT_EQ(two.exitCode, 0) << two.err;

  // Only the newest stream is named; the two it builds on have to be found in the search folder.
  PluginServer server(tmp_.path(), {"stream=" + Path("backups/incr2.stream"), "search=" + Path("backups")});
  ASSERT_TRUE(server.ready());
  EXPECT_TRUE(Served(server, vm, 0) == Source(vm, 0));
  Shell compare =
      RunShell("qemu-img compare -f raw -F raw " + Quote(server.Uri(std::string(kGuid) + "/" + vm.disks[0].name)) +
               " " + Quote(vm.disks[0].dataPath));
  EXPECT_EQ(compare.code, 0) << compare.out;
}

TEST_F(NbdServeTest, AChainWithoutItsBaseServesNothing) {
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}});
  ASSERT_EQ(Copy("full.stream", {"--extent-size", "65536"}).exitCode, 0);
  ChangeExtent(vm.disks[0], 2, Change::kNewData, 11);
  ASSERT_EQ(Copy("incr.stream", {"--extent-size", "65536", "--since", Path("full.stream")}).exitCode, 0);
  // Runs nbdkit without PluginServer because it is expected to end by itself. RunShell waits for
  // that end, so a server that did start here would hold up the test.
  Shell r = RunShell("nbdkit --foreground -r -U " + Quote(Path("x.sock")) + " " + Quote(PluginPath()) + " stream=" +
                     Quote(Path("incr.stream")) + " disk=" + Quote(std::string(kGuid) + "/" + vm.disks[0].name));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("holds the changes since change id"), std::string::npos) << r.out;
}

TEST_F(NbdServeTest, HolesAreReportedAndADamagedRecordFailsItsRangeOnly) {
  DiskLayout l = Layout();
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  ASSERT_EQ(Copy("full.stream", {"--extent-size", "65536"}).exitCode, 0);
  // Damage extent 9's payload: find its first bytes in the stream.
  const std::string source = Source(vm, 0);
  // Extent 9 starts at 8 * 65536 = 524288. Its first 64 bytes are the pattern to look for; the
  // search works because this copy is not compressed.
  const std::string marker = source.substr(8 * 65536, 64);
  std::string stream = testsupport::ReadFile(Path("full.stream"));
  size_t at = stream.find(marker);
  ASSERT_NE(at, std::string::npos);
  {
    // Opened for reading and writing, which keeps the file's content; opening for writing alone
    // would empty it.
    std::fstream f(Path("full.stream"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at + 10));
    // XOR with a value other than 0 always changes the byte, whatever it was, and the stream keeps
    // its length.
    f.put(static_cast<char>(stream[at + 10] ^ 0x5a));
  }
  PluginServer server(tmp_.path(), {"stream=" + Path("full.stream")});
  ASSERT_TRUE(server.ready());
  const std::string uri = server.Uri(std::string(kGuid) + "/" + vm.disks[0].name);

  Shell map = RunShell("nbdinfo --map " + Quote(uri));
  ASSERT_EQ(map.code, 0) << map.out;
  // Extents 10 to 16 (numbered from 1) were never written: one hole from
  // the end of extent 9; extent 3 was written as zeros: a hole too.
  EXPECT_FALSE(LinesWith(map.out, "589824      458752    3  hole,zero").empty()) << map.out;
  // Starts at 2 * 65536 and is two extents long: the written zeros of extent 3 and the never
  // written extent 4 come out as one range. The range checked before it is 9 * 65536 = 589824, for
  // 7 * 65536 = 458752 bytes.
  EXPECT_FALSE(LinesWith(map.out, "131072      131072    3  hole,zero").empty()) << map.out;

  // Offset 524288 is the start of the damaged extent 9, so this read has to fail.
  Shell bad = RunShell("qemu-io -r -f raw -c 'read 524288 4096' " + Quote(uri));
  EXPECT_NE(bad.out.find("error"), std::string::npos) << bad.out;
  // The same server must still serve the rest: zeros at 655360 (10 * 65536, extent 11, never
  // written) and the data of extent 1. With -P, qemu-io also reports a failed pattern check, hence
  // the search for "fail" as well as "error".
  Shell good = RunShell("qemu-io -r -f raw -c 'read -P 0 655360 65536' -c 'read 0 65536' " + Quote(uri));
  EXPECT_EQ(good.out.find("error"), std::string::npos) << good.out;
  EXPECT_EQ(good.out.find("fail"), std::string::npos) << good.out;
}

TEST_F(NbdServeTest, ServeWritableKeepsWritesInAnOverlayAndStopsOnSigint) {
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}, {DiskKind::kRaw, Layout()}});
  ASSERT_EQ(Copy("full.stream", {"--extent-size", "65536"}).exitCode, 0);
  const std::string before = testsupport::ReadFile(Path("full.stream"));
  const std::string disk = std::string(kGuid) + "/" + vm.disks[0].name;

  // The stream holds two disks and none is chosen, so --writable is refused with exit 2.
  RunResult refused = Dmhost({"serve", Path("full.stream"), "--writable"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--writable serves one disk"), std::string::npos) << refused.err;
  testsupport::WriteFile(Path("plain-file"), "x");
  RunResult notSocket = Dmhost({"serve", Path("full.stream"), "--socket", Path("plain-file")});
  EXPECT_EQ(notSocket.exitCode, 2);
  EXPECT_NE(notSocket.err.find("exists and is not a socket"), std::string::npos) << notSocket.err;

  RunningDmhost serve({"serve", Path("full.stream"), "--disk", disk, "--writable", "--socket", Path("w.sock")});
  ASSERT_TRUE(WaitForSocket(Path("w.sock"), serve.pid()));
  const std::string uri = "nbd+unix:///" + disk + "?socket=" + Path("w.sock");
  // Write and read back go through one qemu-io run. The pattern covers the whole of extent 1,
  // which holds other data in the stream.
  Shell write = RunShell("qemu-io -f raw -c 'write -P 0xab 0 65536' -c 'read -P 0xab 0 65536' " + Quote(uri));
  EXPECT_EQ(write.code, 0) << write.out;
  EXPECT_EQ(write.out.find("fail"), std::string::npos) << write.out;
  // SIGINT is the normal way to end the server, so exit 0 is expected, and the output is complete
  // only after Wait.
  kill(serve.pid(), SIGINT);
  RunResult ended = serve.Wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_NE(ended.out.find(uri), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("qemu-img create -f qcow2 -b"), std::string::npos) << ended.out;
  // Checked after the server has ended, so a write held back until its shutdown would be seen too.
  EXPECT_TRUE(testsupport::ReadFile(Path("full.stream")) == before) << "the stream was written";
}

}  // namespace
}  // namespace hosttest
