// Copies into a set of streams (copy --streams N): several readers at once,
// each disk in one stream of the set; the set restored, listed, verified,
// refused when a stream is missing or is another copy's, used as the base
// of --since, and stopped and finished from the advice it prints.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "HostFixture.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;

const char kGuidA[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c701";
const char kGuidB[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c702";

DiskLayout Layout(uint64_t seedExtent) {
  DiskLayout l;
  l.extentSize = 65536;
  l.extents = 24;
  l.data = {1, 2, seedExtent, 11, 24};
  l.zeroed = {5};
  return l;
}

class StreamSetTest : public HostFixture {
 protected:
  // VM A with three disks (raw, flat, raw), VM B with one.
  void MakeVMs() {
    vmA_ = MakeVM(Snapshot(), "vmA", kGuidA,
                  {{DiskKind::kRaw, Layout(3)}, {DiskKind::kVmdkFlat, Layout(7)}, {DiskKind::kRaw, Layout(9)}});
    vmB_ = MakeVM(Snapshot(), "vmB", kGuidB, {{DiskKind::kRaw, Layout(13)}});
  }

  // Every file below `dir` (relative name -> contents), the restore's own
  // state files left out: they name the stream each image came from.
  std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Path(dir))) {
      if (!e.is_regular_file() || e.path().filename() == ".dmhost-restore-state") continue;
      files[fs::relative(e.path(), Path(dir)).string()] = testsupport::ReadFile(e.path().string());
    }
    return files;
  }

  TestVM vmA_, vmB_;
};

TEST_F(StreamSetTest, SetRestoresEqualToOneStream) {
  MakeVMs();
  RunResult one = Copy("one.stream", {"--extent-size", "65536"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  RunResult set = Copy("set.stream", {"--extent-size", "65536", "--streams", "3"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_NE(set.out.find("a set of 3 streams"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("2 VMs, 4 disks, 6 configuration files"), std::string::npos) << set.out;
  EXPECT_FALSE(testsupport::Exists(Path("set.stream.4")));

  // Each disk, extent and configuration file is in exactly one stream of
  // the set (the list of the set is that of each stream in turn); a VM's
  // header comes in each stream that has some of it.
  auto below = [](const std::vector<ListedItem>& items) {
    std::map<std::string, int> names;
    for (const ListedItem& item : items) {
      if (std::count(item.name.begin(), item.name.end(), '\\') >= 2) ++names[item.name];
    }
    return names;
  };
  RunResult list = List("set.stream");
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(LinesWith(list.out, "stream 3 of 3: " + Path("set.stream.3")).size(), 1u) << list.out;
  std::map<std::string, int> inSet = below(ParseList(list.out));
  EXPECT_EQ(inSet, below(ParseList(List("one.stream").out)));
  for (const auto& item : inSet) EXPECT_EQ(item.second, 1) << item.first;

  RunResult verify = Verify("set.stream");
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find("3 of the set's 3 streams verified"), std::string::npos) << verify.out;

  ASSERT_EQ(Restore("one.stream", "from-one").exitCode, 0);
  RunResult restore = Restore("set.stream", "from-set");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(Tree("from-set"), Tree("from-one"));
  EXPECT_EQ(CompareVM(vmA_, Path("from-set"), tmp_.path()), "");
  EXPECT_EQ(CompareVM(vmB_, Path("from-set"), tmp_.path()), "");

  // A later stream named alone is read alone, and says so.
  RunResult alone = Dmhost({"verify", Path("set.stream.2")});
  EXPECT_EQ(alone.exitCode, 0) << alone.err;
  EXPECT_NE(alone.err.find("is stream 2 of a set of 3 streams; only this stream is read"), std::string::npos)
      << alone.err;
}

TEST_F(StreamSetTest, SetWithAStreamMissingOrAnothersIsRefused) {
  MakeVMs();
  ASSERT_EQ(Copy("set.stream", {"--streams", "3"}).exitCode, 0);
  ASSERT_EQ(Copy("other.stream", {"--streams", "3"}).exitCode, 0);
  ASSERT_EQ(rename(Path("set.stream.2").c_str(), Path("mine.2").c_str()), 0);
  ASSERT_EQ(rename(Path("set.stream.3").c_str(), Path("mine.3").c_str()), 0);
  auto copyTo = [&](const char* from, const char* to) { fs::copy_file(Path(from), Path(to)); };
  struct Case {
    const char* what;
    std::function<void()> place;  // puts streams 2 and 3 of the set in place
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { copyTo("mine.2", "set.stream.2"); }, Path("set.stream.3") + ", is missing"},
      {"another copy's",
       [&] {
         copyTo("other.stream.2", "set.stream.2");
         copyTo("mine.3", "set.stream.3");
       },
       Path("set.stream.2") + ", is not: it is stream 2 of 3 of another copy's set"},
      {"out of place",
       [&] {
         copyTo("mine.3", "set.stream.2");
         copyTo("mine.2", "set.stream.3");
       },
       Path("set.stream.2") + ", is not: it is stream 3 of 3 of this set"},
      {"a link",
       [&] {
         ASSERT_EQ(symlink(Path("mine.2").c_str(), Path("set.stream.2").c_str()), 0);
         copyTo("mine.3", "set.stream.3");
       },
       Path("set.stream.2") + ", is not a regular file"},
      {"no set's",
       [&] {
         copyTo("mine.2", "set.stream.2");
         ASSERT_EQ(Copy("single.stream").exitCode, 0);
         copyTo("single.stream", "set.stream.3");
       },
       Path("set.stream.3") + ", is not: it is no stream of a set"},
  };
  for (const Case& c : cases) {
    fs::remove(Path("set.stream.2"));
    fs::remove(Path("set.stream.3"));
    c.place();
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"list", Path("set.stream")},
                                               {"verify", Path("set.stream")},
                                               {"restore", Path("set.stream"), "--to", Path("out")}}) {
      RunResult r = Dmhost(command);
      EXPECT_EQ(r.exitCode, 2) << c.what << " " << command[0] << ": " << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << " " << command[0] << ": " << r.err;
    }
    EXPECT_FALSE(testsupport::Exists(Path("out"))) << c.what << ": nothing restored";
  }
}

// The names after the first are the copy's own, not the caller's: a link
// planted at one is replaced like a file, never written through, whatever
// it points at (here a device that swallows everything).
TEST_F(StreamSetTest, ALinkAtALaterStreamIsReplacedNotFollowed) {
  MakeVMs();
  ASSERT_EQ(symlink("/dev/null", Path("set.stream.2").c_str()), 0);
  RunResult set = Copy("set.stream", {"--streams", "2"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  struct stat st;
  ASSERT_EQ(lstat(Path("set.stream.2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the stream";
  RunResult r = Restore("set.stream", "restored");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CompareVM(vmA_, Path("restored"), tmp_.path()), "");
  EXPECT_EQ(CompareVM(vmB_, Path("restored"), tmp_.path()), "");
}

// A later stream that is a FIFO waits for its reader before the copy
// starts; Ctrl-C then ends the program, and nothing of the set's other
// streams may be left beside them.
TEST_F(StreamSetTest, CtrlCWhileAPipeOfTheSetWaitsLeavesNothing) {
  MakeVMs();
  ASSERT_EQ(mkfifo(Path("set.stream.2").c_str(), 0600), 0);
  RunningDmhost copy({"copy", "--snapshot", Snapshot(), "--out", Path("set.stream"), "--streams", "2", "--state-dir",
                      StateDir(), "--progress", "never"});
  // Blocked in the FIFO's open until a reader comes.
  const std::string proc = "/proc/" + std::to_string(copy.pid());
  while (testsupport::ReadFile(proc + "/wchan") != "wait_for_partner") {
    const std::string stat = testsupport::ReadFile(proc + "/stat");
    ASSERT_EQ(stat.find(") Z "), std::string::npos) << "the copy ended before it opened the FIFO";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(copy.pid(), SIGINT);
  RunResult r = copy.Wait();
  EXPECT_NE(r.exitCode, 0);
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".set.stream"), std::string::npos) << name << " is left behind";
  }
}

// The set is looked at before its first stream is restored, and a later
// stream is read only once the streams before it are done: one that was
// swapped meanwhile for a FIFO is refused then, not opened to wait for a
// writer that never comes.
TEST_F(StreamSetTest, ALaterStreamSwappedForAFifoDuringTheRestoreIsRefused) {
  // Each stream holds one disk, large enough for the restore to be far
  // from the first stream's end when the swap is made, just after it began.
  DiskLayout big;
  big.extentSize = 4096;
  big.extents = 8192;
  for (uint64_t n = 1; n <= big.extents; ++n) big.data.push_back(n);
  MakeVM(Snapshot(), "vmA", kGuidA, {{DiskKind::kRaw, big}, {DiskKind::kRaw, big}});
  ASSERT_EQ(Copy("set.stream", {"--streams", "2", "--extent-size", "4096"}).exitCode, 0);
  const std::string to = Path("restored");
  testsupport::MakeDirs(to);
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, to.c_str(), IN_CREATE), 0);
  RunningDmhost restore({"restore", Path("set.stream"), "--to", to, "--progress", "never"});
  // The first stream's restore has begun: the set was found.
  char event[4096];
  ASSERT_GT(read(watch, event, sizeof(event)), 0);
  close(watch);
  kill(restore.pid(), SIGSTOP);  // held while the stream is swapped
  ASSERT_EQ(unlink(Path("set.stream.2").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("set.stream.2").c_str(), 0600), 0);
  kill(restore.pid(), SIGCONT);
  const std::string proc = "/proc/" + std::to_string(restore.pid());
  bool waited = false;
  while (testsupport::ReadFile(proc + "/stat").find(") Z ") == std::string::npos) {
    if (testsupport::ReadFile(proc + "/wchan") == "wait_for_partner") {
      waited = true;
      int fd = open(Path("set.stream.2").c_str(), O_WRONLY | O_CLOEXEC);  // lets it go on
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RunResult r = restore.Wait();
  EXPECT_FALSE(waited) << "the restore opened the FIFO and waited for a writer";
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find(Path("set.stream.2") + ", is not a regular file"), std::string::npos) << r.err;
}

TEST_F(StreamSetTest, SinceASetSendsTheChangesOfEveryDisk) {
  MakeVMs();
  // Never more streams than image disks.
  RunResult full = Copy("full.stream", {"--extent-size", "65536", "--streams", "9"});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  EXPECT_NE(full.err.find("--streams 9: the copy has 4 image disks, so it writes 4 streams"), std::string::npos)
      << full.err;
  EXPECT_TRUE(testsupport::Exists(Path("full.stream.4")));
  EXPECT_FALSE(testsupport::Exists(Path("full.stream.5")));
  for (const TestDisk& d : vmA_.disks) ChangeExtent(d, 2, Change::kNewData, 77);
  ChangeExtent(vmB_.disks[0], 20, Change::kNewData, 78);
  ChangeExtent(vmA_.disks[1], 11, Change::kZeros, 0);

  RunResult incr = Copy("incr.stream", {"--extent-size", "65536", "--streams", "auto", "--since", Path("full.stream")});
  ASSERT_EQ(incr.exitCode, 0) << incr.err;
  EXPECT_EQ(incr.err.find("a full copy"), std::string::npos) << incr.err;
  RunResult list = List("incr.stream");
  EXPECT_EQ(LinesWith(list.out, "the changes since change id").size(), 4u) << list.out;
  size_t extents = 0;
  for (const ListedItem& item : ParseList(list.out)) extents += item.name.find("\\Extent") != std::string::npos;
  EXPECT_EQ(extents, 5u) << list.out;

  ASSERT_EQ(Restore("full.stream", "restored").exitCode, 0);
  RunResult restore = Restore("incr.stream", "restored");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(vmA_, Path("restored"), tmp_.path()), "");
  EXPECT_EQ(CompareVM(vmB_, Path("restored"), tmp_.path()), "");
}

// Reads each pipe of the set into its file in a thread of its own, and
// sends `signo` to `pid` once every pipe has given `signalAfter` bytes. A
// pipe that has given its share is not read on until the others have: its
// reader cannot run ahead and take the other streams' requests, so every
// reader is in the middle of a disk at the signal, whatever the machine's
// speed or the order its threads start in.
void ReadPipes(const std::vector<std::pair<std::string, std::string>>& pipes, pid_t pid, size_t signalAfter, int signo,
               bool* signalled) {
  std::vector<std::atomic<size_t>> got(pipes.size());
  std::atomic<bool> sent{false};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < pipes.size(); ++i) {
    readers.emplace_back([&, i] {
      int in = open(pipes[i].first.c_str(), O_RDONLY | O_CLOEXEC);
      int out = open(pipes[i].second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in < 0 || out < 0) return;
      char buf[16384];
      for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || write(out, buf, static_cast<size_t>(n)) != n) break;
        got[i] += static_cast<size_t>(n);
        bool all = true;
        for (const auto& g : got) all = all && g >= signalAfter;
        if (all && !sent.exchange(true)) kill(pid, signo);
        // A bound on the hold only, should the copy end without the others.
        for (int held = 0; got[i] >= signalAfter && !sent && held < 120000; ++held) usleep(1000);
      }
      close(in);
      close(out);
    });
  }
  for (std::thread& t : readers) t.join();
  *signalled = sent;
}

// The advised commands ("  dmhost copy ..." lines), split at blanks (the
// test's paths need no quoting).
std::vector<std::vector<std::string>> AdvisedCopies(const std::string& err) {
  std::vector<std::vector<std::string>> commands;
  for (const std::string& line : LinesWith(err, "  dmhost copy ")) {
    std::istringstream words(line);
    std::vector<std::string> args;
    std::string w;
    words >> w;  // dmhost
    while (words >> w) args.push_back(w);
    commands.push_back(args);
  }
  return commands;
}

TEST_F(StreamSetTest, StoppedSetFinishesFromItsAdvice) {
  DiskLayout big;
  big.extentSize = 4096;
  big.extents = 2048;  // 8 MiB of data per disk: far more than a pipe holds
  for (uint64_t n = 1; n <= big.extents; ++n) big.data.push_back(n);
  TestVM a = MakeVM(Snapshot(), "vmA", kGuidA, {{DiskKind::kRaw, big}, {DiskKind::kRaw, big}});
  TestVM b = MakeVM(Snapshot(), "vmB", kGuidB, {{DiskKind::kRaw, Layout(3)}});

  // The set's two streams go into pipes the test reads.
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("pipe.2").c_str(), 0600), 0);
  RunningDmhost copy({"copy", "--snapshot", Snapshot(), "--out", Path("pipe"), "--streams", "2", "--log-dir",
                      Path("logs1"), "--state-dir", StateDir(), "--extent-size", "4096", "--progress", "never"});
  bool signalled = false;
  ReadPipes({{Path("pipe"), Path("stopped.stream")}, {Path("pipe.2"), Path("stopped.stream.2")}}, copy.pid(), 1 << 20,
            SIGINT, &signalled);
  RunResult stopped = copy.Wait();
  ASSERT_TRUE(signalled);
  ASSERT_EQ(stopped.exitCode, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("stopped by SIGINT"), std::string::npos) << stopped.err;

  // Both disks of A were cut: one command finishes both, and B, which no
  // stream reached, is copied in another.
  std::vector<std::vector<std::string>> advised = AdvisedCopies(stopped.err);
  ASSERT_EQ(advised.size(), 2u) << stopped.err;
  EXPECT_EQ(std::count(advised[0].begin(), advised[0].end(), "--start-extent"), 2) << stopped.err;
  EXPECT_EQ(LinesWith(stopped.err, "was cut after extent").size(), 2u) << stopped.err;
  EXPECT_NE(stopped.err.find("--vm " + std::string(kGuidB)), std::string::npos) << stopped.err;
  EXPECT_EQ(Verify("stopped.stream").exitCode, 1) << "the set is closed as failed";

  ASSERT_EQ(Restore("stopped.stream", "restored", true).exitCode, 0);
  for (const std::vector<std::string>& command : advised) {
    RunResult part = Dmhost(command);
    ASSERT_EQ(part.exitCode, 0) << part.err;
    std::string out = *(std::find(command.begin(), command.end(), "--out") + 1);
    RunResult restore = Dmhost({"restore", out, "--to", Path("restored"), "--progress", "never"});
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
  }
  EXPECT_EQ(CompareVM(a, Path("restored"), tmp_.path()), "");
  EXPECT_EQ(CompareVM(b, Path("restored"), tmp_.path()), "");
}

// A stream of the set whose reader goes away takes no request after its
// failure: those still waiting go to the healthy stream, and the set is
// failed with the broken stream named.
TEST_F(StreamSetTest, ABrokenStreamLeavesTheWaitingRequestsToTheOthers) {
  DiskLayout big;
  big.extentSize = 4096;
  big.extents = 2048;  // far more than a pipe holds
  for (uint64_t n = 1; n <= big.extents; ++n) big.data.push_back(n);
  MakeVM(Snapshot(), "vmA", kGuidA, {{DiskKind::kRaw, big}, {DiskKind::kRaw, big}});
  MakeVM(Snapshot(), "vmB", kGuidB, {{DiskKind::kRaw, Layout(3)}});

  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("pipe.2").c_str(), 0600), 0);
  int healthy = open(Path("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int broken = open(Path("pipe.2").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(healthy, 0);
  ASSERT_GE(broken, 0);
  RunningDmhost copy({"copy", "--snapshot", Snapshot(), "--out", Path("pipe"), "--streams", "2", "--log-dir",
                      Path("logs"), "--state-dir", StateDir(), "--extent-size", "4096", "--progress", "never"});
  // Each stream holds a disk of A and waits for room in its full pipe; B waits in the queue.
  const int capacity = fcntl(healthy, F_GETPIPE_SZ);
  int queued[2] = {0, 0};
  for (int i = 0; i < 20000 && (queued[0] < capacity || queued[1] < capacity); ++i) {
    ASSERT_EQ(ioctl(healthy, FIONREAD, &queued[0]), 0);
    ASSERT_EQ(ioctl(broken, FIONREAD, &queued[1]), 0);
    usleep(500);
  }
  ASSERT_GE(queued[0], capacity) << "the first pipe never filled";
  ASSERT_GE(queued[1], capacity) << "the second pipe never filled";
  // What the broken stream sent before its reader went (it names the set).
  std::string cut(static_cast<size_t>(queued[1]), '\0');
  ASSERT_EQ(read(broken, &cut[0], cut.size()), static_cast<ssize_t>(cut.size()));
  close(broken);
  ASSERT_EQ(fcntl(healthy, F_SETFL, 0), 0);
  std::string held;
  char buffer[65536];
  for (ssize_t n; (n = read(healthy, buffer, sizeof(buffer))) != 0;) {
    if (n > 0) held.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(healthy);
  RunResult r = copy.Wait();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("writing the stream failed: " + Path("pipe.2") + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stream: " + Path("pipe.2") + " (cut: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the set " + Path("pipe") + " is not whole without it: run the whole copy again."),
            std::string::npos)
      << r.err;

  testsupport::WriteFile(Path("kept.stream"), held);
  testsupport::WriteFile(Path("kept.stream.2"), cut);
  RunResult list = List("kept.stream");
  const size_t second = list.out.find("stream 2 of 2: ");
  ASSERT_NE(second, std::string::npos) << list.out << list.err;
  EXPECT_LT(list.out.find(kGuidB), second) << "B is in the healthy stream:\n" << list.out;
}

// A copy over an existing set killed at each point of its work: the names
// hold the whole old set or the whole new one, never a mix; the next copy
// removes the temporaries the killed one left, saying so, and leaves
// alone a temporary of a process that still runs.
TEST_F(StreamSetTest, KilledCopyOverASetLeavesTheOldSetOrTheNew) {
  MakeVMs();
  ASSERT_EQ(Copy("set.stream", {"--streams", "3"}).exitCode, 0);
  const std::string members[] = {"set.stream", "set.stream.2", "set.stream.3"};
  std::vector<std::string> old;
  for (const std::string& m : members) old.push_back(testsupport::ReadFile(Path(m)));
  ChangeExtent(vmA_.disks[0], 2, Change::kNewData, 99);
  const std::string alive = Path(".set.stream.dmhost-tmp-" + std::to_string(getpid()) + "-0");
  testsupport::WriteFile(alive, "a run that still goes on");

  struct Case {
    const char* phase;
    bool newSet;  // the new set has its names
  };
  const Case cases[] = {{"set-open", false}, {"set-sealed", false}, {"set-published-1", true}};
  pid_t killed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    setenv("DMHOST_PAUSE_AT", c.phase, 1);
    RunningDmhost copy({"copy", "--snapshot", Snapshot(), "--out", Path("set.stream"), "--streams", "3", "--force",
                        "--state-dir", StateDir(), "--progress", "never"});
    unsetenv("DMHOST_PAUSE_AT");
    int status = 0;
    ASSERT_EQ(waitpid(copy.pid(), &status, WUNTRACED), copy.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << "the copy ended before " << c.phase;
    const std::string leftBefore = killed ? ".dmhost-tmp-" + std::to_string(killed) + "-" : "";
    killed = copy.pid();
    kill(copy.pid(), SIGKILL);
    RunResult r = copy.Wait();
    // The run killed before this one left temporaries: this one removed them.
    if (!leftBefore.empty()) {
      EXPECT_NE(r.err.find(leftBefore), std::string::npos) << r.err;
    }

    RunResult verify = Verify("set.stream");
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("3 of the set's 3 streams verified"), std::string::npos) << verify.out;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(testsupport::ReadFile(Path(members[k])) == old[k], !c.newSet) << members[k];
    }
  }
  RunResult last = Copy("set.stream", {"--streams", "3", "--force"});
  EXPECT_EQ(last.exitCode, 0) << last.err;
  EXPECT_TRUE(testsupport::Exists(alive)) << "the temporary of a live process is left to it";
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    const std::string name = e.path().filename().string();
    if (e.path().string() == alive) continue;
    EXPECT_EQ(name.find(".dmhost-tmp-"), std::string::npos) << name << " is left behind";
  }
}

}  // namespace
}  // namespace hosttest
