// The per-VM mounts through the real service: the context handed to the
// service, repeated and case-different keys, file-level mounts, disk filters,
// the client information of the backup description (indexing version 2),
// refused keys, the temporary folders and unmounting them all.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "MountingWorld.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsXMLFile.h"

namespace mounting {
namespace {

// The usual path through these tests is to load a configuration text into `world`, build a
// TestReader from it, open archive file 3 and then call MountVM. Opening the archive fills
// m_vecSnapMountCtx, which MountVM depends on, so the order load, open, mount has to be kept.
// Results are checked in three places: the context handed back, the reader's own maps and path
// lists, and the number of matching entries in the reader and service logs. The service log tells
// whether a request reached the service or was settled in the reader before that. The lookup of
// client information, the disk filters and the removal of temporary folders are also called
// directly, without a mounted snapshot.
std::string Standard(std::string const& more = "") { return std::string(kStandardApplication) + kStandardJob + more; }

// Works on its own copy, so the caller's constant stays as it is. The cast to unsigned char is
// needed because std::toupper is undefined for negative char values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Opens archive file 3 (the snapshot gets mounted); tests stop at once when
// that fails, since everything after it needs the snapshot's context.
::testing::AssertionResult Opened(TestReader& reader) {
  // Both conditions count: a zero return code with an empty m_vecSnapMountCtx is also a failure,
  // since tests go on to call front() on that vector.
  if (reader.OpenArchiveFile(World::Init(), World::Open(3)) != 0 || reader.m_vecSnapMountCtx.empty()) {
    return ::testing::AssertionFailure() << "OpenArchiveFile did not mount the snapshot";
  }
  return ::testing::AssertionSuccess();
}

// The reference case for a whole-VM mount: default reader setup, no disk names. It checks the
// returned context field by field, then what the reader keeps under the key, then the log.
TEST_F(MountingTest, FullMountFillsTheContextAndIsRecorded) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  // Set after the archive is open and before the mount, so the value found later in
  // out.incrementalReplication must have been taken from the reader during MountVM.
  reader->m_bIncrementalReplication = true;
  DataReaderVMCtx out;
  ASSERT_EQ(0, reader->MountVM(kVmGuid, out, {}));

  EXPECT_EQ("vm-one", out.vmName);
  // The last path component is the VM's name, not the GUID it was requested by.
  EXPECT_EQ(world.root() + "/snaps/s3/vm-one", out.vmMountPath);
  EXPECT_EQ(kVmGuid, out.vmGuid);
  EXPECT_EQ(0, out.mountKind);
  EXPECT_TRUE(out.isVMMount);
  EXPECT_TRUE(out.mountOption2);
  EXPECT_FALSE(out.mountOption1);
  EXPECT_TRUE(out.useSnapMountPath);
  EXPECT_EQ(reader->m_vecSnapMountCtx.front().snapMountPath, out.snapMountPath);
  EXPECT_EQ(kJobId, out.jobId);
  EXPECT_EQ(5123, out.snapJobId);
  EXPECT_EQ(12u, out.clientId);
  EXPECT_EQ(12u, out.proxyClientId);
  EXPECT_EQ(42u, out.appId);
  EXPECT_EQ(1u, out.realmId);
  EXPECT_TRUE(out.incrementalReplication);
  EXPECT_FALSE(out.indexingV2);
  EXPECT_TRUE(out.remoteCacheDir.empty());
  EXPECT_EQ(reader->m_sSnapJobResultsDir, out.jobResultsFolder);
  EXPECT_EQ("esx-a.example", out.hostCredentials.sHostName);
  EXPECT_EQ("admin", out.hostCredentials.sUserName);
  // The context carries the password in its stored form; the comparison is with the stored text
  // and not with the plain secret.
  EXPECT_EQ(world.Stored(kTaskSecret), out.hostCredentials.sPassword);
  EXPECT_TRUE(out.diskFilters.empty());

  std::string mountPoint = world.jobResults() + "JobID_4711_Mount_" + kVmGuid;
  EXPECT_EQ(mountPoint, out.tempMountPoint);
  // The folder must be listed exactly once. A count of 0 would mean that it was not noted for
  // cleanup, a count above 1 that it was noted repeatedly.
  EXPECT_EQ(1, static_cast<int>(std::count(reader->m_vecTempPaths.begin(), reader->m_vecTempPaths.end(), mountPoint)));
  EXPECT_EQ(out.vmMountPath, reader->m_mapVMMountPaths[kVmGuid]);

  DataReaderVMCtx stored;
  // GetVMMountContext answers from what MountVM recorded, so it has to find the same VM without
  // another request to the service.
  ASSERT_TRUE(reader->GetVMMountContext(kVmGuid, stored));
  EXPECT_EQ("vm-one", stored.vmName);
  EXPECT_EQ(out.vmInfo.vDisks.size(), stored.vmInfo.vDisks.size());

  std::string log = world.ReaderLog();
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::MountVM: MountVM Start >>"));
  EXPECT_EQ(1, Lines(log, std::string("DataReaderVSBase::MountVM: Mounting VM [") + kVmGuid +
                              "] on [esx-a.example] for realm id:[1]"));
  EXPECT_EQ(1, Lines(log, std::string("DataReaderVSBase::MountVM: Mounted VM [") + kVmGuid + "] as [vm-one][" +
                              out.vmMountPath + "]"));
}

// The snapshot is open but no VM has been mounted, so the lookup returns false. The preset name
// shows that a failed lookup does not reset the caller's context.
TEST_F(MountingTest, GetVMMountContextLeavesOutAloneForUnknownVMs) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx out;
  out.vmName = "untouched";
  EXPECT_FALSE(reader->GetVMMountContext(kVmGuid, out));
  EXPECT_EQ("untouched", out.vmName);
}

TEST_F(MountingTest, SecondMountOfTheSameKeyIsAlreadyMounted) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx first, second;
  ASSERT_EQ(0, reader->MountVM(kVmGuid, first, {}));
  // The repeated request succeeds from the record of the first one. Its disk name has no effect:
  // the first mount had no filters, so the second context has none either, and the service log
  // still shows a single MountVM.
  ASSERT_EQ(0, reader->MountVM(kVmGuid, second, {"ignored.vmdk"}));
  EXPECT_EQ(1,
            Lines(world.ReaderLog(), std::string("DataReaderVSBase::MountVM: VM [") + kVmGuid + "] Already Mounted"));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "MountVM ["));
  EXPECT_EQ(first.vmName, second.vmName);
  EXPECT_EQ(first.svcMountId, second.svcMountId);
  EXPECT_TRUE(second.diskFilters.empty());
}

// The reader's map compares keys exactly while the service does not. One VM asked for in two
// spellings therefore gives two map entries and two service calls, and the "Already Mounted"
// shortcut is not taken.
TEST_F(MountingTest, KeysDifferingInCaseAreDifferentVMs) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx lower, upper;
  ASSERT_EQ(0, reader->MountVM(kVmGuid, lower, {}));
  ASSERT_EQ(0, reader->MountVM(Upper(kVmGuid), upper, {}));
  EXPECT_EQ(2u, reader->m_mapMountedVMs.size());
  EXPECT_EQ(2, Lines(world.ServiceLog(), "MountVM ["));
  EXPECT_EQ("vm-one", upper.vmName);  // the service matches ignoring case
  EXPECT_EQ(0, Lines(world.ReaderLog(), "Already Mounted"));
}

TEST_F(MountingTest, MountType3IsAFileLevelMount) {
  world.Load(Standard());
  ReaderSetup setup;
  // Mount type 3 in the setup turns into mountKind 1 in the context, where the default setup gives
  // 0.
  setup.mountType = 3;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx out;
  // The caller's context already holds an entry. It has to be gone after the mount, which shows
  // that the list is replaced and not appended to.
  out.fileMountInfo.push_back(VMInfoStructs::SMountInfoFile(VMInfoStructs::kByService));  // stale
  ASSERT_EQ(0, reader->MountVM(kVmGuid, out, {}));
  EXPECT_EQ(1, out.mountKind);
  EXPECT_TRUE(out.snapMountPath.empty());
  EXPECT_FALSE(out.useSnapMountPath);
  EXPECT_TRUE(out.fileMountInfo.empty());  // the VM declares no guest volumes
  EXPECT_EQ(1, Lines(world.ServiceLog(), std::string("GetFileMountInfo [") + kVmGuid + "]"));
  EXPECT_EQ(1u, reader->m_mapMountedVMs.count(kVmGuid));
  // A file-level mount leaves the snapshot path empty, and the log confirms that the path is not
  // even asked for.
  EXPECT_EQ(0, Lines(world.ReaderLog(), "getSnapMountPath"));
}

TEST_F(MountingTest, FailedFileLevelQueryLeavesTheVMUnrecorded) {
  // The configuration makes the service's GetFileMountInfo fail with code 29. MountVM does not
  // pass that number on; its callers see -1.
  world.Load(Standard("<section name=\"VMInfo\"><value name=\"sFailOperation\">GetFileMountInfo:29</value></section>"));
  ReaderSetup setup;
  // Mount type 1 takes the file-level route as well; otherwise the configured failure would not be
  // met.
  setup.mountType = 1;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx out;
  EXPECT_EQ(-1, reader->MountVM(kVmGuid, out, {}));
  // The VM is recorded only once the file query has succeeded. If it were recorded earlier, the
  // second request below would be answered as already mounted, and the service log would show one
  // MountVM instead of two.
  EXPECT_TRUE(reader->m_mapMountedVMs.empty());
  EXPECT_EQ(0, Lines(world.ReaderLog(), "Hard failure"));
  EXPECT_TRUE(world.Events().empty());
  // A later request mounts it again.
  EXPECT_EQ(-1, reader->MountVM(kVmGuid, out, {}));
  EXPECT_EQ(2, Lines(world.ServiceLog(), "MountVM ["));
}

TEST_F(MountingTest, DiskFiltersOfTheRequest) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx out;
  // The names are given in reverse alphabetical order on purpose: the filters must follow the
  // order of the request, so disk-b comes first.
  ASSERT_EQ(0, reader->MountVM(kVmGuid, out, {"disk-b.vmdk", "disk-a.vmdk"}));
  ASSERT_EQ(2u, out.diskFilters.size());
  EXPECT_EQ("disk-b.vmdk", out.diskFilters[0].diskName);
  EXPECT_EQ("disk-a.vmdk", out.diskFilters[1].diskName);
  for (SDiskFilter const& filter : out.diskFilters) {
    // Each filter made from a name has type 7 and is enabled, and its remaining text fields stay
    // empty.
    EXPECT_EQ(7, filter.filterType);
    EXPECT_TRUE(filter.enabled);
    EXPECT_TRUE(filter.sField03.empty() && filter.sField04.empty() && filter.sField05.empty());
  }
}

// Calls the filter step directly, with a list that already has an entry. An empty name list
// returns true and changes nothing; a non-empty one clears the list first, so after "d1" the size
// is 1 and not 2.
TEST_F(MountingTest, EmptyDiskNamesLeaveTheFiltersAndNamesReplaceThem) {
  world.Load("");
  std::unique_ptr<TestReader> reader = world.NewReader();
  std::vector<SDiskFilter> filters(1);
  filters[0].diskName = "kept";
  EXPECT_TRUE(reader->GetDiskFiltersForRestore(filters, {}));
  ASSERT_EQ(1u, filters.size());
  EXPECT_EQ("kept", filters[0].diskName);
  EXPECT_TRUE(reader->GetDiskFiltersForRestore(filters, {"d1"}));
  ASSERT_EQ(1u, filters.size());
  EXPECT_EQ("d1", filters[0].diskName);
  EXPECT_EQ(7, filters[0].filterType);
}

// OpenArchiveFile is left out here, so m_vecSnapMountCtx is empty and MountVM has to stop with -1
// and one log entry.
TEST_F(MountingTest, NoSnapshotMountedFails) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  DataReaderVMCtx out;
  EXPECT_EQ(-1, reader->MountVM(kVmGuid, out, {}));
  EXPECT_EQ(1, Lines(world.ReaderLog(),
                     "DataReaderVSBase::MountVM: SnapMountCtx is empty. Mounting of Hardware "
                     "snapshot may have failed."));
}

// Both flags are switched on in the snapshot context for every case, so a false result can only
// come from the choice by instance type. Types 100 and 101 pass on flag B alone, 102 passes on
// flag A alone, and 402 passes on neither.
TEST_F(MountingTest, SnapshotFlagsAreCopiedByInstanceType) {
  struct Case {
    int instanceType;
    bool flagA, flagB;
  } cases[] = {{101, false, true}, {100, false, true}, {102, true, false}, {402, false, false}};
  world.Load(Standard());
  for (Case const& c : cases) {
    ReaderSetup setup;
    setup.instanceType = c.instanceType;
    // A new reader for each case keeps the key unmounted. With a shared reader, the second case
    // would be answered from the first one's record.
    std::unique_ptr<TestReader> reader = world.NewReader(setup);
    ASSERT_TRUE(Opened(*reader));
    reader->m_vecSnapMountCtx.front().snapFlagA = true;
    reader->m_vecSnapMountCtx.front().snapFlagB = true;
    DataReaderVMCtx out;
    ASSERT_EQ(0, reader->MountVM(kVmGuid, out, {})) << c.instanceType;
    EXPECT_EQ(c.flagA, out.snapFlagA) << c.instanceType;
    EXPECT_EQ(c.flagB, out.snapFlagB) << c.instanceType;
  }
}

// A VM key becomes part of folder names the destructor removes with their
// content; keys that could name something outside the job results directory
// are refused before anything is named or recorded.
TEST_F(MountingTest, KeysThatCouldLeaveTheJobResultsDirectoryAreRefused) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  // Taken after the archive is open, so that the comparison below covers only what the refused
  // keys might add.
  size_t recorded = reader->m_vecTempPaths.size();
  // The keys "a/b" and "a\b" contain no dots and are still refused, so a separator of either kind
  // is enough. The bare ".." has no separator and is refused as a whole component.
  for (std::string key : {"..", "../x", "a/b", "/abs", "a\\..\\b", "x/..", "a\\b"}) {
    DataReaderVMCtx out;
    EXPECT_EQ(-1, reader->MountVM(key, out, {})) << key;
    EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::MountVM: VM key [" + key + "] refused")) << key;
  }
  EXPECT_EQ(recorded, reader->m_vecTempPaths.size());
  EXPECT_EQ(0, Lines(world.ServiceLog(), "MountVM ["));
  EXPECT_TRUE(reader->m_mapMountedVMs.empty());

  // Dots inside a single component are an ordinary name (this VM does not
  // exist, so the service says so).
  DataReaderVMCtx out;
  // The result is -1 here too, so the return code alone cannot tell a refused key from an unknown
  // VM. The two logs make the difference: no refusal in the reader's, one MountVM in the
  // service's.
  EXPECT_EQ(-1, reader->MountVM("a..b", out, {}));
  EXPECT_EQ(0, Lines(world.ReaderLog(), "VM key [a..b] refused"));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "MountVM [a..b]"));
}

TEST_F(MountingTest, UnMountAllMountedVMsInKeyOrder) {
  world.Load(Standard());
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  // With nothing mounted the call succeeds and does not write its opening log line.
  EXPECT_EQ(0, reader->UnMountAllMountedVMs());
  EXPECT_EQ(0, Lines(world.ReaderLog(), "Unmounting All VMs"));

  DataReaderVMCtx out;
  // The second VM is mounted first, so that unmounting in mount order would give a different
  // sequence from unmounting in key order.
  ASSERT_EQ(0, reader->MountVM(kVm2Guid, out, {}));
  ASSERT_EQ(0, reader->MountVM(kVmGuid, out, {}));
  EXPECT_EQ(0, reader->UnMountAllMountedVMs());
  EXPECT_TRUE(reader->m_mapMountedVMs.empty());
  EXPECT_EQ(2u, reader->m_mapVMMountPaths.size());  // kept for the job

  std::string log = world.ReaderLog();
  std::string::size_type all = log.find("DataReaderVSBase::UnMountAllMountedVMs: Unmounting All VMs");
  std::string::size_type first = log.find(std::string("Unmounting VM [") + kVmGuid + "]");
  std::string::size_type second = log.find(std::string("Unmounting VM [") + kVm2Guid + "]");
  std::string::size_type done = log.find("DataReaderVSBase::UnMountAllMountedVMs: All VMs unmounted");
  ASSERT_NE(std::string::npos, all);
  // This check is needed because npos is the largest value: with the closing line absent, the last
  // comparison below would pass. An absent first or second line needs no check of its own, as it
  // makes one of the comparisons fail.
  ASSERT_NE(std::string::npos, done);
  EXPECT_LT(all, first);
  EXPECT_LT(first, second);  // "...e7f8" sorts before "...e7f9"
  EXPECT_LT(second, done);
  EXPECT_EQ(2, Lines(world.ServiceLog(), "UnMountVM ["));
}

// The removal is not recursive and returns nothing, so failures show only in the log. The three
// calls cover an empty folder, one with a file in it and one that does not exist.
TEST_F(MountingTest, DeleteTempMountPointRemovesOnlyAnEmptyFolder) {
  world.Load("");
  std::unique_ptr<TestReader> reader = world.NewReader();
  std::string empty = world.root() + "/mp-empty";
  std::string full = world.root() + "/mp-full";
  testsupport::MakeDirs(empty);
  testsupport::WriteFile(full + "/file", "x");

  reader->DeleteTempMountPointDirectory(empty);
  reader->DeleteTempMountPointDirectory(full);
  reader->DeleteTempMountPointDirectory(world.root() + "/mp-missing");
  EXPECT_FALSE(testsupport::Exists(empty));
  EXPECT_TRUE(testsupport::Exists(full + "/file"));
  std::string log = world.ReaderLog();
  const std::string prefix = "DataReaderVSBase::DeleteTempMountPoint: While removing tmp mountpoint [";
  // A successful removal writes no entry with this prefix; the full and the missing folder write
  // one each, with the system's error text.
  EXPECT_EQ(0, Lines(log, prefix + empty + "]"));
  EXPECT_EQ(1, Lines(log, prefix + full + "], CZuDirectory::Remove failed, error=Directory not empty"));
  EXPECT_EQ(1, Lines(log, prefix + world.root() + "/mp-missing], CZuDirectory::Remove failed, error=No such file"));
}

// --- indexing version 2: client information and metadata download --------

const std::string kIndexedApplication = R"(
  <section name="Application">
    <instance id="3" type="101" hostName="vc-src.example">
      <credential server="vc1.example" user="admin" password="{enc:Pw!vc1-secret}"/>
    </instance>
    <application id="42" realmId="1" instanceId="3" clientId="30" backupSetId="9" guid="sc-guid-42"
                 indexingVersion="2"/>
  </section>
  <section name="Index"><value name="sIndexDir">index</value></section>)";

// Builds the file text for two backups with one datastore each. The split matters because the
// lookup lets a later match win, so entries in `second` override those in `first`. Either list may
// be empty.
std::string Description(std::vector<VirtualServer::VMInfo> const& first,
                        std::vector<VirtualServer::VMInfo> const& second) {
  VirtualServer::VMSnapBackup description;
  description.backups.resize(2);
  description.backups[0].datastores.resize(1);
  description.backups[0].datastores[0].vms = first;
  description.backups[1].datastores.resize(1);
  description.backups[1].datastores[0].vms = second;
  return description.Encode();
}

// The id, number and text should differ between the entries of one description, so that a test can
// tell which entry was picked.
VirtualServer::VMInfo Vm(std::string const& guid, uint32_t id, int64_t number, std::string const& text) {
  VirtualServer::VMInfo vm;
  vm.guid = guid;
  vm.clientInfoId = id;
  vm.clientInfoNumber = number;
  vm.clientInfoText = text;
  return vm;
}

// SetUpIndex has to run before the archive is opened, because the description is fetched at that
// point. It loads the configuration itself, so these tests have no world.Load call of their own.
class IndexedMountTest : public MountingTest {
 protected:
  // The description in the index (downloaded at the snapshot mount) and the
  // VM's metadata folder.
  void SetUpIndex(std::string const& descriptionName, std::string const& description) {
    world.Load(kIndexedApplication + kStandardJob);
    testsupport::WriteFile(world.root() + "/index/" + descriptionName, description);
    testsupport::WriteFile(world.root() + "/index/" + kVmGuid + "/vm-one.vmx.meta", "meta");
  }
};

TEST_F(IndexedMountTest, MountReadsClientInfoAndDownloadsMetadata) {
  // The same GUID appears in both backups, the second time in upper case. The later entry wins
  // despite its spelling, so 8, 800 and "later" are expected and not 7, 700 and "first".
  SetUpIndex("backup_5123.xml", Description({Vm(kVmGuid, 7, 700, "first")}, {Vm(Upper(kVmGuid), 8, 800, "later")}));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx out;
  ASSERT_EQ(0, reader->MountVM(kVmGuid, out, {}));
  EXPECT_TRUE(out.indexingV2);
  EXPECT_EQ(8u, out.vmClientInfoId);
  EXPECT_EQ(800, out.vmClientInfoNumber);
  EXPECT_EQ("later", out.vmClientInfoText);
  std::string cache = world.jobResults() + kVmGuid + "_SnapCache";
  EXPECT_EQ(cache, out.remoteCacheDir);
  EXPECT_EQ("meta", testsupport::ReadFile(cache + "/vm-one.vmx.meta"));
  EXPECT_EQ(0, out.vmInfo.nBackupJobIdLow);  // neither VVOL nor VM-centric
  // Destroying the reader triggers the cleanup. The cache path was copied into a local string
  // before, and the log is read afterwards to find the cleanup entry.
  reader.reset();
  EXPECT_FALSE(testsupport::Exists(cache));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Cleaning up temp folder [" + cache + "]"));
}

// With engine 77 the description is looked up under a name that also contains the VM's GUID. The
// backup job id 5123 then reaches nBackupJobIdLow, which stays 0 in the test above.
TEST_F(IndexedMountTest, VMCentricEngineCarriesTheBackupJobId) {
  std::string name = std::string("backup_5123_") + kVmGuid + ".xml";
  SetUpIndex(name, Description({Vm(kVmGuid, 7, 700, "only")}, {}));
  ReaderSetup setup;
  setup.engine = 77;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx out;
  ASSERT_EQ(0, reader->MountVM(kVmGuid, out, {}));
  EXPECT_EQ(5123, out.vmInfo.nBackupJobIdLow);
  EXPECT_EQ("only", out.vmClientInfoText);
}

TEST_F(IndexedMountTest, MissingDescriptionFailsTheMount) {
  SetUpIndex("backup_5123.xml", "<VMSnapBackup/>");
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  // The empty but valid description lets the archive open. Deleting the downloaded copy afterwards
  // places the failure in MountVM, which has to give up before it calls the service.
  std::remove((world.jobResults() + "backup_5123.xml").c_str());
  DataReaderVMCtx out;
  EXPECT_EQ(-1, reader->MountVM(kVmGuid, out, {}));
  std::string log = world.ReaderLog();
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::GetVMClientInfo:File[" + world.jobResults() +
                              "backup_5123.xml] does not exist."));
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::MountVM: Failed to get VM Client Info from backup file"));
  EXPECT_EQ(0, Lines(world.ServiceLog(), "MountVM ["));
}

TEST_F(IndexedMountTest, MissingMetadataFailsTheMount) {
  SetUpIndex("backup_5123.xml", Description({Vm(kVmGuid, 7, 700, "first")}, {}));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  DataReaderVMCtx out;
  // The description has no entry for this VM either, but that alone is not an error for the
  // lookup. The mount fails one step later, at the metadata download, and again before the service
  // is called.
  EXPECT_EQ(-1, reader->MountVM(kVm2Guid, out, {}));  // no metadata folder for the second VM
  EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::MountVM: Failed to download the file from location:[" +
                                            world.jobResults() + kVm2Guid + "_SnapCache]"));
  EXPECT_EQ(0, Lines(world.ServiceLog(), "MountVM ["));
}

TEST_F(IndexedMountTest, UncreatableRemoteCacheFailsTheDownload) {
  SetUpIndex("backup_5123.xml", Description({Vm(kVmGuid, 7, 700, "first")}, {}));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(Opened(*reader));
  testsupport::WriteFile(world.root() + "/plainfile", "x");
  // A regular file stands where a parent folder is needed, so no directory can be created below
  // it.
  reader->m_sJobResultsDir = world.root() + "/plainfile/";
  size_t recorded = reader->m_vecTempPaths.size();
  // Failure is reported as an empty path, and a folder that was not created must not be listed for
  // cleanup. MountVM then shows the same empty path between the brackets of its log entry.
  EXPECT_EQ("", reader->CreateTempMountPointDirectoryForRemoteCache(kVmGuid));
  EXPECT_EQ(recorded, reader->m_vecTempPaths.size());
  DataReaderVMCtx out;
  EXPECT_EQ(-1, reader->MountVM(kVmGuid, out, {}));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Failed to download the file from location:[]"));
}

// The client information lookup in the description file, case by case.
struct ClientInfoCase {
  const char* name;
  std::string description;  // file text; "" = no file
  bool skipGuidMatch;
  bool expected;
  // The values expected in the context after the call. They are zero and empty both when the file
  // cannot be read and when no entry matches.
  uint32_t id;
  int64_t number;
  std::string text;
  std::string line;  // after "DataReaderVSBase::GetVMClientInfo:"
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(ClientInfoCase const& c, std::ostream* os) { *os << c.name; }

class ClientInfoTest : public MountingTest, public ::testing::WithParamInterface<ClientInfoCase> {};

TEST_P(ClientInfoTest, ReadsTheDescription) {
  ClientInfoCase const& c = GetParam();
  world.Load("");
  std::unique_ptr<TestReader> reader = world.NewReader();
  // No archive is opened here, so the job id is set by hand. It forms the file name: 5123 leads to
  // backup_5123.xml.
  reader->m_nBackupJobId = 5123;
  reader->m_bSkipVMGuidMatch = c.skipGuidMatch;
  std::string folder = world.root() + "/descriptions";
  testsupport::MakeDirs(folder);
  std::string path = folder + "/backup_5123.xml";
  if (!c.description.empty()) testsupport::WriteFile(path, c.description);
  MountCtx ctx;
  ctx.jobResultsFolder = folder;  // no trailing delimiter: joined with one
  ctx.vmGuid = kVmGuid;
  EXPECT_EQ(c.expected, reader->GetVMClientInfo(ctx));
  EXPECT_EQ(c.id, ctx.vmClientInfoId);
  EXPECT_EQ(c.number, ctx.vmClientInfoNumber);
  EXPECT_EQ(c.text, ctx.vmClientInfoText);
  if (!c.line.empty()) {
    std::string line = c.line;
    // The real path is known only at run time, so the table holds the word PATH in its place. A
    // non-empty line must contain that word; otherwise find returns npos and replace throws
    // std::out_of_range.
    line.replace(line.find("PATH"), 4, path);
    EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::GetVMClientInfo:" + line)) << world.ReaderLog();
  }
}

std::vector<ClientInfoCase> ClientInfoCases() {
  std::string twoMatches =
      Description({Vm(kVmGuid, 1, 10, "one"), Vm(kVm2Guid, 2, 20, "two")}, {Vm(Upper(kVmGuid), 3, 30, "three")});
  std::string lastIsOther = Description({Vm(kVmGuid, 1, 10, "one")}, {Vm(kVm2Guid, 2, 20, "two")});
  // A description without a match counts as read, so that case returns true with empty values.
  // BadNumber differs: its guid "x" matches nothing, yet the negative id makes the whole file fail
  // to load, so numbers are checked for entries that would be skipped as well.
  return {
      {"LaterMatchWinsIgnoringCase", twoMatches, false, true, 3, 30, "three", ""},
      {"OtherGuidsAreSkipped", lastIsOther, false, true, 1, 10, "one", ""},
      {"SkipGuidMatchTakesTheLastEntry", lastIsOther, true, true, 2, 20, "two", ""},
      {"NoMatchIsStillTrue", Description({Vm(kVm2Guid, 2, 20, "two")}, {}), false, true, 0, 0, "", ""},
      {"MissingFile", "", false, false, 0, 0, "", "File[PATH] does not exist."},
      {"MalformedXml", "<VMSnapBackup><backup>", false, false, 0, 0, "", "Failed to load file [PATH]"},
      {"WrongRootElement", "<SnapSrcPathOptions/>", false, false, 0, 0, "", "Failed to load file [PATH]"},
      {"BadNumber",
       "<VMSnapBackup><backup><datastore><vm guid=\"x\" clientInfoId=\"-3\"/></datastore></backup></VMSnapBackup>",
       false, false, 0, 0, "", "Failed to load file [PATH]"},
  };
}

// The case names become part of the test names, so they have to be unique and may contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ClientInfoTest, ::testing::ValuesIn(ClientInfoCases()),
                         [](::testing::TestParamInfo<ClientInfoCase> const& info) { return info.param.name; });

}  // namespace
}  // namespace mounting
