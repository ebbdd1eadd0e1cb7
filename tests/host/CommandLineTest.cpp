// The command line: help with an example on every command, bad usage and
// bad input files giving exit 2 with a message that names the problem (and
// the file), and the password command.
#include "HostFixture.h"
#include "platform/security/Passwords.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7a3";

class CommandLineTest : public HostFixture {};

TEST_F(CommandLineTest, EveryCommandHasHelpWithAnExample) {
  for (const char* command : {"copy", "run", "list", "verify", "restore", "password", "demo"}) {
    SCOPED_TRACE(command);
    RunResult r = Dmhost({command, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(std::string("usage: dmhost ") + command), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Example:\n  dmhost " + std::string(command)), std::string::npos) << r.out;
  }
  RunResult overview = Dmhost({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  EXPECT_NE(overview.out.find("restore"), std::string::npos);
}

TEST_F(CommandLineTest, BadUsageExitsTwo) {
  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  testsupport::WriteFile(Path("empty/readme"), "no VM here");
  ASSERT_EQ(Copy("base.stream").exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string snap = Snapshot();
  const std::string out = Path("x.stream");
  const std::vector<Case> cases = {
      {{}, "usage: dmhost COMMAND"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"copy", "--out", out}, "--snapshot DIR is required"},
      {{"copy", "--snapshot", snap}, "--out STREAM is required"},
      {{"copy", "--snapshot", snap, "--out", out, "--bogus"}, "unknown option '--bogus'"},
      {{"copy", "--snapshot", snap, "--out"}, "option '--out' needs a value"},
      {{"copy", "--snapshot", snap, "--out", out, "--extent-size", "1000"}, "--extent-size must be a multiple"},
      {{"copy", "--snapshot", snap, "--out", out, "--extent-size", "12k"}, "must be a decimal number"},
      {{"copy", "--snapshot", snap, "--out", out, "--start-extent", "disk"}, "--start-extent takes DISK=N"},
      {{"copy", "--snapshot", snap, "--out", out, "--start-extent", "d=0"}, "numbered from 1"},
      {{"copy", "--snapshot", snap, "--out", out, "--vm", "not-a-guid"}, "is not a VM GUID"},
      {{"copy", "--snapshot", snap, "--out", out, "--vm", "00000000-0000-0000-0000-000000000001"},
       "holds no VM with GUID"},
      {{"copy", "--snapshot", Path("missing"), "--out", out}, Path("missing") + ": not a folder"},
      {{"copy", "--snapshot", Path("empty"), "--out", out}, "holds no VM"},
      {{"copy", "--snapshot", snap, "--out", out, "--since", Path("none.stream")}, Path("none.stream")},
      {{"copy", "--snapshot", snap, "--out", Path("no/such/dir/x.stream")}, "cannot create the stream"},
      {{"copy", "--snapshot", snap, "--out", out, "--progress", "sometimes"}, "--progress must be"},
      {{"copy", "--snapshot", snap, "--out", Path("base.stream"), "--since", Path("base.stream")}, "would overwrite"},
      {{"list"}, "missing argument"},
      {{"list", "a", "b"}, "unexpected argument 'b'"},
      {{"verify", Path("none.stream")}, Path("none.stream")},
      {{"restore", Path("none.stream")}, "--to DIR is required"},
      {{"restore", Path("none.stream"), "--to", Path("r")}, Path("none.stream")},
      {{"run", "--job", "j.xml", "--out", out}, "--settings is required"},
      {{"password"}, "give either --settings or --key-file"},
      {{"password", "--key-file", Path("nokey")}, "no such key file"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunResult r = Dmhost(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// The build's one version number reaches the command line and each job's log.
TEST_F(CommandLineTest, VersionIsPrintedAndLoggedByEveryJob) {
  RunResult v = Dmhost({"--version"});
  ASSERT_EQ(v.exitCode, 0) << v.err;
  const std::string expected = std::string("dmhost ") + VS_PROJECT_VERSION + " (stream format 1.0)";
  EXPECT_EQ(v.out, expected + "\n");

  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  ASSERT_EQ(Copy("v.stream").exitCode, 0);
  std::vector<std::string> lines =
      LinesWith(testsupport::ReadFile(Path("v.stream.logs/logs/DMHOST.log")), expected + ": job 1 starts");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(CommandLineTest, DemoVerifiesEveryDiskAndFile) {
  RunResult r = Dmhost({"demo", "--dir", Path("demo")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result: verified"), std::string::npos) << r.out;
  EXPECT_EQ(LinesWith(r.out, "every disk and file matches the source").size(), 2u) << r.out;
  EXPECT_TRUE(testsupport::Exists(Path("demo/incremental.stream")));
  EXPECT_EQ(Dmhost({"verify", Path("demo/incremental.stream")}).exitCode, 0);
}

TEST_F(CommandLineTest, PasswordPrintsOnlyTheStoredForm) {
  const std::string key = Path("key");
  RunResult r = Dmhost({"password", "--key-file", key, "--create-key"}, "s3cret-Pa55\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string stored = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(stored.compare(0, 5, "enc1:"), 0) << stored;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  std::string plain, error;
  ASSERT_TRUE(platform::DecryptPasswordWithKeyFile(key, stored, &plain, &error)) << error;
  EXPECT_EQ(plain, "s3cret-Pa55");

  // Through a settings file that names the key.
  testsupport::WriteFile(Path("s.xml"),
                         "<settings><section name=\"Security\"><value name=\"sKeyFile\">key</value>"
                         "</section></settings>");
  RunResult viaSettings = Dmhost({"password", "--settings", Path("s.xml")}, "other\r\n");
  ASSERT_EQ(viaSettings.exitCode, 0) << viaSettings.err;
  ASSERT_TRUE(
      platform::DecryptPasswordWithKeyFile(key, viaSettings.out.substr(0, viaSettings.out.find('\n')), &plain, &error));
  EXPECT_EQ(plain, "other");

  RunResult empty = Dmhost({"password", "--key-file", key}, "\n");
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_NE(empty.err.find("no password"), std::string::npos) << empty.err;
}

}  // namespace
}  // namespace hosttest
