// `dmhost run`: a job file for the extent reader gives the stream `dmhost
// copy` writes for the same snapshot, and malformed settings or job files
// are refused with exit 2 and a message naming the file and line.
#include <unistd.h>

#include "HostFixture.h"

namespace hosttest {
namespace {

// Serves both as the request path of the job files and as the top folder in item names and
// restored image paths, so a test builds what it asks for and what it expects from this one value.
const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7b4";

// The first ```xml block of `doc` after the text `after`; "" when there is none.
std::string XmlBlockAfter(const std::string& doc, const std::string& after) {
  // The search for a block starts where the text was found, so the result is the next xml block
  // however far down it is. A heading missing from the document gives the same empty result as a
  // missing block, which callers turn into a failure by looking for text they know must be in it.
  size_t at = doc.find(after);
  size_t start = at == std::string::npos ? std::string::npos : doc.find("```xml\n", at);
  if (start == std::string::npos) return "";
  // 7 is the length of the opening fence with its newline, so neither fence is part of the result:
  // with start 100 and end 150 it is the 43 characters from 107. A block that is never closed runs
  // to the end of the document.
  size_t end = doc.find("```", start + 7);
  return doc.substr(start + 7, end == std::string::npos ? std::string::npos : end - start - 7);
}

// Holds the settings and job texts as a matching pair. Tests that need a deviation edit one of the
// two strings instead of writing a whole file, so a change to the wording here can break their
// searches.
class RunJobTest : public HostFixture {
 protected:
  // The ids have to agree with JobText: archiveFileId 1 is the archive file the job opens,
  // application 1 is its appId, and jobId 1 is its jobId. Within the settings, the application's
  // clientId 2 refers to the client sn1. The extent size of 65536 is also the one that tests pass
  // to Copy when they compare streams or restore one extent onto a full copy.
  std::string SettingsText() {
    return "<settings>\n"
           "  <section name=\"Platform\">\n"
           "    <value name=\"sPhysicalMachineName\">sn1</value>\n"
           "    <value name=\"sJobResultsDir\">jobresults</value>\n"
           "    <value name=\"sBaseDir\">.</value>\n"
           "    <value name=\"sRealmServerHostName\">localhost</value>\n"
           "  </section>\n"
           "  <section name=\"Logging\"><value name=\"sLogDir\">logs</value></section>\n"
           "  <section name=\"VirtualDisk\"><value name=\"nExtentSize\">65536</value></section>\n"
           "  <section name=\"ChangeTracking\"><value name=\"sStateDir\">state</value></section>\n"
           "  <section name=\"Snapshots\"><snapshot archiveFileId=\"1\" jobId=\"1\" dir=\"snapshot\"/></section>\n"
           "  <section name=\"Application\"><application id=\"1\" realmId=\"1\" clientId=\"2\"/></section>\n"
           "  <section name=\"Clients\"><client name=\"sn1\" id=\"2\"/></section>\n"
           "  <section name=\"Jobs\"><job id=\"1\"/></section>\n"
           "</settings>\n";
  }
  // The path is put into the attribute as it stands, without XML escaping, so it must hold no
  // quote, ampersand or angle bracket. Backslashes are fine: a path may be a GUID alone for the
  // whole VM, or go on to a disk and one of its extents.
  std::string JobText(const std::string& requestPath) {
    return "<job reader=\"extent\" jobId=\"1\">\n"
           "  <setters instanceType=\"100\" mountType=\"0\" blockLevel=\"false\" shortClientName=\"sn1\"/>\n"
           "  <init realmId=\"1\" appId=\"1\" storeNodeName=\"sn1\"/>\n"
           "  <archiveFile id=\"1\" archiveGroupId=\"1\" copyId=\"1\" realmId=\"1\">\n"
           "    <request path=\"" +
           requestPath +
           "\">\n"
           "      <options><SnapSrcPathOptions incrementalReplication=\"1\"/></options>\n"
           "    </request>\n"
           "  </archiveFile>\n"
           "</job>\n";
  }
};

// Equality is judged on the parsed listings, item by item, and not on the bytes of the two stream
// files. The restore at the end then compares the run's stream with the source VM itself, so an
// error that both commands share would still show.
TEST_F(RunJobTest, ExtentJobEqualsTheCopyOfTheSameSnapshot) {
  DiskLayout l;
  // Extents count from 1. The gaps between the listed extents matter as much as the data, since
  // the comparison below covers holes too, and the same layout is used for a raw and a flat VMDK
  // disk.
  l.data = {1, 4, 7};
  l.zeroed = {2};
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}, {DiskKind::kVmdkFlat, l}});
  // A run does not make the job results folder. Without it Initialize fails, as the first case of
  // SetupFailuresNameTheSettingOrFolder shows.
  testsupport::MakeDirs(Path("jobresults"));
  testsupport::WriteFile(Path("settings.xml"), SettingsText());
  testsupport::WriteFile(Path("job.xml"), JobText(kGuid));

  RunResult run = Dmhost({"run", "--settings", Path("settings.xml"), "--job", Path("job.xml"), "--out",
                          Path("run.stream"), "--progress", "never"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The settings say only "logs"; the output has to give the resolved path, which a user can open
  // from anywhere.
  EXPECT_NE(run.out.find("logs: " + Path("logs")), std::string::npos) << run.out;
  // Must be the nExtentSize of SettingsText. With another size the disks would be cut into
  // different extents, and the item lists could not match.
  RunResult copy = Copy("copy.stream", {"--extent-size", "65536"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;

  ASSERT_EQ(Verify("run.stream").exitCode, 0);
  std::vector<ListedItem> a = ParseList(List("run.stream").out);
  std::vector<ListedItem> b = ParseList(List("copy.stream").out);
  // An ASSERT, because the loop below indexes b with positions of a and would read past its end if
  // the copy had fewer items.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].size, b[i].size) << a[i].name;
    EXPECT_EQ(a[i].data, b[i].data) << a[i].name;
    EXPECT_EQ(a[i].holes, b[i].holes) << a[i].name;
    EXPECT_EQ(a[i].ending, b[i].ending) << a[i].name;
  }
  ASSERT_EQ(Restore("run.stream", "from-run").exitCode, 0);
  // CompareVM returns an empty string when the restored VM matches, so on a mismatch the failure
  // message shows the text it returned.
  EXPECT_EQ(CompareVM(vm, Path("from-run"), tmp_.path()), "");
}

// A request for one named extent (how a stopped copy restarts) gives a
// stream without the disk's container item: it verifies, and its restore
// writes the extent into the image an earlier restore made.
TEST_F(RunJobTest, OneExtentStreamVerifiesAndUpdatesTheEarlierImage) {
  DiskLayout l;
  l.data = {1, 2, 3};
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  const TestDisk& disk = vm.disks[0];
  ASSERT_EQ(Copy("full.stream", {"--extent-size", "65536"}).exitCode, 0);
  ASSERT_EQ(Restore("full.stream", "restored").exitCode, 0);
  // Changed only after the full copy was restored, so the image in "restored" is now out of date
  // in extent 2. The comparison after the second restore can pass only if that extent really was
  // written into it.
  ChangeExtent(disk, 2, Change::kNewData, 77);

  testsupport::MakeDirs(Path("jobresults"));
  testsupport::WriteFile(Path("settings.xml"), SettingsText());
  // GUID, disk and extent joined by backslashes ask for this one extent. The listed item has the
  // same name with a backslash in front.
  testsupport::WriteFile(Path("job.xml"), JobText(std::string(kGuid) + "\\" + disk.name + "\\Extent2"));
  RunResult run = Dmhost({"run", "--settings", Path("settings.xml"), "--job", Path("job.xml"), "--out",
                          Path("one.stream"), "--progress", "never"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<ListedItem> items = ParseList(List("one.stream").out);
  // Two items leave no room for a container item of the disk: the extent has to be the second and
  // last.
  ASSERT_EQ(items.size(), 2u) << List("one.stream").out;
  EXPECT_EQ(items[1].name, "\\" + std::string(kGuid) + "\\" + disk.name + "\\Extent2");
  RunResult verify = Verify("one.stream");
  EXPECT_EQ(verify.exitCode, 0) << verify.err;

  RunResult restore = Restore("one.stream", "restored");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  // The source now holds the new data, so this covers both the updated extent 2 and the others,
  // which must be as the full restore left them.
  EXPECT_EQ(CompareVM(vm, Path("restored"), tmp_.path()), "");

  // Without the image, or with one too short for the extent, it is refused.
  std::string image = "/" + std::string(kGuid) + "/" + disk.name + ".raw";
  ASSERT_EQ(Restore("full.stream", "short").exitCode, 0);
  // Cuts the image to exactly one extent. Extent 2 starts at (2 - 1) * 65536 = 65536, which is now
  // the end of the file, so the whole extent lies past it.
  ASSERT_EQ(truncate((Path("short") + image).c_str(), 65536), 0);
  struct Case {
    const char* to;
    const char* says;
  };
  // Nothing was ever restored into "missing", so the image is absent there; "short" has the image
  // cut above. Both messages must name the full path of the image.
  for (const Case& c : {Case{"missing", "does not exist"}, Case{"short", "past the end of"}}) {
    SCOPED_TRACE(c.to);
    RunResult r = Restore("one.stream", c.to);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(Path(c.to) + image), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Fixed on "missing" in both rounds, because the short image exists by design. The refusal
    // must not create an image that would hold nothing but one extent.
    EXPECT_FALSE(testsupport::Exists(Path("missing") + image));
  }
}

// Settings, folders and archive file are all in order, and only the GUID matches no VM, so the
// failure comes from the request and not from the setup. That is exit 1; exit 2 is kept for files
// that cannot be accepted.
TEST_F(RunJobTest, FailingRequestNamesTheCallAndTheLog) {
  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  testsupport::MakeDirs(Path("jobresults"));
  testsupport::WriteFile(Path("settings.xml"), SettingsText());
  testsupport::WriteFile(Path("job.xml"), JobText("00000000-0000-0000-0000-00000000dead"));
  RunResult run = Dmhost({"run", "--settings", Path("settings.xml"), "--job", Path("job.xml"), "--out",
                          Path("run.stream"), "--progress", "never"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("OnSnapSrcPath [00000000-0000-0000-0000-00000000dead] failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(Path("logs") + "/DM_VSEXT.log"), std::string::npos) << run.err;
  // The failed run still leaves a stream that can be read. It carries its own failure mark, so
  // Verify rejects it even for someone who never saw the exit code of the run.
  RunResult verify = Verify("run.stream");
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.err.find("closed as failed"), std::string::npos) << verify.err;
}

TEST_F(RunJobTest, ServiceFailureRaisesAJobEventTheOutputNames) {
  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  testsupport::MakeDirs(Path("jobresults"));
  std::string settings = SettingsText();
  // Inserting before the last closing tag keeps the new section inside the root element, after the
  // sections already there. The section makes the MountVM operation fail.
  settings.insert(settings.rfind("</settings>"),
                  "  <section name=\"VMInfo\"><value name=\"sFailOperation\">MountVM:23</value></section>\n");
  testsupport::WriteFile(Path("settings.xml"), settings);
  testsupport::WriteFile(Path("job.xml"), JobText(kGuid));
  RunResult run = Dmhost({"run", "--settings", Path("settings.xml"), "--job", Path("job.xml"), "--out",
                          Path("run.stream"), "--progress", "never"});
  EXPECT_EQ(run.exitCode, 1);
  // The 1 in the file name is the jobId of JobText. Another job id there would move the events to
  // another file.
  std::string events = Path("jobresults") + "/JobEvents_1.txt";
  EXPECT_NE(run.err.find("job events: " + events + "\n"), std::string::npos) << run.err;
  EXPECT_TRUE(testsupport::Exists(events));
  EXPECT_NE(run.err.rfind("job events: "), std::string::npos);
  // Taking the text from the last "job events: " to the end and comparing it whole shows that
  // nothing is printed after that line.
  EXPECT_EQ(run.err.substr(run.err.rfind("job events: ")), "job events: " + events + "\n") << "the last line";
}

// A job whose change id has no state is a full copy, and its stream says
// so: it restores into an empty folder.
TEST_F(RunJobTest, UnknownChangeIdMakesAStreamThatSaysFull) {
  DiskLayout l;
  l.data = {1, 3};
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  testsupport::MakeDirs(Path("jobresults"));
  testsupport::WriteFile(Path("settings.xml"), SettingsText());
  std::string job = JobText(kGuid);
  // Has to match the options element in JobText character for character. If it is not found, find
  // gives npos and replace throws std::out_of_range. The replacement opens the same element and
  // puts a diskInfo with a change id inside it.
  const std::string plain = "<SnapSrcPathOptions incrementalReplication=\"1\"/>";
  job.replace(job.find(plain), plain.size(),
              "<SnapSrcPathOptions incrementalReplication=\"1\"><diskInfo diskName=\"" + vm.disks[0].name +
                  "\" cbtId=\"cid-0123456789abcdef0123456789abcdef\"/></SnapSrcPathOptions>");
  testsupport::WriteFile(Path("job.xml"), job);
  RunResult run = Dmhost({"run", "--settings", Path("settings.xml"), "--job", Path("job.xml"), "--out",
                          Path("run.stream"), "--progress", "never"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  RunResult list = List("run.stream");
  EXPECT_NE(list.out.find(vm.disks[0].name + ": a full copy\n"), std::string::npos) << list.out;
  RunResult restore = Restore("run.stream", "restored");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(vm, Path("restored"), tmp_.path()), "");
}

// The job file example of docs/host.md runs with the settings shown with
// it, over the demo's datastore.
TEST_F(RunJobTest, DocumentedJobRunsWithItsSettings) {
  if (!HaveQemu()) GTEST_SKIP() << "the demo's sparse disk needs qemu-img";
  ASSERT_EQ(Dmhost({"demo", "--dir", Path("demo")}).exitCode, 0);
  // The document is read from the source tree when the test runs, so an edit to its examples is
  // tested without any change here.
  const std::string doc = testsupport::ReadFile(std::string(VS_SOURCE_DIR) + "/docs/host.md");
  auto block = [&doc](const std::string& after) { return XmlBlockAfter(doc, after); };
  std::string job = block("### The job file");
  std::string settings = block("The settings this job needs");
  // Guards the extraction: a renamed heading gives an empty text, and a block added in between
  // gives another one. Either stops the test here with the text shown, before a run fails for a
  // less obvious reason.
  ASSERT_NE(job.find("jobId=\"5123\""), std::string::npos) << job;
  ASSERT_NE(settings.find("<settings>"), std::string::npos) << settings;
  testsupport::WriteFile(Path("demo/job-5123.xml"), job);
  testsupport::WriteFile(Path("demo/sn1.xml"), settings);
  testsupport::MakeDirs(Path("demo/jobresults"));
  RunResult run = Dmhost({"run", "--settings", Path("demo/sn1.xml"), "--job", Path("demo/job-5123.xml"), "--out",
                          Path("demo/job-5123.stream"), "--progress", "never"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Verify("demo/job-5123.stream").exitCode, 0);
}

// The file-collection and file-level job examples of docs/host.md run as
// written, with the settings file the document gives for `run`, over the
// VM their source paths name.
TEST_F(RunJobTest, DocumentedCollectionAndFileLevelJobsRun) {
  const std::string doc = testsupport::ReadFile(std::string(VS_SOURCE_DIR) + "/docs/host.md");
  auto block = [&doc](const std::string& after) { return XmlBlockAfter(doc, after); };
  const std::string settings = block("### A settings file for `run`");
  ASSERT_NE(settings.find("<settings>"), std::string::npos) << settings;
  const std::string vm = Path("docs/snapshot/web01");
  testsupport::MakeDirs(vm + "/collection/sub");
  testsupport::MakeDirs(vm + "/volumes/System/Users/alice");
  // The restored folder takes its name from uuid.bios: 56 4d 7a 01 becomes 564d7a01, 2b 3c becomes
  // 2b3c, and so on to 564d7a01-2b3c-4d5e-8f60-718293a4b5c6 in the expected paths below. The
  // disk's fileName is a folder and not an image, which is what the file-collection job needs.
  testsupport::WriteFile(vm + "/web01.vmx",
                         "displayName = \"web01\"\nuuid.bios = \"56 4d 7a 01 2b 3c 4d 5e-8f 60 71 82 93 a4 b5 c6\"\n"
                         "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"collection\"\n");
  testsupport::WriteFile(vm + "/collection/sub/notes.txt", "kept\n");
  // The file-level job gives this back under System/Users/alice: the "volumes" folder is part of
  // the source only and does not appear in the restored path.
  testsupport::WriteFile(vm + "/volumes/System/Users/alice/todo.txt", "milk\n");
  testsupport::WriteFile(Path("docs/sn1.xml"), settings);
  testsupport::MakeDirs(Path("docs/jobresults"));
  struct Case {
    const char* heading;
    const char* stream;
    const char* restored;  // a file the restore must give back
  } cases[] = {
      {"A file-collection job:", "docs/fc.stream", "/564d7a01-2b3c-4d5e-8f60-718293a4b5c6/collection/sub/notes.txt"},
      {"A file-level job:", "docs/fl.stream", "/564d7a01-2b3c-4d5e-8f60-718293a4b5c6/System/Users/alice/todo.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    const std::string job = block(c.heading);
    ASSERT_NE(job.find("<job reader="), std::string::npos) << job;
    // Both rounds write the same job file over the last one, while the streams and restore folders
    // have names of their own, so one case cannot pass on files the other restored.
    testsupport::WriteFile(Path("docs/job.xml"), job);
    RunResult run = Dmhost({"run", "--settings", Path("docs/sn1.xml"), "--job", Path("docs/job.xml"), "--out",
                            Path(c.stream), "--progress", "never"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Verify(c.stream).exitCode, 0);
    const std::string to = Path(std::string(c.stream) + ".restored");
    RunResult restore = Dmhost({"restore", Path(c.stream), "--to", to, "--progress", "never"});
    ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
    EXPECT_TRUE(testsupport::Exists(to + c.restored)) << restore.out;
  }
}

// Initialize and OpenArchiveFile failures the settings explain name the
// setting or folder, not only a log file.
TEST_F(RunJobTest, SetupFailuresNameTheSettingOrFolder) {
  DiskLayout l;
  l.data = {1};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  testsupport::WriteFile(Path("settings.xml"), SettingsText());
  std::string otherArchive = JobText(kGuid);
  const std::string first = "<archiveFile id=\"1\"";
  // Asks for archive file 2, while the settings have a snapshot entry for 1 only. The job is
  // otherwise valid, so Initialize succeeds and the failure falls to OpenArchiveFile.
  otherArchive.replace(otherArchive.find(first), first.size(), "<archiveFile id=\"2\"");
  struct Case {
    const char* name;
    bool jobResults;
    std::string job;
    std::string says;
    std::string alsoSays;
    bool streamKept;  // a reader that never began leaves no stream
  } cases[] = {
      {"no job results folder", false, JobText(kGuid),
       "Initialize failed: the folder " + Path("jobresults") + " (\"sJobResultsDir\" of section \"Platform\"",
       "job events: none (their folder " + Path("jobresults") + " does not exist)", false},
      {"no snapshot entry", true, otherArchive,
       "OpenArchiveFile [archive file 2] failed: section \"Snapshots\" of " + Path("settings.xml") +
           " has no <snapshot archiveFileId=\"2\">",
       "(closed as failed)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder stays once it is made, so the case without it has to come first in the list.
    if (c.jobResults) testsupport::MakeDirs(Path("jobresults"));
    testsupport::WriteFile(Path("job.xml"), c.job);
    RunResult r = Dmhost({"run", "--settings", Path("settings.xml"), "--job", Path("job.xml"), "--out",
                          Path(std::string(c.name) + ".stream"), "--progress", "never"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.alsoSays), std::string::npos) << r.err;
    // Each case has its own stream name, so the file found here can come only from its own run.
    EXPECT_EQ(testsupport::Exists(Path(std::string(c.name) + ".stream")), c.streamKept);
  }
}

// This test makes neither a VM nor a job results folder. A file that got through the checks would
// fail later, in the setup, with exit 1, so exit 2 shows that the refusal came from reading the
// files.
TEST_F(RunJobTest, MalformedFilesExitTwoNamingTheFile) {
  testsupport::WriteFile(Path("settings.xml"), SettingsText());
  // Each case has one bad file. Empty settings mean that the good settings.xml is used and the job
  // is at fault; otherwise the job is the good one and the settings are at fault.
  struct Case {
    const char* name;
    std::string settings;
    std::string job;
    std::string says;
  };
  const std::string good = JobText(kGuid);
  const std::vector<Case> cases = {
      {"settings not XML", "<settings><section", good, Path("bad-settings.xml") + ":1:"},
      {"unknown section", "<settings>\n<section name=\"Platfrom\"/>\n</settings>", good,
       Path("bad-settings.xml") + ":2: unknown section \"Platfrom\""},
      {"unknown value",
       "<settings>\n<section name=\"VirtualDisk\">\n\n<value name=\"nExtentSise\">4096</value>"
       "</section></settings>",
       good, Path("bad-settings.xml") + ":4: unknown value \"nExtentSise\" in section \"VirtualDisk\""},
      {"number of the wrong kind",
       "<settings><section name=\"VirtualDisk\">\n<value name=\"nExtentSize\">1 MiB"
       "</value></section></settings>",
       good, Path("bad-settings.xml") + ":2: value \"nExtentSize\" of section \"VirtualDisk\" must be a number"},
      {"flag of the wrong kind",
       "<settings><section name=\"Pipeline\"><value name=\"bSyncWrites\">sometimes"
       "</value></section></settings>",
       good, "must be true, false or a number, not 'sometimes'"},
      {"job not XML", "", "<job reader=\"extent\">\n<archiveFile", Path("bad-job.xml") + ":2:"},
      {"unknown reader", "", "<job reader=\"tape\"><archiveFile id=\"1\"/></job>", "unknown reader 'tape'"},
      {"no reader", "", "<job><archiveFile id=\"1\"/></job>", "needs a 'reader' attribute"},
      {"no archive file", "", "<job reader=\"extent\"/>", "names no <archiveFile>"},
      {"bad number", "", "<job reader=\"extent\">\n\n<archiveFile id=\"seven\"/></job>",
       Path("bad-job.xml") + ":3: attribute 'id' of <archiveFile>"},
      {"number out of range", "", "<job reader=\"extent\"><archiveFile id=\"1\" copyId=\"99999999999\"/></job>",
       "attribute 'copyId'"},
      {"unknown element", "", "<job reader=\"extent\"><archiveFile id=\"1\"/><extra/></job>",
       "unknown element <extra>"},
      {"unknown attribute", "", "<job reader=\"extent\" colour=\"red\"><archiveFile id=\"1\"/></job>",
       "unknown attribute 'colour'"},
      {"request without path", "", "<job reader=\"extent\"><archiveFile id=\"1\"><request/></archiveFile></job>",
       "needs a 'path' attribute"},
      {"bad flag", "", "<job reader=\"extent\"><setters blockLevel=\"maybe\"/><archiveFile id=\"1\"/></job>",
       "must be true, false, 1 or 0"},
      {"token too long", "",
       "<job reader=\"extent\"><init jobToken=\"" + std::string(70, 't') + "\"/><archiveFile id=\"1\"/></job>",
       "longer than 63 characters"},
      {"wrong root", "", "<settings/>", "the root element must be <job>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string settings = Path("settings.xml");
    if (!c.settings.empty()) {
      // A separate name keeps settings.xml intact for the job cases that follow.
      settings = Path("bad-settings.xml");
      testsupport::WriteFile(settings, c.settings);
    }
    testsupport::WriteFile(Path("bad-job.xml"), c.job);
    RunResult r = Dmhost({"run", "--settings", settings, "--job", Path("bad-job.xml"), "--out", Path("o.stream")});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Most of the texts expected for job cases quote only the problem, so the file name is checked
    // here for all of them.
    if (c.settings.empty()) {
      EXPECT_NE(r.err.find(Path("bad-job.xml")), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace hosttest
