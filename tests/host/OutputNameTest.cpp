// What `--out` names: standard output in each of its spellings gets the
// stream and nothing else (the text goes to standard error, the logs to a
// folder not made from a device's name); a link is written through to a
// FIFO or a descriptor and never silently replaced; `list -` and
// `verify -` read standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d1";

class OutputNameTest : public HostFixture {
 protected:
  void SetUp() override {
    DiskLayout l;
    l.extentSize = 4096;
    l.extents = 16;
    l.data = {1, 2, 9, 16};
    MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
    // The default log folder of a stream without a file name lives beside
    // the default state folder: kept inside the test's folder.
    const char* old = std::getenv("XDG_STATE_HOME");
    oldStateHome_ = old ? old : "";
    hadStateHome_ = old != nullptr;
    setenv("XDG_STATE_HOME", Path("xdg").c_str(), 1);
  }
  void TearDown() override {
    if (hadStateHome_) {
      setenv("XDG_STATE_HOME", oldStateHome_.c_str(), 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
  }

  bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  std::string oldStateHome_;
  bool hadStateHome_ = false;
};

TEST_F(OutputNameTest, StandardOutputGetsTheStreamAndNothingElse) {
  ASSERT_EQ(symlink("/proc/self/fd/1", Path("mystdout").c_str()), 0);
  for (const std::string& out :
       {std::string("-"), std::string("/dev/stdout"), std::string("/proc/self/fd/1"), Path("mystdout")}) {
    SCOPED_TRACE(out);
    RunResult copy = Dmhost({"copy", "--snapshot", Snapshot(), "--out", out, "--state-dir", StateDir(), "--extent-size",
                             "4096", "--progress", "never"});
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
    EXPECT_NE(copy.err.find("copy: 1 VM, 1 disk"), std::string::npos)
        << "the summary is on standard error: " << copy.err;
    EXPECT_NE(copy.err.find("job events: "), std::string::npos) << copy.err;

    RunResult verify = Dmhost({"verify", "-"}, copy.out);
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_NE(verify.out.find("-: verified: 1 VMs, 1 disks"), std::string::npos) << verify.out;
    RunResult list = Dmhost({"list", "-"}, copy.out);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(LinesWith(list.out, "\\Extent").size(), 4u) << list.out;

    EXPECT_TRUE(IsLink(Path("mystdout"))) << "the link is left as it was";
    EXPECT_FALSE(testsupport::Exists(Path("mystdout.logs")));
    EXPECT_FALSE(testsupport::Exists("-.logs"));
    EXPECT_FALSE(testsupport::Exists("/dev/stdout.logs"));
    EXPECT_TRUE(testsupport::Exists(Path("xdg/dmhost/logs/logs")));
  }
}

TEST_F(OutputNameTest, ALinkIsWrittenThroughOrRefusedNeverReplacedUnasked) {
  testsupport::WriteFile(Path("precious"), "the user's file");
  ASSERT_EQ(symlink(Path("precious").c_str(), Path("to-file").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("fifo").c_str(), Path("to-fifo").c_str()), 0);

  // Through a link to a FIFO: the reader at the FIFO gets the stream.
  std::string piped;
  std::thread reader([&]() { piped = testsupport::ReadFile(Path("fifo")); });
  RunResult fifo = Copy("to-fifo");
  reader.join();
  EXPECT_EQ(fifo.exitCode, 0) << fifo.err;
  EXPECT_EQ(Dmhost({"verify", "-"}, piped).exitCode, 0);
  EXPECT_TRUE(IsLink(Path("to-fifo")));

  struct Case {
    const char* name;
    const char* link;
    const char* expected;
  };
  const Case refused[] = {
      {"a link to a regular file", "to-file", "to-file: is a symbolic link to "},
      {"a link to nothing", "dangling", "which does not exist"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RunResult r = Copy(c.link);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give --force to replace the link"), std::string::npos) << r.err;
    EXPECT_TRUE(IsLink(Path(c.link)));
    EXPECT_FALSE(testsupport::Exists(Path(std::string(c.link) + ".logs")));
  }
  EXPECT_EQ(testsupport::ReadFile(Path("precious")), "the user's file");

  // Asked to, the copy replaces the link itself; the file it named is kept.
  RunResult forced = Copy("to-file", {"--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_FALSE(IsLink(Path("to-file")));
  EXPECT_EQ(Verify("to-file").exitCode, 0);
  EXPECT_EQ(testsupport::ReadFile(Path("precious")), "the user's file");
}

}  // namespace
}  // namespace hosttest
