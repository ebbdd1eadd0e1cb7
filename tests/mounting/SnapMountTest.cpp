// The hardware snapshot mount through the real service: once for all archive
// files, the per-job folder, the mount path text and what it logs, the copy
// precedence, the block-level browse setting, the backup description
// download and the snap-engine classes.
#include <string>
#include <vector>

#include "MountingWorld.h"

namespace mounting {
namespace {

// Drives a TestReader against the service and checks what each call leaves behind. A test loads an
// XML configuration, builds the reader from it, opens archive files and then inspects the reader's
// members and both logs; the configuration has to be loaded before the reader is made. Most checks
// meet at m_vecSnapMountCtx, which gains an entry when a snapshot is mounted and loses it when the
// unmount succeeds. Log checks count matching lines, so a 1 also rules out a repeat and a 0 shows
// that a step was not reached.
std::string Standard(std::string const& more = "") { return std::string(kStandardApplication) + kStandardJob + more; }

// Announcing both ids up front lets the first open mount for the whole list; the second open then
// finds its entry already mounted and adds nothing.
TEST_F(MountingTest, TwoArchiveFilesAreMountedOnce) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  // A writable array instead of a string literal, because a literal cannot be passed as a plain
  // char pointer.
  char list[] = "3|17";
  ASSERT_EQ(0, reader->PreOpenArchiveFile(list));
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(17)));

  // The count is taken from the service's own log, so it shows how many mounts were requested,
  // whatever the reader believes. Two separate mounts would name [3] and [17] on their own lines.
  EXPECT_EQ(1, Lines(world.ServiceLog(), "MountSnap afiles [3 17] engine [0]"));
  std::string log = world.ReaderLog();
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::MountSnap:VMInfo::MountSnap( Afiles [3 17] Engine [0])."));
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::MountSnap: Mounted Snapshot from Job Id [5123]."));
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::MountSnap: Store Node sn1 client id = 12."));
  // Asserted, not just expected, because front() below is undefined on an empty vector.
  ASSERT_EQ(1u, reader->m_vecSnapMountCtx.size());
  // One service call covered both ids, so the entry for 17 must be marked as well, although the
  // mount happened while 3 was being opened.
  for (AFileID const& afile : reader->m_vecAFileIDs) EXPECT_TRUE(afile.mounted);
  EXPECT_EQ(5123, reader->m_nSnapJobId);

  MountCtx const& ctx = reader->m_vecSnapMountCtx.front();
  EXPECT_TRUE(ctx.isSnapMount);
  EXPECT_TRUE(ctx.mountOption2);
  EXPECT_FALSE(ctx.mountOption1);
  EXPECT_TRUE(ctx.useSnapMountPath);
  // The ids arrive as numbers in the order of the "3|17" list.
  EXPECT_EQ((std::vector<uint64_t>{3, 17}), ctx.archiveFileIds);
  // The same 12 that the log line above gives as the client id of store node sn1.
  EXPECT_EQ(12u, ctx.clientId);
  EXPECT_EQ(12u, ctx.proxyClientId);
  EXPECT_EQ(1u, ctx.realmId);
  EXPECT_EQ(kJobId, ctx.jobId);
  EXPECT_EQ(1u, ctx.copyId);
  EXPECT_EQ(2u, ctx.copyPrecedence);
  EXPECT_EQ(world.jobResults(), ctx.jobResultsFolder);
  EXPECT_EQ("esx-a.example", ctx.hostCredentials.sHostName);
  EXPECT_EQ("esx-a.example", ctx.hostCredentials.sServerName);
  EXPECT_EQ("admin", ctx.hostCredentials.sUserName);
  // Compared with what Stored() returns for the secret, so the context is expected to carry the
  // password in that form and not as kTaskSecret itself.
  EXPECT_EQ(world.Stored(kTaskSecret), ctx.hostCredentials.sPassword);
  EXPECT_EQ(2u, ctx.volSnaps.size());
  EXPECT_EQ(world.jobResults(), reader->m_sSnapJobResultsDir);
}

TEST_F(MountingTest, MountPathTextAndItsLogLine) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  std::string stored = world.Stored(kTaskSecret);
  // The key order and the commas are part of the contract here: the whole text is compared, not
  // single fields.
  EXPECT_EQ("{vcname:vc1.example,esxname:esx-a.example,username:admin,password:" + stored + "}",
            reader->m_vecSnapMountCtx.front().snapMountPath);
  // The last bracket holds the length of the password as it stands in the path text, so it is
  // derived from stored.size() and keeps matching if the stored form changes length.
  EXPECT_EQ(1, Lines(world.ReaderLog(),
                     "DataReaderVSBase::PrintSnapMountPath: MountPath VC:[vc1.example] "
                     "ESX:[esx-a.example] User:[admin][" +
                         std::to_string(stored.size()) + "]"));
  // Counterpart of the next test: without sProxyESX in the configuration the proxy line must not
  // appear.
  EXPECT_EQ(0, Lines(world.ReaderLog(), "Proxy ESX"));
}

TEST_F(MountingTest, ProxyESXSettingReplacesTheESXHost) {
  // Appended to the otherwise unchanged standard configuration, so a changed ESX name can only
  // come from this value.
  world.Load(Standard("<section name=\"VirtualServer\"><value name=\"sProxyESX\">esx-b</value></section>"));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  // The reader's own member is replaced too, not just the text built from it.
  EXPECT_EQ("esx-b", reader->m_sESXName);
  std::string path = reader->m_vecSnapMountCtx.front().snapMountPath;
  // The commas on both sides pin the whole value; a path with esx-b.example would not match.
  EXPECT_NE(std::string::npos, path.find(",esxname:esx-b,")) << path;
  EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::getSnapMountPath: Proxy ESX:[esx-b] found in the registry"));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "ESX:[esx-b] User:[admin]"));
}

TEST_F(MountingTest, PrintSnapMountPathLogsOnlyThePasswordLength) {
  // An empty configuration is enough, since the path texts are handed straight to the method and
  // nothing is opened or mounted.
  world.Load("");
  std::unique_ptr<TestReader> reader = world.NewReader();
  // Each text is paired with the tail of its log line. In the first row the password Ab!12-xy has
  // 8 characters, so [8] is expected and the closing brace is not counted. Without a username the
  // brackets stay empty while the length is still found, and an empty text gives empty fields and
  // length 0.
  struct Case {
    std::string text, line;
  } cases[] = {
      {"{vcname:vc1,esxname:esx1,username:bob,password:Ab!12-xy}", "VC:[vc1] ESX:[esx1] User:[bob][8]"},
      {"{vcname:vc1,esxname:esx1,password:Ab!12-xy}", "VC:[vc1] ESX:[esx1] User:[][8]"},
      {"{vcname:vc2,username:bob}", "VC:[vc2] ESX:[] User:[bob}][0]"},
      {"", "VC:[] ESX:[] User:[][0]"},
  };
  // All rows share one reader and one growing log. Counting exactly one line per row works because
  // no two rows expect the same line.
  for (Case const& c : cases) {
    reader->PrintSnapMountPath(c.text);
    EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::PrintSnapMountPath: MountPath " + c.line)) << c.text;
  }
  // Placed after the loop so that it covers the lines of all rows together.
  EXPECT_EQ(std::string::npos, world.ReaderLog().find("Ab!12-xy"));
}

TEST_F(MountingTest, ClientIdLookupFailureFailsTheOpen) {
  // Only a client called "other" is listed, so the store node name sn1 has no id to resolve to.
  world.Load(Standard("<section name=\"Clients\"><client name=\"other\" id=\"1\"/></section>"));
  std::unique_ptr<TestReader> reader = world.NewReader();
  EXPECT_EQ(-1, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  std::string log = world.ReaderLog();
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::MountSnap: Failed to lookup Store Node sn1 client id.  Error=2"));
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::OpenArchiveFile: Failed to mount path to read data."));
  // The lookup comes before the mount request, so the service is not asked to mount anything. It
  // had already been created, though, and the failed open has to release it again, which the
  // Delete line and the null pointer show.
  EXPECT_EQ(0, Lines(world.ServiceLog(), "MountSnap afiles"));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "Delete"));
  EXPECT_EQ(nullptr, reader->m_pVMInfo);
  // The list and its count stay, so the host's Close calls still balance.
  ASSERT_EQ(1u, reader->m_vecAFileIDs.size());
  // A true flag here would make a later open of the same file skip the mount that did not happen.
  EXPECT_FALSE(reader->m_vecAFileIDs.front().mounted);
}

TEST_F(MountingTest, CopyPrecedenceFailureIsNotFatal) {
  // This ArchiveManager section lists the archive file but no copy element, so there is no
  // precedence to find for copy 1 of group 11.
  world.Load(Standard("<section name=\"ArchiveManager\"><archiveFile id=\"3\" backupJobId=\"5123\"/></section>"));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  // The context falls back to precedence 0 and the open still returns 0; the failure is visible
  // only in the log.
  EXPECT_EQ(0u, reader->m_vecSnapMountCtx.front().copyPrecedence);
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Converting Copy ID: [1], ArchGroup: [11]"));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Failed to convert to copy precedence. Return: [2]"));
}

TEST_F(MountingTest, CopyPrecedenceFound) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  reader->OpenArchiveFile(World::Init(), World::Open(3));  // sets m_OpenParams
  EXPECT_EQ(2u, reader->GetCopyPrecedence());
  // Two lines, because the open logs the precedence once while it mounts and the direct call logs
  // it again.
  EXPECT_EQ(2, Lines(world.ReaderLog(), "Copy Precedence: [2]"));
}

// Instance type 102 mounts into a per-job folder of the job results
// directory. It is derived once: mounting again after a full teardown names
// the same folder, and the destructor removes it.
TEST_F(MountingTest, PerJobFolderIsDerivedOnce) {
  world.Load(Standard());
  ReaderSetup setup;
  setup.instanceType = 102;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  // The job id becomes the folder name: job 77 gives the job results directory followed by "77/".
  DMInitParams init = World::Init(77);
  std::string perJob = world.jobResults() + "77/";

  ASSERT_EQ(0, reader->OpenArchiveFile(init, World::Open(3)));
  EXPECT_EQ(perJob, reader->m_sJobResultsDir);
  EXPECT_EQ(perJob, reader->m_sSnapJobResultsDir);
  EXPECT_EQ(perJob, reader->m_vecSnapMountCtx.back().jobResultsFolder);

  // Only one file was opened, so a single Close brings the count to zero and unmounts the
  // snapshot.
  ASSERT_EQ(0, reader->Close(0));  // full teardown; the service stays
  ASSERT_EQ(0, reader->OpenArchiveFile(init, World::Open(3)));
  // Appending the job id again on the second mount would give a path ending in "77/77/", and the
  // snapshot would land in a different folder from the first.
  EXPECT_EQ(perJob, reader->m_sJobResultsDir);
  EXPECT_EQ(perJob, reader->m_sSnapJobResultsDir);
  // One entry and not two: the context of the first mount left the list when it was unmounted.
  ASSERT_EQ(1u, reader->m_vecSnapMountCtx.size());
  EXPECT_EQ(perJob, reader->m_vecSnapMountCtx.back().jobResultsFolder);
  // Confirms that the second open really mounted again; otherwise the unchanged paths above would
  // prove nothing.
  EXPECT_EQ(2, Lines(world.ServiceLog(), "MountSnap afiles [3]"));

  // With a file left inside, a plain directory removal would fail, so the destructor has to delete
  // the contents as well.
  testsupport::WriteFile(perJob + "leftover.txt", "x");
  reader.reset();
  EXPECT_FALSE(testsupport::Exists(perJob));
  EXPECT_TRUE(testsupport::Exists(world.jobResults()));
  // The logged folder name has no trailing slash, unlike perJob.
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Cleaning up job results folder [" + world.jobResults() + "77]"));
}

TEST_F(MountingTest, OtherInstanceTypesMountInTheJobResultsDirectory) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();  // 101
  // Uses the same job id 77 as the test above, so that a per-job folder would show up as an extra
  // "77/" at the end of the path.
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(77), World::Open(3)));
  EXPECT_EQ(world.jobResults(), reader->m_sJobResultsDir);
}

// The block-level browse setting is read for file-level mounts (type 1) of
// instance types 100 and 101 only.
struct BrowseCase {
  const char* name;
  int mountType;
  int instanceType;
  // Kept apart from "0" because a missing value counts as on, while "0" turns the browse off.
  const char* setting;  // nullptr: not set
  // Tells whether the setting was consulted at all; blockLevelBrowse then holds its outcome and
  // stays false when it was not.
  bool hasBlockLevelBrowse;
  bool blockLevelBrowse;
};

// Found by GoogleTest through argument-dependent lookup, so failures show the row's name and not a
// dump of its bytes.
void PrintTo(BrowseCase const& c, std::ostream* os) { *os << c.name; }

class BlockLevelBrowseTest : public MountingTest, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(BlockLevelBrowseTest, FollowsTheSetting) {
  BrowseCase const& c = GetParam();
  std::string virtualServer;
  // For a null setting the whole section is left out, so the reader meets a missing value and not
  // an empty one.
  if (c.setting) {
    virtualServer = std::string("<section name=\"VirtualServer\"><value name=\"nEnableVMWareSnapBlocklevelBrowse\">") +
                    c.setting + "</value></section>";
  }
  world.Load(Standard(virtualServer));
  ReaderSetup setup;
  setup.mountType = c.mountType;
  setup.instanceType = c.instanceType;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  MountCtx const& ctx = reader->m_vecSnapMountCtx.front();
  EXPECT_EQ(c.hasBlockLevelBrowse, ctx.hasBlockLevelBrowse);
  EXPECT_EQ(c.blockLevelBrowse, ctx.blockLevelBrowse);
}

// "5" stands for a non-zero value that counts as on. The two NeverReads rows also set "5" and
// still expect both flags false; with "0" or no setting, a wrongly made read would be harder to
// tell from no read.
INSTANTIATE_TEST_SUITE_P(Table, BlockLevelBrowseTest,
                         ::testing::Values(BrowseCase{"Type100Off", 1, 100, "0", true, false},
                                           BrowseCase{"Type100On", 1, 100, "5", true, true},
                                           BrowseCase{"Type101Unset", 1, 101, nullptr, true, true},
                                           BrowseCase{"Type101Off", 1, 101, "0", true, false},
                                           BrowseCase{"MountType3NeverReads", 3, 100, "5", false, false},
                                           BrowseCase{"Type102NeverReads", 1, 102, "5", false, false}),
                         [](::testing::TestParamInfo<BrowseCase> const& info) { return info.param.name; });

// Calls the three classifiers directly, without a configuration or a reader. Engines 58 and 59 are
// in two classes at once, 66, 77 and 82 are VM-centric only, and 60 and 0 belong to none, so no
// classifier may simply be the negation of another.
TEST(SnapEngineClasses, AsTheTableSays) {
  struct Case {
    unsigned int engine;
    bool image, vvol, centric;
  } cases[] = {{58, true, true, false},  {59, true, true, false},   {66, false, false, true}, {77, false, false, true},
               {82, false, false, true}, {60, false, false, false}, {0, false, false, false}};
  for (Case const& c : cases) {
    EXPECT_EQ(c.image, DataReaderVSBase::isVMImageSnap(static_cast<int>(c.engine))) << c.engine;
    EXPECT_EQ(c.vvol, DataReaderVSBase::IsVVOLEngine(c.engine)) << c.engine;
    EXPECT_EQ(c.centric, DataReaderVSBase::IsVMCentricSnapEngine(c.engine)) << c.engine;
  }
}

// --- indexing version 2: the snapshot's backup description -----------------

const std::string kIndexedApplication = R"(
  <section name="Application">
    <instance id="3" type="101" hostName="vc-src.example">
      <credential server="vc1.example" user="admin" password="{enc:Pw!vc1-secret}"/>
    </instance>
    <application id="42" realmId="1" instanceId="3" clientId="30" backupSetId="9" guid="sc-guid-42"
                 indexingVersion="2"/>
  </section>)";

// Takes the place of Standard() where indexingVersion 2 is wanted: the application section is
// swapped, not added, and an index directory is configured. That directory is relative to the
// world's root, which is where the tests write their description files.
std::string Indexed(std::string const& more = "") {
  return kIndexedApplication + kStandardJob +
         "<section name=\"Index\"><value name=\"sIndexDir\">index</value></section>" + more;
}

TEST_F(MountingTest, IndexingV2DownloadsTheBackupDescription) {
  world.Load(Indexed());
  // Must exist before the open, because the download happens during the mount. Its name is derived
  // from the snapshot's job, 5123.
  testsupport::WriteFile(world.root() + "/index/backup_5123.xml", "<VMSnapBackup/>");
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  EXPECT_EQ(5123, reader->m_nBackupJobId);
  std::string local = world.jobResults() + "backup_5123.xml";
  EXPECT_EQ("<VMSnapBackup/>", testsupport::ReadFile(local));
  EXPECT_TRUE(reader->m_vecSnapMountCtx.front().indexingV2);
  // Guards front() on the next line. The download has to record its local copy here, since this
  // list is what the destructor works through.
  ASSERT_FALSE(reader->m_vecTempPaths.empty());
  EXPECT_EQ(local, reader->m_vecTempPaths.front());
  reader.reset();
  EXPECT_FALSE(testsupport::Exists(local));
}

TEST_F(MountingTest, IndexingV2VMCentricEngineNamesTheVMInstance) {
  world.Load(Indexed());
  // A VM-centric engine, such as 77 in the table above, adds the VM's GUID to the name. Only this
  // longer name is put in the index, so asking for plain backup_5123.xml would find nothing and
  // fail the open.
  std::string name = std::string("backup_5123_") + kVmGuid + ".xml";
  testsupport::WriteFile(world.root() + "/index/" + name, "<VMSnapBackup/>");
  ReaderSetup setup;
  setup.engine = 77;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  EXPECT_TRUE(testsupport::Exists(world.jobResults() + name));
}

struct DownloadFailure {
  // Becomes part of the generated test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // Empty means that no section is added and the client lookups succeed with the standard
  // configuration.
  std::string clients;  // the Clients section
  // Empty means that the failure has no line of its own to look for; only the general mount
  // failure is checked.
  std::string line;     // after "DataReaderVSBase::getSnapBackupXmlFromIndex: "
};

void PrintTo(DownloadFailure const& c, std::ostream* os) { *os << c.name; }

class SnapDescriptionFailureTest : public MountingTest, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(SnapDescriptionFailureTest, FailsTheOpen) {
  DownloadFailure const& c = GetParam();
  world.Load(Indexed(c.clients));
  ReaderSetup setup;
  // With engine 77 the file name needs the VM's GUID, which brings in the client and property
  // lookups that the rows break one at a time.
  setup.engine = 77;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  EXPECT_EQ(-1, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  std::string log = world.ReaderLog();
  if (!c.line.empty()) {
    EXPECT_EQ(1, Lines(log, "DataReaderVSBase::getSnapBackupXmlFromIndex: " + c.line)) << log;
  }
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::OpenArchiveFile: Failed to mount path to read data."));
  // The description is fetched before the mount request, so a failure here leaves nothing in the
  // service to unmount.
  EXPECT_EQ(0, Lines(world.ServiceLog(), "MountSnap afiles"));
  EXPECT_TRUE(reader->m_vecSnapMountCtx.empty());
}

// The rows get one step further each time: client 30 is absent, then present without properties,
// then present with properties that hold no GUID. In the messages 42 is the application id, not
// the client id. sn1 stays listed with id 12 throughout, so the store node lookup cannot be the
// cause of the failure.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapDescriptionFailureTest,
    ::testing::Values(
        DownloadFailure{"ClientMissing", "<section name=\"Clients\"><client name=\"sn1\" id=\"12\"/></section>",
                        "Failed to fetch client for vm [subclient id]: 42 "},
        DownloadFailure{"PropertiesMissing",
                        "<section name=\"Clients\"><client name=\"sn1\" id=\"12\"/><client name=\"vm\" id=\"30\"/>"
                        "</section>",
                        "Failed to fetch client properties for vm client [subclient id]: 42 "},
        DownloadFailure{"GuidMissing",
                        "<section name=\"Clients\"><client name=\"sn1\" id=\"12\"/><client name=\"vm\" id=\"30\">"
                        "<properties/></client></section>",
                        "Failed to get Virtual Machine GUID for vm [subclient id]: 42 "},
        // The description is not in the index: the download fails.
        DownloadFailure{"NotInIndex", "", ""}),
    [](::testing::TestParamInfo<DownloadFailure> const& info) { return info.param.name; });

// An unmounted snapshot leaves the list: later teardowns (another Close, the
// destructor's) do not ask the service to unmount it again.
TEST_F(MountingTest, ATeardownDoesNotUnmountTheSnapshotAgain) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  ASSERT_EQ(0, reader->Close(0));
  // Calling Close once more than there were opens must still return 0 and do nothing to the
  // snapshot.
  ASSERT_EQ(0, reader->Close(0));
  reader.reset();
  // The spelling "cliendId" is what the reader logs and has to be matched exactly.
  std::string line = "DataReaderVSBase::UnMountPath: UnMounting snapshot for archive file Id [3] cliendId [12].";
  EXPECT_EQ(1, Lines(world.ReaderLog(), line));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "UnMountSnap afile [3]"));
  EXPECT_EQ(0, Lines(world.ReaderLog(), "UnMount Snap Failed"));
}

TEST_F(MountingTest, FailedServiceUnmountIsOnlyLogged) {
  // Fault injection takes an operation and a code: here the service's UnMountSnap fails with 30
  // while the mount still works.
  world.Load(Standard("<section name=\"VMInfo\"><value name=\"sFailOperation\">UnMountSnap:30</value></section>"));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  EXPECT_EQ(0, reader->Close(1));
  // Counted while the reader is still alive, because its destructor tries the unmount again and
  // could log a second failure.
  EXPECT_EQ(1, Lines(world.ReaderLog(), "UnMount Snap Failed"));
  // Not unmounted: kept for the next teardown to try again.
  EXPECT_EQ(1u, reader->m_vecSnapMountCtx.size());
}

// Ids of 2^31 and above: the list and the open name the same archive file,
// so the second open finds it mounted and the service sees the real id.
TEST_F(MountingTest, ArchiveFileIdsAbove31BitsAreMountedOnce) {
  world.Load(Standard(R"(<section name="Snapshots">
      <snapshot archiveFileId="3000000000" jobId="5123" dir="snaps/s3"/>
      <snapshot archiveFileId="17" jobId="5123" dir="snaps/s17"/>
    </section>
    <section name="ArchiveManager"><copy archiveGroupId="11" copyId="1" precedence="2"/></section>)"));
  std::unique_ptr<TestReader> reader = world.NewReader();
  char list[] = "3000000000|17";
  ASSERT_EQ(0, reader->PreOpenArchiveFile(list));
  // 3000000000 does not fit in a signed 32-bit int and wraps to 3000000000 - 4294967296 =
  // -1294967296. The open therefore receives a negative number that must be matched to the entry
  // parsed from the text list.
  const int hostId = static_cast<int>(3000000000u);  // the host's int32
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(hostId)));
  // Opened a second time on purpose: if the negative id did not match the mounted entry, this call
  // would mount again and the count below would be 2.
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(hostId)));
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(17)));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "MountSnap afiles [3000000000 17]"));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Afiles [3000000000 17]"));
  ASSERT_EQ(1u, reader->m_vecSnapMountCtx.size());
  // Widening the negative int directly would sign-extend it to 18446744072414584320, so the
  // conversion has to pass through an unsigned 32-bit value.
  EXPECT_EQ((std::vector<uint64_t>{3000000000u, 17}), reader->m_vecSnapMountCtx.front().archiveFileIds);
}

// Two open/close cycles on one reader: the second cycle's VM mount takes its
// job, client and flags from the second snapshot mount, and no teardown
// unmounts the first cycle's snapshot again.
TEST_F(MountingTest, UnmountedSnapshotContextsLeaveTheList) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  ASSERT_EQ(0, reader->Close(0));
  EXPECT_TRUE(reader->m_vecSnapMountCtx.empty());

  char second[] = "17";
  ASSERT_EQ(0, reader->PreOpenArchiveFile(second));
  DMInitParams init = World::Init();
  // Differs from the first cycle's job, so the job id found in the VM context tells which snapshot
  // mount it was taken from.
  init.jobId = 4712;
  ASSERT_EQ(0, reader->OpenArchiveFile(init, World::Open(17)));
  ASSERT_EQ(1u, reader->m_vecSnapMountCtx.size());
  DataReaderVMCtx vm;
  // No job is passed in; the VM mount copies it from a snapshot context. A stale first entry would
  // supply the earlier job instead of 4712.
  ASSERT_EQ(0, reader->MountVM(kVmGuid, vm, {}));
  EXPECT_EQ(4712, vm.jobId);
  EXPECT_EQ(reader->m_vecSnapMountCtx.front().archiveFileIds, (std::vector<uint64_t>{17}));

  ASSERT_EQ(0, reader->Close(1));
  reader.reset();
  // Counted after the last Close and the destructor, so both teardowns are included: each snapshot
  // is unmounted once, in its own cycle.
  EXPECT_EQ(1, Lines(world.ServiceLog(), "UnMountSnap afile [3]"));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "UnMountSnap afile [17]"));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "UnMounting snapshot for archive file Id [3]"));
}

}  // namespace
}  // namespace mounting
