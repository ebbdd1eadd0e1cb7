// What a restore writes and what it refuses: links planted under the
// restore folder are never followed or replaced, nothing is written past an
// item's size, two items never land on one path, and a stop signal ends the
// restore between records with no partial new image under its own name.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "CraftedStream.h"
#include "HostFixture.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/vsArchive.h"

namespace hosttest {
namespace {

std::string DirNameOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class RestoreSafetyTest : public HostFixture {
 protected:
  // The size of the file at `path` as it stands (a link not followed); -1 when none.
  long long SizeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
  bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  // Writes the stream `name`: the VM header of "vm", then `items`.
  void WriteStream(const std::string& name, const std::function<void(CraftedStream&)>& items) {
    CraftedStream s(Path(name));
    s.File("\\vm", "");
    items(s);
    s.Close();
  }
  // No restore temporary file is left anywhere below `dir` (links planted
  // by the test aside).
  void ExpectNoTemporaryFiles(const std::string& dir) {
    for (const std::string& f : testsupport::ListFiles(dir)) {
      if (IsLink(f)) continue;
      EXPECT_EQ(f.find('\x01'), std::string::npos) << "left behind: " << f;
    }
  }
};

TEST_F(RestoreSafetyTest, LinksUnderTheRestoreFolderAreNeverFollowed) {
  WriteStream("s.stream", [](CraftedStream& s) {
    s.File("\\vm\\vm.vmx", "new config");
    s.File("\\vm\\sub/notes.txt", "new notes");
    s.Disk("\\vm\\d.img", 8192, 4096);
    s.File("\\vm\\d.img\\Extent1", std::string(4096, 'n'));
  });
  const std::string outside = Path("outside");
  struct Case {
    const char* name;
    const char* link;    // below the restore folder; "" for the folder itself
    std::string target;  // what it points to
    bool refused;        // a link in the way: exit 1, naming it
  };
  const std::vector<Case> cases = {
      {"configuration file", "vm/vm.vmx", outside + "/secret.txt", true},
      {"disk image", "vm/d.img.raw", outside + "/image", true},
      {"dangling disk image", "vm/d.img.raw", outside + "/created.img", true},
      {"VM folder", "vm", outside, true},
      {"subfolder", "vm/sub", outside, true},
      {"the restore folder", "", outside, true},
      // Temporary names are the restore's own: a link there is removed, not
      // written through or moved into place.
      {"old temporary name", "vm/vm.vmx.restore-tmp", outside + "/secret.txt", false},
      {"temporary name 1", "vm/\x01restore-tmp.1", outside + "/secret.txt", false},
      {"temporary name 2", "vm/\x01restore-tmp.2", outside + "/secret.txt", false},
      {"temporary name 3", "vm/\x01restore-tmp.3", outside + "/image", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(outside + "/secret.txt", "secret");
    testsupport::WriteFile(outside + "/image", std::string(8192, 'o'));
    std::string to = Path("to" + std::to_string(++n));
    std::string link = c.link[0] == '\0' ? to : to + "/" + c.link;
    testsupport::MakeDirs(DirNameOf(link));
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0) << link;

    RunResult r = Dmhost({"restore", Path("s.stream"), "--to", to, "--progress", "never"});
    EXPECT_EQ(testsupport::ReadFile(outside + "/secret.txt"), "secret");
    EXPECT_EQ(testsupport::ReadFile(outside + "/image"), std::string(8192, 'o'));
    EXPECT_FALSE(testsupport::Exists(outside + "/created.img"));
    EXPECT_FALSE(testsupport::Exists(outside + "/vm.vmx"));
    EXPECT_FALSE(testsupport::Exists(outside + "/notes.txt"));
    EXPECT_EQ(testsupport::ListFiles(outside).size(), 2u);
    if (c.refused) {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
      EXPECT_TRUE(IsLink(link)) << "the link stays as it was";
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_FALSE(IsLink(to + "/vm/vm.vmx"));
      EXPECT_EQ(testsupport::ReadFile(to + "/vm/vm.vmx"), "new config");
      EXPECT_EQ(SizeOf(to + "/vm/d.img.raw"), 8192);
    }
    ExpectNoTemporaryFiles(to);
  }
}

TEST_F(RestoreSafetyTest, ItemsThatBreakTheirSizeAreLeftOutEvenWithForce) {
  const uint64_t kHuge = 1ull << 62;
  const std::string config(129, 'c');
  struct Case {
    const char* name;
    const char* item;
    unsigned long long size;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases = {
      {"hole past a file's size", "\\vm\\vm.vmx", 129, {Data(config), Hole(kHuge)}},
      {"data past a file's size", "\\vm\\vm.vmx", 129, {Data(config), Data(std::string(1 << 20, 'x'))}},
      {"data past an extent's size", "\\vm\\d\\Extent1", 4096, {Data(std::string(4096, 'x')), Data("x")}},
      {"hole past an extent's size", "\\vm\\d\\Extent1", 4096, {Data(std::string(4096, 'x')), Hole(kHuge)}},
      {"extent past the disk's end", "\\vm\\d\\Extent3", 4096, {Data(std::string(4096, 'x'))}},
      {"extent larger than the extent size", "\\vm\\d\\Extent1", 8192, {Data(std::string(8192, 'x'))}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "broken" + std::to_string(++n) + ".stream";
    WriteStream(stream, [&](CraftedStream& s) {
      s.Disk("\\vm\\d", 8192, 4096);
      s.Item(c.item, c.size, c.pieces);
      s.File("\\vm\\after.txt", "after");
    });
    std::string to = Path("to" + std::to_string(n));
    RunResult r = Restore(stream, "to" + std::to_string(n), true);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("left out: item \"" + std::string(c.item) + "\""), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::ReadFile(to + "/vm/after.txt"), "after") << "the restore goes on";
    EXPECT_FALSE(testsupport::Exists(to + "/vm/vm.vmx"));
    EXPECT_EQ(SizeOf(to + "/vm/d.raw"), 8192);
    EXPECT_EQ(testsupport::ReadFile(to + "/vm/d.raw"), std::string(8192, '\0')) << "nothing of the extent";
    for (const std::string& f : testsupport::ListFiles(to)) EXPECT_LE(SizeOf(f), 8192) << f;
    ExpectNoTemporaryFiles(to);
  }
}

TEST_F(RestoreSafetyTest, ItemsThatWouldLandOnOnePathAreRefused) {
  const std::string disk(4096, 'd');
  struct Case {
    const char* name;
    std::function<void(CraftedStream&)> items;
    const char* first;   // the item restored
    const char* second;  // the item refused; "" when nothing collides
    const char* path;    // below the VM folder: what it holds afterwards
    std::string holds;
  };
  const std::vector<Case> cases = {
      {"disk, then a file of the disk's image name",
       [&](CraftedStream& s) {
         s.Disk("\\vm\\dk", 4096, 4096);
         s.File("\\vm\\dk\\Extent1", disk);
         s.File("\\vm\\dk.raw", "config");
       },
       "\\vm\\dk", "\\vm\\dk.raw", "dk.raw", disk},
      {"file, then a disk whose image has its name",
       [&](CraftedStream& s) {
         s.File("\\vm\\dk.raw", "config");
         s.Disk("\\vm\\dk", 4096, 4096);
         s.File("\\vm\\dk\\Extent1", disk);
       },
       "\\vm\\dk.raw", "\\vm\\dk", "dk.raw", "config"},
      {"file, then a file below it",
       [&](CraftedStream& s) {
         s.File("\\vm\\a", "A");
         s.File("\\vm\\a/b", "B");
       },
       "\\vm\\a", "\\vm\\a/b", "a", "A"},
      {"a file named like the old temporary name of another",
       [&](CraftedStream& s) {
         s.File("\\vm\\a.restore-tmp", "T");
         s.File("\\vm\\a", "A");
       },
       "", "", "a.restore-tmp", "T"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "names" + std::to_string(++n) + ".stream";
    WriteStream(stream, c.items);
    std::string to = Path("to" + std::to_string(n));
    RunResult r = Restore(stream, "to" + std::to_string(n), true);
    if (c.second[0] != '\0') {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find("items \"" + std::string(c.first) + "\" and \"" + c.second + "\" collide"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(testsupport::ReadFile(to + "/vm/a"), "A");
    }
    EXPECT_EQ(testsupport::ReadFile(to + "/vm/" + c.path), c.holds);
    ExpectNoTemporaryFiles(to);
  }
}

// A link whose target no file system takes (NUL bytes, as damaged ext
// volumes hold) is left out and named; the entries after it are restored
// and the exit is 1. Alike for the entries of the file backup engine and
// the nodes of a folder disk.
TEST_F(RestoreSafetyTest, ALinkThatCannotBeMadeIsLeftOutAndTheRestGoesOn) {
  const std::string nuls("\0\0\0", 3);
  {
    int fd = open(Path("entries.stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd);
    CPipelayer pipe(fd);
    vsArchive writer(nullptr, nullptr, nullptr, "");
    ASSERT_EQ(0, writer.init(&pipe, nullptr, ""));
    vsFileEntry e;
    e.mode = 0644;
    e.kind = vsFileEntry::kLink;
    e.name = "vm\\C/bad-link";
    e.linkTarget = nuls;
    ASSERT_EQ(0, writer.sendFileEntryHeader(e));
    ASSERT_EQ(0, writer.sendEOF(true, 0));
    e.name = "vm\\C/good-link";
    e.linkTarget = "after";
    ASSERT_EQ(0, writer.sendFileEntryHeader(e));
    ASSERT_EQ(0, writer.sendEOF(true, 0));
    e.kind = vsFileEntry::kFile;
    e.name = "vm\\C/after";
    e.linkTarget.clear();
    e.size = 5;
    ASSERT_EQ(0, writer.sendFileEntryHeader(e));
    ASSERT_EQ(0, writer.allocateAndSendDataBuffer("after", 5));
    ASSERT_EQ(0, writer.sendEOF(true, 0));
    writer.close(true);
    ASSERT_TRUE(pipe.Close(true));
    close(fd);
  }
  WriteStream("nodes.stream", [&](CraftedStream& s) {
    s.Node("\\vm\\fc", 0, "");
    s.Node("\\vm\\fc\\bad-link", 3, nuls);
    s.Node("\\vm\\fc\\good-link", 3, "after");
    s.Node("\\vm\\fc\\after", 1, "after");
  });
  struct Case {
    const char* stream;
    const char* folder;  // below the restore folder
  } cases[] = {{"entries.stream", "vm/C"}, {"nodes.stream", "vm/fc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const std::string to = Path(std::string("r-") + c.stream);
    RunResult r = Restore(c.stream, std::string("r-") + c.stream);
    EXPECT_EQ(1, r.exitCode) << r.err;
    const std::string bad = to + "/" + c.folder + "/bad-link";
    EXPECT_NE(std::string::npos, r.err.find("left out")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(bad)) << r.err;
    EXPECT_EQ(-1, SizeOf(bad));
    EXPECT_TRUE(IsLink(to + "/" + c.folder + "/good-link"));
    EXPECT_EQ("after", testsupport::ReadFile(to + "/" + c.folder + "/after"));
    ExpectNoTemporaryFiles(to);
  }
}

// A folder disk restored onto an earlier restore ends equal to the stream:
// what the stream does not hold goes, inside that disk's folder only, a link
// removed as a link (never followed out), with a count in the summary;
// --keep-extra keeps it all.
TEST_F(RestoreSafetyTest, AFolderDiskRestoredAgainEndsEqualToTheStream) {
  auto tree = [&](const std::string& name, bool withFile2) {
    WriteStream(name, [&](CraftedStream& s) {
      s.Node("\\vm\\fc", 0, "");
      s.Node("\\vm\\fc\\docs", 2, "");
      s.Node("\\vm\\fc\\docs/file1", 1, "one");
      if (withFile2) s.Node("\\vm\\fc\\docs/file2", 1, "two");
      s.Node("\\vm\\fc\\link", 3, "docs/file1");
    });
  };
  tree("full.stream", true);
  tree("later.stream", false);
  for (bool keepExtra : {false, true}) {
    SCOPED_TRACE(keepExtra ? "--keep-extra" : "default");
    const std::string dir = keepExtra ? "kept" : "pruned";
    const std::string to = Path(dir);
    ASSERT_EQ(0, Restore("full.stream", dir).exitCode);
    const std::string fc = to + "/vm/fc";
    testsupport::WriteFile(fc + "/docs/extra.txt", "extra");
    testsupport::WriteFile(fc + "/newdir/deeper/x", "x");
    testsupport::WriteFile(to + "/outside/keep.txt", "outside");
    ASSERT_EQ(0, symlink("../../outside", (fc + "/escape").c_str()));
    testsupport::WriteFile(to + "/vm/other.txt", "beside the folder disk");
    std::vector<std::string> args = {"restore", Path("later.stream"), "--to", to, "--progress", "never"};
    if (keepExtra) args.push_back("--keep-extra");
    RunResult r = Dmhost(args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("one", testsupport::ReadFile(fc + "/docs/file1"));
    EXPECT_TRUE(IsLink(fc + "/link"));
    EXPECT_EQ("outside", testsupport::ReadFile(to + "/outside/keep.txt"));
    EXPECT_EQ("beside the folder disk", testsupport::ReadFile(to + "/vm/other.txt"));
    const bool gone = !keepExtra;
    EXPECT_EQ(gone, !testsupport::Exists(fc + "/docs/file2"));
    EXPECT_EQ(gone, !testsupport::Exists(fc + "/docs/extra.txt"));
    EXPECT_EQ(gone, !testsupport::Exists(fc + "/newdir"));
    EXPECT_EQ(gone, SizeOf(fc + "/escape") < 0);
    // file2, extra.txt, newdir, newdir/deeper, newdir/deeper/x, escape.
    EXPECT_EQ(gone,
              r.out.find("restore: removed 6 entries of folder disks the stream does not hold") != std::string::npos)
        << r.out;
  }
}

TEST_F(RestoreSafetyTest, ASecondRestoreIntoTheSameFolderRefusesAtOnce) {
  WriteStream("s.stream", [](CraftedStream& s) { s.File("\\vm\\vm.vmx", "config"); });
  testsupport::MakeDirs(Path("to"));
  int held = open(Path("to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // as a running restore holds it
  RunResult r = Restore("s.stream", "to");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("another restore is writing into this folder"), std::string::npos) << r.err;
  EXPECT_FALSE(testsupport::Exists(Path("to/vm")));
  close(held);
  EXPECT_EQ(Restore("s.stream", "to").exitCode, 0);
}

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7a9";

// The restore reads its stream twice (verify, then restore). Through a FIFO
// the test decides how much of each pass has arrived when the signal comes,
// so the stop always falls in the middle, whatever the machine's speed.
class RestoreStopTest : public RestoreSafetyTest, public ::testing::WithParamInterface<int> {
 protected:
  // Writes the whole stream for the verify pass, or `cut` bytes of it in
  // the pass `signalPass` (0 or 1), then signals `pid`, then the rest.
  static void Feed(const std::string& fifo, const std::string& stream, int signalPass, size_t cut, pid_t pid,
                   int signo) {
    for (int pass = 0; pass < 2; ++pass) {
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      size_t first = pass == signalPass ? cut : stream.size();
      bool ok = WriteAll(fd, stream.data(), first);
      if (pass == signalPass) {
        kill(pid, signo);
        if (ok) WriteAll(fd, stream.data() + first, stream.size() - first);
      }
      close(fd);
      if (pass == signalPass) return;
      // The restore pass opens the FIFO anew; writing before the verify
      // pass has let go of it would hand that pass bytes after its end.
      for (int i = 0; i < 30000 && HasOpen(pid, fifo); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
};

TEST_P(RestoreStopTest, AStopEndsTheRestoreSayingWhatWasNotRestored) {
  signal(SIGPIPE, SIG_IGN);
  DiskLayout layout;
  layout.extentSize = 4096;
  layout.extents = 1024;
  for (uint64_t n = 1; n <= layout.extents; ++n) layout.data.push_back(n);
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, layout}});
  ASSERT_EQ(Copy("full.stream", {"--extent-size", "4096"}).exitCode, 0);
  const std::string stream = testsupport::ReadFile(Path("full.stream"));
  ASSERT_EQ(Restore("full.stream", "earlier").exitCode, 0);
  const std::string image = "/" + std::string(kGuid) + "/" + vm.disks[0].name + ".raw";
  const std::string earlierImage = testsupport::ReadFile(Path("earlier") + image);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const char* signame = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";

  struct Case {
    const char* name;
    const char* to;
    int pass;  // 0: while verifying, 1: while restoring
    const char* says;
  };
  const Case cases[] = {
      {"new images", "fresh", 1, "restore: removed: "},
      // A full stream replaces an image whole, under a temporary name: the
      // stop removes that, and the earlier image is kept as it was.
      {"onto an earlier restore", "earlier", 1, "restore: removed: "},
      {"while verifying", "early", 0, "while verifying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string to = Path(c.to);
    RunningDmhost restore({"restore", fifo, "--to", to, "--progress", "never"});
    Feed(fifo, stream, c.pass, stream.size() / 2, restore.pid(), GetParam());
    RunResult r = restore.Wait();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("stopped by ") + signame), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.pass == 0) {
      EXPECT_FALSE(testsupport::Exists(to)) << "nothing restored";
      continue;
    }
    EXPECT_NE(r.err.find("restore: not restored: "), std::string::npos) << r.err;
    // The configuration files come before the disk: they are restored.
    EXPECT_EQ(testsupport::ReadFile(to + "/" + kGuid + "/vm1.vmx"), testsupport::ReadFile(vm.folder + "/vm1.vmx"));
    if (std::string(c.to) == "fresh") {
      EXPECT_FALSE(testsupport::Exists(to + image)) << "no partial image under its name";
      EXPECT_NE(r.err.find("removed: " + to + image + " (a new image"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(to + image), std::string::npos) << r.err;
      EXPECT_EQ(testsupport::ReadFile(to + image), earlierImage);
    }
    ExpectNoTemporaryFiles(to);
  }
}

// A stop among a folder disk's nodes: the node being written is dropped
// (no temporary entry left), the nodes after it are not restored, and the
// restore says so.
TEST_P(RestoreStopTest, AStopAmongTheNodesOfAFolderDisk) {
  signal(SIGPIPE, SIG_IGN);
  WriteStream("nodes.stream", [](CraftedStream& s) {
    s.Node("\\vm\\coll", 0, "");
    s.Node("\\vm\\coll\\sub", 2, "");
    for (int i = 0; i < 400; ++i) s.Node("\\vm\\coll\\sub/f" + std::to_string(1000 + i), 1, std::string(8192, 'n'));
  });
  const std::string stream = testsupport::ReadFile(Path("nodes.stream"));
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string to = Path("nodes");
  RunningDmhost restore({"restore", fifo, "--to", to, "--progress", "never"});
  Feed(fifo, stream, 1, stream.size() / 2, restore.pid(), GetParam());
  RunResult r = restore.Wait();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("stopped by "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nodes of file collections"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("restore: not restored: "), std::string::npos) << r.err;
  EXPECT_TRUE(testsupport::Exists(to + "/vm/coll/sub/f1000"));
  EXPECT_FALSE(testsupport::Exists(to + "/vm/coll/sub/f1399"));
  ExpectNoTemporaryFiles(to);
}

// The entries of a file-level stream are restored by their own writer,
// which stops alike and removes the file it was writing.
TEST_P(RestoreStopTest, AStopEndsAFileLevelRestoreBetweenRecords) {
  signal(SIGPIPE, SIG_IGN);
  // A small file, then a big one the stop falls into, then one after it.
  const std::string big(8 << 20, 'b');
  {
    int fd = open(Path("s.stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd);
    CPipelayer pipe(fd);
    vsArchive writer(nullptr, nullptr, nullptr, "");
    ASSERT_EQ(0, writer.init(&pipe, nullptr, ""));
    vsFileEntry e;
    e.mode = 0644;
    for (const char* name : {"first", "big", "last"}) {
      e.name = std::string("vm\\C/") + name;
      e.size = e.name == "vm\\C/big" ? big.size() : 5;
      ASSERT_EQ(0, writer.sendFileEntryHeader(e));
      for (size_t at = 0; at < e.size; at += 65536) {
        size_t n = std::min<size_t>(65536, e.size - at);
        ASSERT_EQ(0, writer.allocateAndSendDataBuffer(big.data() + at, n));
      }
      ASSERT_EQ(0, writer.sendEOF(true, 0));
    }
    writer.close(true);
    ASSERT_TRUE(pipe.Close(true));
    close(fd);
  }
  const std::string stream = testsupport::ReadFile(Path("s.stream"));
  const std::string fifo = Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string to = Path("to");
  RunningDmhost restore({"restore", fifo, "--to", to, "--progress", "never"});
  Feed(fifo, stream, 1, stream.size() / 2, restore.pid(), GetParam());
  RunResult r = restore.Wait();
  const char* signame = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_EQ(1, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(std::string("stopped by ") + signame)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("restore: restored before the stop: 1 files, 0 folders, 0 links")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("restore: not restored: ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("restore: removed: " + to + "/vm/C/big: it was not complete")) << r.err;
  EXPECT_EQ(big.substr(0, 5), testsupport::ReadFile(to + "/vm/C/first"));
  EXPECT_FALSE(testsupport::Exists(to + "/vm/C/big"));
  EXPECT_FALSE(testsupport::Exists(to + "/vm/C/last"));
}

INSTANTIATE_TEST_SUITE_P(Signals, RestoreStopTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A restore inside a snapshot folder (or one of its VM folders) would add
// VM folders its next copy takes for VMs: refused unless --force. A restore
// folder's own VM folders are no snapshot's.
TEST_F(RestoreSafetyTest, ARestoreInsideASnapshotFolderIsRefused) {
  DiskLayout l;
  l.extentSize = 4096;
  l.extents = 4;
  l.data = {1};
  TestVM vm = MakeVM(Snapshot(), "vm1", "42a1b2c3-d4e5-4f60-8172-8394a5b6c7e1", {{DiskKind::kRaw, l}});
  ASSERT_EQ(Copy("full.stream").exitCode, 0);
  struct Case {
    const char* name;
    std::string to;
    bool force;
    int exitCode;
  };
  const Case cases[] = {
      {"the snapshot folder", Snapshot(), false, 2},
      {"a new folder inside a VM folder", vm.folder + "/sub/dir", false, 2},
      {"the snapshot folder, forced", Snapshot(), true, 0},
      {"beside the snapshot folder", Path("restored"), false, 0},
      {"onto that restore again", Path("restored"), false, 0},
      {"inside that restore", Path("restored/inner"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"restore", Path("full.stream"), "--to", c.to, "--progress", "never"};
    if (c.force) args.push_back("--force");
    RunResult r = Dmhost(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == 2) {
      EXPECT_NE(r.err.find("which holds VM folders (" + vm.folder + " has a .vmx)"), std::string::npos) << r.err;
      EXPECT_FALSE(testsupport::Exists(c.to + "/" + vm.guid));
    }
  }
}

}  // namespace
}  // namespace hosttest
