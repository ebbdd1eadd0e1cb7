// The command line: help with an example on every command, bad usage and
// bad input files giving exit 2 with a message that names the problem (and
// the file), and the password command.
#include "HostFixture.h"
#include "platform/security/Passwords.h"

namespace hosttest {
namespace {

// Tests below search the program's output for this exact text, so it keeps the lower-case, dashed
// spelling that the program prints.
const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7a3";

class CommandLineTest : public HostFixture {};

// Both texts are looked for in standard output only, so help that went to standard error would
// fail here. The checks in the loop are EXPECTs, so one command with bad help does not hide the
// others.
TEST_F(CommandLineTest, EveryCommandHasHelpWithAnExample) {
  for (const char* command : {"copy", "run", "list", "verify", "restore", "password", "demo", "vms"}) {
    SCOPED_TRACE(command);
    RunResult r = Dmhost({command, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(std::string("usage: dmhost ") + command), std::string::npos) << r.out;
    // The match runs across the line break: the example has to start right below "Example:",
    // indented by two spaces, and has to call the very command that was asked about.
    EXPECT_NE(r.out.find("Example:\n  dmhost " + std::string(command)), std::string::npos) << r.out;
  }
  RunResult overview = Dmhost({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  EXPECT_NE(overview.out.find("restore"), std::string::npos);
}

// Runs a table of refused command lines against one prepared folder. What a case does not test is
// mostly made valid, so that the message it gets comes from the one thing wrong with it.
TEST_F(CommandLineTest, BadUsageExitsTwo) {
  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  // Gives a folder that exists but holds no VM, which has to be told apart from Path("missing"), a
  // folder that is never made.
  testsupport::WriteFile(Path("empty/readme"), "no VM here");
  // Several cases need a finished stream in place: one copies over it without --force, another
  // names it as both --out and --since. Without it they would fail for another reason or not at
  // all, hence the ASSERT.
  ASSERT_EQ(Copy("base.stream").exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    // A part of the expected message, searched for in standard error. Where the message should
    // name a file or an option, that name is part of the text.
    std::string says;
  };
  const std::string snap = Snapshot();
  const std::string out = Path("x.stream");
  // The order does not matter as long as every case is refused. Most share the same --out path, so
  // a case that wrongly succeeded would leave x.stream and its log folder behind and disturb the
  // cases after it.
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
      {{"copy", "--snapshot", snap, "--out", out, "--streams", "0"}, "--streams takes auto or a count from 1 to 64"},
      {{"copy", "--snapshot", snap, "--out", out, "--streams", "65"}, "--streams takes auto or a count from 1 to 64"},
      {{"copy", "--snapshot", snap, "--out", out, "--volumes", "--streams", "2"}, "--volumes writes one stream"},
      {{"copy", "--snapshot", snap, "--out", out, "--start-extent", "d=0"}, "numbered from 1"},
      {{"copy", "--snapshot", snap, "--out", out, "--vm", "not-a-guid"}, "holds no VM named 'not-a-guid'"},
      {{"copy", "--snapshot", snap, "--out", out, "--start-extent", "nodisk.raw=3"},
       "--start-extent nodisk.raw=3: no VM copied has a disk of that name (their disks: "},
      {{"copy", "--snapshot", snap, "--out", out, "--vm", "00000000-0000-0000-0000-000000000001"},
       "holds no VM with GUID"},
      {{"copy", "--snapshot", Path("missing"), "--out", out}, Path("missing") + ": does not exist"},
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
      {{"password", "--settings", Path("s.xml"), "--key-file", Path("k")}, "not both: --settings uses the key file"},
      {{"run", "--settings", Path("nosettings.xml"), "--job", "j.xml", "--out", out},
       Path("nosettings.xml") + ": cannot open the settings file"},
      {{"copy", "--snapshot", snap, "--out", Path("base.stream")}, "base.stream: exists; give --force"},
      {{"password", "--key-file", Path("nokey")}, "no such key file"},
      {{"files", "--snapshot", snap, "--vm", "vm1", "--volume", "nosuch", "--out", out, "/etc"},
       "has no guest volumes"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined words serve only the failure trace. The program gets c.args itself, so an
    // argument is never split or quoted again.
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunResult r = Dmhost(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A command refused leaves no log folder behind.
    EXPECT_FALSE(testsupport::Exists(out + ".logs"));
  }
}

// The build's one version number reaches the command line and each job's log.
TEST_F(CommandLineTest, VersionIsPrintedAndLoggedByEveryJob) {
  RunResult v = Dmhost({"--version"});
  ASSERT_EQ(v.exitCode, 0) << v.err;
  // Used twice: with a line break added it must be the whole output of --version, and with the job
  // text added it must be found in the log. A change to the version line therefore has to be made
  // in both places in the program.
  const std::string expected = std::string("dmhost ") + VS_PROJECT_VERSION + " (stream format 1.1)";
  EXPECT_EQ(v.out, expected + "\n");

  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  ASSERT_EQ(Copy("v.stream").exitCode, 0);
  std::vector<std::string> lines =
      LinesWith(testsupport::ReadFile(Path("v.stream.logs/logs/DMHOST.log")), expected + ": job 1 starts");
  EXPECT_EQ(lines.size(), 1u);
}

// Runs the demo twice in one folder. The second run starts with the streams and restored images of
// the first still there, and has to succeed without any clearing up.
TEST_F(CommandLineTest, DemoVerifiesEveryDiskAndFile) {
  RunResult r = Dmhost({"demo", "--dir", Path("demo")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result: verified"), std::string::npos) << r.out;
  // The sentence is expected twice in each run, so a count of one means that one of the
  // comparisons was not made, even if the final result still says verified.
  EXPECT_EQ(LinesWith(r.out, "every disk and file matches the source").size(), 2u) << r.out;
  EXPECT_TRUE(testsupport::Exists(Path("demo/incremental.stream")));
  // The stream that the demo leaves behind must also pass the separate verify command, not just
  // the demo's own checks.
  EXPECT_EQ(Dmhost({"verify", Path("demo/incremental.stream")}).exitCode, 0);
  // Again in the same folder: its full stream replaces the images the first
  // run's incremental left, so everything matches again.
  RunResult again = Dmhost({"demo", "--dir", Path("demo")});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(LinesWith(again.out, "every disk and file matches the source").size(), 2u) << again.out;
}

// Checks the password command from both sides: the plain text appears in neither output, and the
// printed form decrypts to exactly what was entered. The three runs share one key file, which the
// first creates, so their order matters.
TEST_F(CommandLineTest, PasswordPrintsOnlyTheStoredForm) {
  const std::string key = Path("key");
  // The password goes in as the second argument of Dmhost, apart from the command's arguments, and
  // ends in a line break that must not become part of it.
  RunResult r = Dmhost({"password", "--key-file", key, "--create-key"}, "s3cret-Pa55\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the first line is the stored form. Without a line break find gives npos, and substr then
  // takes the whole output.
  std::string stored = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(stored.compare(0, 5, "enc1:"), 0) << stored;
  // Searching for the first six characters alone also catches a password that is printed in part.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  std::string plain, error;
  ASSERT_TRUE(platform::DecryptPasswordWithKeyFile(key, stored, &plain, &error)) << error;
  EXPECT_EQ(plain, "s3cret-Pa55");

  // Through a settings file that names the key.
  testsupport::WriteFile(Path("s.xml"),
                         "<settings><section name=\"Security\"><value name=\"sKeyFile\">key</value>"
                         "</section></settings>");
  // The settings name the key just as "key", which has to lead to the same file as Path("key"), or
  // the decryption below fails. The input ends in a carriage return and a line feed, and both must
  // be dropped: "other\r\n" is stored as "other".
  RunResult viaSettings = Dmhost({"password", "--settings", Path("s.xml")}, "other\r\n");
  ASSERT_EQ(viaSettings.exitCode, 0) << viaSettings.err;
  ASSERT_TRUE(
      platform::DecryptPasswordWithKeyFile(key, viaSettings.out.substr(0, viaSettings.out.find('\n')), &plain, &error));
  EXPECT_EQ(plain, "other");

  // A line holding nothing but its end counts as no password and is refused, rather than being
  // encrypted as an empty one.
  RunResult empty = Dmhost({"password", "--key-file", key}, "\n");
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_NE(empty.err.find("no password"), std::string::npos) << empty.err;
}

// A file that is no stream is said to be none, whatever its first bytes.
TEST_F(CommandLineTest, VerifyOfAFileThatIsNoStreamSaysSo) {
  // The contents are an empty file, plain text, and text that starts with VSRF. All three end in
  // exit code 1, unlike a stream file that does not exist, which is bad usage and gives 2.
  for (const char* content : {"", "hello world", "VSRF but not a record header at all, 40 bytes"}) {
    SCOPED_TRACE(content);
    testsupport::WriteFile(Path("not.stream"), content);
    RunResult r = Verify("not.stream");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not.stream: not verified: this is not a dmhost stream"), std::string::npos) << r.err;
  }
}

// vms lists what a copy finds: names, GUIDs, folders, disks and volumes.
TEST_F(CommandLineTest, VmsListsEachVMWithItsDisksAndVolumes) {
  DiskLayout l;
  // With 16 extents the image is 1 MiB, which makes an extent 64 KiB. The two data extents are
  // then the 128.0 KiB allocated that the raw disk's line must show, so a change here has to be
  // carried over to that text.
  l.extents = 16;
  l.data = {1, 2};
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}, {DiskKind::kVmdkFlat, l}});
  // A folder under the VM's volumes folder is enough to be listed as a volume, even an empty one.
  // It has to exist before the command runs.
  testsupport::MakeDirs(vm.folder + "/volumes/Data");
  RunResult r = Dmhost({"vms", "--snapshot", Snapshot()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("VM \"vm1\" " + std::string(kGuid) + " " + vm.folder + "\n"), std::string::npos) << r.out;
  std::vector<std::string> raw = LinesWith(r.out, "disk " + vm.disks[0].name);
  // Exactly one line may match, and the ASSERT stops the test before raw[0] is read from an empty
  // vector.
  ASSERT_EQ(raw.size(), 1u) << r.out;
  EXPECT_NE(raw[0].find(" raw "), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find("1.0 MiB, 128.0 KiB allocated"), std::string::npos) << raw[0];
  std::vector<std::string> flat = LinesWith(r.out, "disk " + vm.disks[1].name);
  ASSERT_EQ(flat.size(), 1u) << r.out;
  EXPECT_NE(flat[0].find("vmdk-flat"), std::string::npos) << flat[0];
  std::vector<std::string> volume = LinesWith(r.out, "volume Data");
  ASSERT_EQ(volume.size(), 1u) << r.out;
  // Only the line's length is checked after the name: 13 characters for "  volume Data", then 19
  // and 36 more, 68 in all. Any change to the line's columns or padding shows up here.
  EXPECT_EQ(volume[0].size(), std::string("  volume Data").size() + 19 + 36) << volume[0];
}

// --vm takes a display name or folder name as well as a GUID; a name two
// VMs share is refused with both listed.
TEST_F(CommandLineTest, VMsAreNamedByNameFolderOrGuid) {
  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  const char kOther[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d9";
  // MakeVM uses the one name for both the folder and the displayName in the .vmx file, so both are
  // "folder2" until the file is edited below.
  TestVM other = MakeVM(Snapshot(), "folder2", kOther, {{DiskKind::kRaw, l}});
  RunResult byFolder = Copy("f.stream", {"--vm", "folder2"});
  ASSERT_EQ(byFolder.exitCode, 0) << byFolder.err;
  // The stream's own listing shows which VM was copied: the second GUID has to be there and the
  // first must not.
  EXPECT_TRUE(LinesWith(List("f.stream").out, kGuid).empty());
  EXPECT_FALSE(LinesWith(List("f.stream").out, kOther).empty());

  std::string vmx = other.folder + "/folder2.vmx";
  std::string text = testsupport::ReadFile(vmx);
  // 23 is the length of the text replaced: 11 for displayName, 3 for the equals sign with its
  // spaces, 9 for the quoted name. If the .vmx were written differently, find would give npos and
  // replace would throw std::out_of_range.
  text.replace(text.find("displayName = \"folder2\""), 23, "displayName = \"vm1\"");
  testsupport::WriteFile(vmx, text);
  // Now "vm1" fits the first VM and also the display name of the second, whose folder is still
  // folder2. The copy has to refuse instead of picking one.
  RunResult ambiguous = Copy("a.stream", {"--vm", "vm1"});
  EXPECT_EQ(ambiguous.exitCode, 2) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find("names more than one VM"), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find(kGuid), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find(kOther), std::string::npos) << ambiguous.err;
}

}  // namespace
}  // namespace hosttest
