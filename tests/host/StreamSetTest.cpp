// Copies into a set of streams (copy --streams N): several readers at once,
// each disk in one stream of the set; the set restored, listed, verified,
// refused when a stream is missing or is another copy's, used as the base
// of --since, and stopped and finished from the advice it prints.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

}  // namespace
}  // namespace hosttest
