// A stream file is restored in one pass: its end record is checked first,
// then each record as it is written, and nothing takes a final name before
// the whole stream has checked out. Damage anywhere leaves the folder as it
// was, with no temporary file behind; a pipe and a restore onto an earlier
// restore (the changes since a base) are verified first and restored after.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "CraftedStream.h"
#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7b3";

uint64_t LE64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

struct Frame {
  size_t offset;
  size_t size;  // header and payload
  unsigned type;
};

// The records of a sound stream, in order.
std::vector<Frame> Frames(const std::string& stream) {
  std::vector<Frame> frames;
  for (size_t at = 0; at + 32 <= stream.size();) {
    size_t size = 32 + static_cast<size_t>(LE64(stream, at + 8));
    unsigned type = static_cast<unsigned char>(stream[at + 4]) | (static_cast<unsigned char>(stream[at + 5]) << 8);
    frames.push_back(Frame{at, size, type});
    at += size;
  }
  return frames;
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& f : testsupport::ListFiles(dir)) files[f] = testsupport::ReadFile(f);
  return files;
}

class OnePassRestoreTest : public HostFixture {
 protected:
  void SetUp() override {
    DiskLayout l;
    l.extents = 16;
    l.data = {1, 2, 3, 5, 8, 9, 12, 13};
    vm_ = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  }
  std::string Image(const std::string& dir) const { return Path(dir) + "/" + kGuid + "/" + vm_.disks[0].name + ".raw"; }
  RunResult FullCopy(const std::string& out) { return Copy(out, {"--extent-size", "65536"}); }
  RunResult CopySince(const std::string& out, const std::string& since) {
    return Copy(out, {"--extent-size", "65536", "--since", Path(since)});
  }
  void ExpectNoTemporaryFiles(const std::string& dir) {
    for (const std::string& f : testsupport::ListFiles(dir)) EXPECT_EQ(f.find('\x01'), std::string::npos) << f;
  }

  TestVM vm_;
};

// The three ways a stream file goes bad between its ends: a flipped byte
// in a middle record, a whole item cut out at record boundaries (only the
// end record's totals tell), and a cut. Into a new folder nothing is made;
// onto an earlier restore every file keeps its bytes.
TEST_F(OnePassRestoreTest, DamageInTheMiddleLeavesNothingUnderAFinalName) {
  ASSERT_EQ(FullCopy("old.stream").exitCode, 0);
  ASSERT_EQ(Restore("old.stream", "earlier").exitCode, 0);
  const std::map<std::string, std::string> earlier = Contents(Path("earlier"));
  ChangeExtent(vm_.disks[0], 5, Change::kNewData, 77);
  testsupport::WriteFile(vm_.folder + "/vm1.vmx", testsupport::ReadFile(vm_.folder + "/vm1.vmx") + "# changed\n");
  ASSERT_EQ(FullCopy("good.stream").exitCode, 0);
  const std::string good = testsupport::ReadFile(Path("good.stream"));

  // A middle extent item: its header, data and end-of-file records.
  std::vector<Frame> frames = Frames(good);
  size_t first = 0;
  size_t last = 0;
  for (size_t i = frames.size() / 2; i + 2 < frames.size() && last == 0; ++i) {
    if (frames[i].type != 0x0020 || frames[i + 1].type != 0x0022) continue;
    first = i;
    for (last = i + 1; frames[last].type != 0x0024; ++last) {
    }
  }
  ASSERT_GT(last, first);
  std::string flipped = good;
  flipped[frames[first + 1].offset + 32 + 100] ^= 0x10;
  size_t from = frames[first].offset;
  size_t to = frames[last].offset + frames[last].size;
  std::string itemCut = good.substr(0, from) + good.substr(to);
  std::string itemTwice = good.substr(0, to) + good.substr(from, to - from) + good.substr(to);

  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"a flipped byte", flipped, "checksum mismatch in data record"},
      {"an item cut out", itemCut, "(records are missing)"},
      {"an item twice", itemTwice, "(records are extra)"},
      {"a cut", good.substr(0, from), "the stream ends without an end record (cut stream)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(Path("bad.stream"), c.bytes);
    for (const char* dir : {"fresh", "new/parents/fresh", "earlier"}) {
      SCOPED_TRACE(dir);
      RunResult r = Restore("bad.stream", dir);
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.err.find("fails verification"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing restored"), std::string::npos) << r.err;
      if (std::string(dir) != "earlier") {
        EXPECT_FALSE(testsupport::Exists(Path(dir))) << "the folder is not left behind";
        EXPECT_FALSE(testsupport::Exists(Path("new"))) << "nor the parents made for it";
      } else {
        EXPECT_EQ(Contents(Path(dir)), earlier);
        ExpectNoTemporaryFiles(Path(dir));
      }
    }
  }
  // The sound stream restores equal onto the same folder.
  RunResult r = Restore("good.stream", "earlier");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CompareVM(vm_, Path("earlier"), tmp_.path()), "");
  ExpectNoTemporaryFiles(Path("earlier"));
}

// A folder disk's nodes wait under temporary names too: damage in a later
// node leaves none of the nodes, files or folders before it.
TEST_F(OnePassRestoreTest, DamageAfterSomeNodesLeavesNoneOfThem) {
  std::string bytes;
  {
    CraftedStream s(Path("nodes.stream"));
    s.File("\\vm", "");
    s.Node("\\vm\\coll", 0, "");
    s.Node("\\vm\\coll\\sub", 2, "");
    for (int i = 0; i < 20; ++i) s.Node("\\vm\\coll\\sub/f" + std::to_string(i), 1, std::string(4000, 'a' + i));
    s.Node("\\vm\\coll\\link", 3, "sub/f1");
    s.File("\\vm\\vm.vmx", "config");
    s.Close();
  }
  bytes = testsupport::ReadFile(Path("nodes.stream"));
  RunResult ok = Restore("nodes.stream", "good");
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(testsupport::ReadFile(Path("good/vm/coll/sub/f19")), std::string(4000, 'a' + 19));
  EXPECT_EQ(testsupport::ReadFile(Path("good/vm/vm.vmx")), "config");
  char target[64] = {};
  EXPECT_GT(readlink(Path("good/vm/coll/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "sub/f1");
  ExpectNoTemporaryFiles(Path("good"));

  bytes[bytes.find(std::string(4000, 'a' + 15)) + 7] ^= 0x01;
  testsupport::WriteFile(Path("bad.stream"), bytes);
  RunResult r = Restore("bad.stream", "bad");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("fails verification"), std::string::npos) << r.err;
  EXPECT_FALSE(testsupport::Exists(Path("bad"))) << "no node, no folder, no temporary file";
}

// A write that fails part way (here the file size limit, as a full disk
// would) ends the restore with the reason, and nothing stays: not the
// image, nor the configuration file staged before it.
TEST_F(OnePassRestoreTest, AFailedWriteLeavesNothing) {
  ASSERT_EQ(FullCopy("full.stream").exitCode, 0);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 32768;  // half an extent
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  RunResult r = Restore("full.stream", "restored");  // the child inherits both
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(vm_.disks[0].name + ".raw"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(strerror(EFBIG)), std::string::npos) << r.err;
  EXPECT_FALSE(testsupport::Exists(Path("restored"))) << "nothing left";
}

// A stream whose data fits but whose image cannot have its size (here the
// file size limit, as a 20 TiB disk on ext4) fails before anything takes
// its name: onto an earlier restore, the user's edited configuration file,
// the image and the record stay as they were, and no temporary is left.
TEST_F(OnePassRestoreTest, AnImageThatCannotHaveItsSizeMovesNothing) {
  ASSERT_EQ(FullCopy("full.stream").exitCode, 0);
  ASSERT_EQ(Restore("full.stream", "r").exitCode, 0);
  const std::string folder = Path("r") + "/" + kGuid;
  testsupport::WriteFile(folder + "/vm1.vmx", "edited by the user\n");
  const std::map<std::string, std::string> before = Contents(Path("r"));
  // The data ends at 832 KiB, the disk at 1 MiB.
  const uint64_t limit = 896 << 10;
  RunResult r = DmhostLimited({{RLIMIT_FSIZE, limit, limit}},
                              {"restore", Path("full.stream"), "--to", Path("r"), "--progress", "never"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(strerror(EFBIG)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.err;
  EXPECT_EQ(before, Contents(Path("r")));
  ExpectNoTemporaryFiles(Path("r"));
}

// Ctrl-C during the one pass: whatever was written under temporary names
// goes, and the folders it made with it. The signal comes once the restore
// has made the VM folder; the stream is large enough to be far from its end
// then (the restore goes on to its end only if the signal never came).
TEST_F(OnePassRestoreTest, AStopLeavesNothing) {
  DiskLayout big;
  big.extentSize = 4096;
  big.extents = 16384;  // 64 MiB of data in as many records
  for (uint64_t n = 1; n <= big.extents; ++n) big.data.push_back(n);
  MakeVM(Snapshot(), "vm2", "42a1b2c3-d4e5-4f60-8172-8394a5b6c7b4", {{DiskKind::kRaw, big}});
  ASSERT_EQ(Copy("big.stream", {"--extent-size", "4096"}).exitCode, 0);
  const std::string to = Path("to");
  testsupport::MakeDirs(to);
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, to.c_str(), IN_CREATE), 0);
  RunningDmhost restore({"restore", Path("big.stream"), "--to", to, "--progress", "never"});
  struct pollfd p = {watch, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "the restore made no folder";
  kill(restore.pid(), SIGINT);
  close(watch);
  RunResult r = restore.Wait();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("stopped by SIGINT while restoring: nothing was restored"), std::string::npos) << r.err;
  EXPECT_TRUE(testsupport::ListFiles(to).empty());
  EXPECT_EQ(rmdir(to.c_str()), 0) << "no folder left in it";
}

// Through a pipe the stream comes twice, to be verified and then restored;
// it restores equal.
TEST_F(OnePassRestoreTest, APipeIsVerifiedThenRestored) {
  ASSERT_EQ(FullCopy("full.stream").exitCode, 0);
  const std::string stream = testsupport::ReadFile(Path("full.stream"));
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunningDmhost restore({"restore", fifo, "--to", Path("restored"), "--progress", "never"});
  int passes = 0;
  for (; passes < 2; ++passes) {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    close(fd);
    // The restore pass opens the FIFO anew: wait until the first has let go.
    for (int i = 0; i < 30000 && HasOpen(restore.pid(), fifo); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  RunResult r = restore.Wait();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CompareVM(vm_, Path("restored"), tmp_.path()), "");
}

// `cat s | dmhost restore - --to d`: standard input is read once, in one
// pass with temporary names; a stream cut on its way leaves nothing under a
// final name; an incremental (it would change the earlier restore in place,
// which needs the check first) is refused with nothing written.
TEST_F(OnePassRestoreTest, StandardInputIsRestoredInOnePass) {
  // A refused restore stops reading: the rest of its input meets a closed pipe.
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(FullCopy("full.stream").exitCode, 0);
  const std::string stream = testsupport::ReadFile(Path("full.stream"));
  for (const char* name : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(name);
    const std::string to = std::string("from-") + (name[0] == '-' ? "dash" : "stdin");
    RunResult r = Dmhost({"restore", name, "--to", Path(to), "--progress", "never"}, stream);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CompareVM(vm_, Path(to), tmp_.path()), "");
    ExpectNoTemporaryFiles(Path(to));
  }
  RunResult cut =
      Dmhost({"restore", "-", "--to", Path("cut"), "--progress", "never"}, stream.substr(0, stream.size() / 2));
  EXPECT_EQ(cut.exitCode, 1) << cut.err;
  EXPECT_NE(cut.err.find("nothing restored"), std::string::npos) << cut.err;
  EXPECT_FALSE(testsupport::Exists(Path("cut")));

  ChangeExtent(vm_.disks[0], 3, Change::kNewData, 41);
  ASSERT_EQ(CopySince("incr.stream", "full.stream").exitCode, 0);
  const std::string before = testsupport::ReadFile(Image("from-dash"));
  RunResult incr = Dmhost({"restore", "-", "--to", Path("from-dash"), "--progress", "never"},
                          testsupport::ReadFile(Path("incr.stream")));
  EXPECT_EQ(incr.exitCode, 1) << incr.err;
  EXPECT_NE(incr.err.find("nothing was restored (save the stream to a file and restore that)"), std::string::npos)
      << incr.err;
  EXPECT_EQ(before, testsupport::ReadFile(Image("from-dash")));
  ExpectNoTemporaryFiles(Path("from-dash"));
}

// What a data mover does over time: a full copy, two incrementals each
// since the one before, a damaged incremental, and a new full copy, each
// restored onto the one before. The full copies take one pass (a new image
// renamed over the old), the incrementals change the image in place after
// the check; the damaged one is refused with the image as it was.
TEST_F(OnePassRestoreTest, FullThenIncrementalsThenFullOntoOneFolder) {
  ASSERT_EQ(FullCopy("s0.stream").exitCode, 0);
  RunResult r = Restore("s0.stream", "chain");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CompareVM(vm_, Path("chain"), tmp_.path()), "");
  const std::string state = Path("chain") + "/" + kGuid + "/.dmhost-restore-state";
  EXPECT_NE(testsupport::ReadFile(state).find("s0.stream"), std::string::npos);

  ChangeExtent(vm_.disks[0], 3, Change::kNewData, 31);
  ChangeExtent(vm_.disks[0], 9, Change::kDiscard, 0);
  ASSERT_EQ(CopySince("s1.stream", "s0.stream").exitCode, 0);
  ChangeExtent(vm_.disks[0], 14, Change::kNewData, 32);
  ASSERT_EQ(CopySince("s2.stream", "s1.stream").exitCode, 0);
  for (const char* stream : {"s1.stream", "s2.stream"}) {
    SCOPED_TRACE(stream);
    r = Restore(stream, "chain");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(testsupport::ReadFile(state).find(stream), std::string::npos);
    ExpectNoTemporaryFiles(Path("chain"));
  }
  EXPECT_EQ(CompareVM(vm_, Path("chain"), tmp_.path()), "");

  ChangeExtent(vm_.disks[0], 2, Change::kNewData, 33);
  ASSERT_EQ(CopySince("s3.stream", "s2.stream").exitCode, 0);
  std::string damaged = testsupport::ReadFile(Path("s3.stream"));
  damaged[damaged.size() / 2] ^= 0x04;
  testsupport::WriteFile(Path("s3.stream"), damaged);
  const std::string before = testsupport::ReadFile(Image("chain"));
  r = Restore("s3.stream", "chain");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("fails verification"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadFile(Image("chain")), before);

  ASSERT_EQ(FullCopy("s4.stream").exitCode, 0);
  r = Restore("s4.stream", "chain");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CompareVM(vm_, Path("chain"), tmp_.path()), "");
  EXPECT_NE(testsupport::ReadFile(state).find("s4.stream"), std::string::npos);
  ExpectNoTemporaryFiles(Path("chain"));
}

}  // namespace
}  // namespace hosttest
