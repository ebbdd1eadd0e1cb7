/*
 * Builds the settings, snapshot folders, readers and call parameters that the mounting tests run
 * against. The constructor writes the snapshot folders, Load joins the default sections with a
 * test's own and hands them to the keyed machine, and NewReader makes a reader bound to the
 * world's stop event. Init and Open fill parameter structs whose ids agree with the sections in
 * this file, so an id changed in one place must be changed in the other.
 */
#include "MountingWorld.h"

namespace mounting {

// Same bytes as the uuid.bios that Vmx writes for last byte "f8"; the next constant matches "f9".
const char kVmGuid[] = "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";
const char kVm2Guid[] = "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f9";
// Must stay equal to the {enc:...} text in kStandardApplication, as the task secret must to the
// one in kStandardJob.
const char kVcSecret[] = "Pw!vc1-secret";
const char kTaskSecret[] = "Pw!task-secret";
const char World::kDetailLogging[] = "<value name=\"nDATAREADERVSEXT\">2</value>\n";

const char kStandardApplication[] = R"(
  <section name="Application">
    <instance id="3" type="101" hostName="vc-src.example">
      <credential server="vc1.example" description="virtual center one" user="admin" password="{enc:Pw!vc1-secret}"/>
    </instance>
    <application id="42" realmId="1" instanceId="3" clientId="30" backupSetId="9" guid="sc-guid-42"
                 indexingVersion="1" snapMountESXServer="esx-sub.example"/>
  </section>)";

const char kStandardJob[] = R"(
  <section name="Jobs">
    <job id="4711">
      <taskOption number="77">vc1.example</taskOption>
      <taskOption number="82">esx-a.example</taskOption>
      <taskOption number="75">admin</taskOption>
      <taskOption number="76">{enc:Pw!task-secret}</taskOption>
    </job>
  </section>)";

namespace {

// Sections every test machine has unless the test brings its own.
const char* const kDefaultSections[][2] = {
    {"Security", testsupport::KeyedMachine::kSecuritySection},
    {"Clients", R"(<section name="Clients">
      <client name="sn1" id="12"/>
      <client name="vm-one-client" id="30"><properties vmInstanceUUID="{guid}"/></client>
    </section>)"},
    {"Snapshots", R"(<section name="Snapshots">
      <snapshot archiveFileId="3" jobId="5123" dir="snaps/s3"/>
      <snapshot archiveFileId="17" jobId="5123" dir="snaps/s17"/>
    </section>)"},
    {"ArchiveManager", R"(<section name="ArchiveManager">
      <copy archiveGroupId="11" copyId="1" precedence="2"/>
      <archiveFile id="3" backupJobId="5123"/>
      <archiveFile id="17" backupJobId="5123"/>
    </section>)"},
};

// The disk name is relative, so the caller has to put a matching .raw file beside the .vmx.
std::string Vmx(std::string const& name, std::string const& lastByte) {
  return ".encoding = \"UTF-8\"\n"
         "displayName = \"" +
         name +
         "\"\n"
         "uuid.bios = \"42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 " +
         lastByte +
         "\"\n"
         "scsi0:0.present = \"TRUE\"\n"
         "scsi0:0.fileName = \"" +
         name + ".raw\"\n";
}

}  // namespace

TestReader::TestReader(KyEvent* stopEvent, long long jobId) : DataReaderVSBase(nullptr, stopEvent, jobId) {
  // The log name is the one World::ReaderLog reads, and the value name is the one kDetailLogging
  // sets.
  InitKYLog("DM_VSEXT\t", "nDATAREADERVSEXT", jobId);
}

World::World() {
  // Folder names must match the dir attributes in the default Snapshots section.
  MakeSnapshot("s3");
  MakeSnapshot("s17");
}

std::string World::MakeSnapshot(std::string const& name) {
  std::string dir = root() + "/snaps/" + name;
  testsupport::WriteFile(dir + "/vm-one/vm-one.vmx", Vmx("vm-one", "f8"));
  testsupport::WriteFile(dir + "/vm-one/vm-one.raw", std::string(65536, '\0'));
  testsupport::WriteFile(dir + "/vm-two/vm-two.vmx", Vmx("vm-two", "f9"));
  testsupport::WriteFile(dir + "/vm-two/vm-two.raw", std::string(65536, '\0'));
  return dir;
}

void World::Load(std::string const& extraSections, std::string const& loggingValues) {
  std::string sections;
  for (auto const& section : kDefaultSections) {
    // A plain text search: an empty section of the same name is enough to drop the default, which
    // is how a test runs without a key file.
    if (extraSections.find(std::string("name=\"") + section[0] + "\"") == std::string::npos) {
      sections += section[1];
      sections += "\n";
    }
  }
  sections += extraSections;
  // Runs after the join, so a test's own sections may use {guid} too.
  testsupport::ReplaceAll(&sections, "{guid}", kVmGuid);
  keyed_.Load(sections, loggingValues);
}

std::unique_ptr<TestReader> World::NewReader(ReaderSetup const& setup) {
  std::unique_ptr<TestReader> reader(new TestReader(&stop_, setup.jobId));
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(0, reader->Initialize());
  reader->setShortClientName("sn1");
  reader->setVSInstanceType(static_cast<VirtualServerInstanceType>(setup.instanceType));
  reader->setMountType(static_cast<MountType>(setup.mountType));
  reader->setVSBlockLevel(setup.blockLevel);
  // Engine 0 means the engine id is left unset.
  if (setup.engine != 0) {
    EXPECT_EQ(0, reader->SetSnapEngineID(setup.engine));
  }
  return reader;
}

DMInitParams World::Init(long long jobId) {
  DMInitParams init;
  init.realmId = 1;
  init.appId = 42;
  init.jobId = jobId;
  std::snprintf(init.storeNodeName, sizeof(init.storeNodeName), "%s", "sn1");
  std::snprintf(init.jobToken, sizeof(init.jobToken), "%s", "token-4711");
  return init;
}

DMOpenArchiveParams World::Open(int archiveFileId) {
  DMOpenArchiveParams open;
  open.archiveFileId = archiveFileId;
  // Group 11 and copy 1 name the default ArchiveManager copy; files 3 and 17 have default
  // snapshots.
  open.archiveGroupId = 11;
  open.copyId = 1;
  open.realmId = 1;
  return open;
}

}  // namespace mounting
