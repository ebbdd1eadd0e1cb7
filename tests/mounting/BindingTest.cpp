// The binding to the VM information service, seen from the host: the built
// plug-in loads the built libVMInfo.so, creates one service per reader,
// initialises and connects it with the job's login, and releases it. The
// service's own log (VMINFO.log) shows every call it received.
#include <dlfcn.h>

#include <string>
#include <utility>
#include <vector>

#include "MountingWorld.h"
#include "PluginJob.h"

namespace mounting {
namespace {

// The credentials land inside instance 3, which application 42 refers to through instanceId. The
// service logs how many there are: an empty string gives credentials [0], two joined elements give
// credentials [2].
std::string WithInstance(std::string const& credentials, std::string const& more = "") {
  return "<section name=\"Application\"><instance id=\"3\" type=\"101\" hostName=\"vc-src.example\">" + credentials +
         "</instance><application id=\"42\" realmId=\"1\" instanceId=\"3\" clientId=\"30\" indexingVersion=\"1\"/>"
         "</section>" +
         kStandardJob + more;
}

// Each operation is written as name:result. Init:5 and Connect:19 make those calls fail, while
// Create:0 makes the factory hand back no object.
std::string FailService(std::string const& operations) {
  return "<section name=\"VMInfo\"><value name=\"sFailOperation\">" + operations + "</value></section>";
}

const std::string kVc1Credential =
    "<credential server=\"vc1.example\" user=\"admin\" password=\"{enc:Pw!vc1-secret}\"/>";

struct BindingCase {
  const char* name;
  std::string settings;
  int instanceType;
  bool blockLevel;
  int expectedOpen;  // of both opens; a failing first open is not repeated
  // Text to look for and the exact number of log lines holding it; 0 states that the call must not
  // happen, as with Connect server in the block-level row.
  std::vector<std::pair<std::string, int>> serviceLines;
  std::vector<std::pair<std::string, int>> readerLines;
};

// GoogleTest finds this overload through the argument's namespace; without it a failing row would
// be printed as the raw bytes of the struct.
void PrintTo(BindingCase const& c, std::ostream* os) { *os << c.name; }

const char kConnected[] =
    "DataReaderVSBase::PrepareVMInfoObject: Virtual Server Extent based DataReader now has a connected IVMInfo "
    "interface to use.";

// Several rows differ in where the login comes from. Types 403 and 1501 take the first of two
// credentials, so h1.example wins over vc1.example; type 102 connects with an empty login although
// one credential is configured. The failure rows pin how far cleanup goes: a failed Init is
// followed by Delete without UnInit, a failed Connect by UnInit(1) and Delete, and a factory that
// yields no object by no Init.
std::vector<BindingCase> Cases() {
  return {
      {"TwoOpensCreateOneConnectedService",
       WithInstance(kVc1Credential),
       101,
       false,
       0,
       {{"Create instanceType [101] jobId [4711]", 1},
        {"Init(0)", 1},
        {"SetConnectionPurpose [connectForBackupCopy]", 1},
        {"Connect server [vc1.example] user [admin] password length [14] credentials [1]", 1},
        {"MountSnap afiles [3 17]", 1}},
       {{kConnected, 1}}},
      {"BlockLevelInitialisesWithoutConnecting",
       WithInstance(kVc1Credential),
       100,
       true,
       0,
       {{"Create instanceType [100]", 1}, {"Init(0)", 1}, {"SetConnectionPurpose", 0}, {"Connect server", 0}},
       {{kConnected, 0}}},
      {"Type402WithoutCredentialsUsesTheRestoreOptions",
       WithInstance(""),
       402,
       false,
       0,
       {{"Connect server [vc1.example] user [admin] password length [14] credentials [0]", 1}},
       {{"Setting Server for Azure", 0}}},
      {"Type403ServerFromTheFirstCredential",
       WithInstance("<credential server=\"cloud1.example\" user=\"clouduser\" password=\"{enc:Pw!cloud-secret}\"/>" +
                    kVc1Credential),
       403,
       false,
       0,
       {{"Connect server [cloud1.example] user [admin] password length [14] credentials [2]", 1}},
       {{"DataReaderVSBase::PrepareVMInfoObject: Setting Server for Azure [cloud1.example]", 1}}},
      {"Type1501WithoutCredentialsConnectsWithEmptyLogin",
       WithInstance(""),
       1501,
       false,
       0,
       {{"Connect server [] user [] password length [0] credentials [0]", 1}},
       {}},
      {"Type1501TakesTheFirstCredential",
       WithInstance("<credential server=\"h1.example\" user=\"u1\" password=\"{enc:Pw!h1-secret}\"/>" + kVc1Credential),
       1501,
       false,
       0,
       {{"Connect server [h1.example] user [u1] password length [12] credentials [2]", 1}},
       {}},
      {"Type102ConnectsWithEmptyLogin",
       WithInstance(kVc1Credential),
       102,
       false,
       0,
       {{"Connect server [] user [] password length [0] credentials [1]", 1}},
       {}},
      {"InitFailureDeletesTheObject",
       WithInstance(kVc1Credential, FailService("Init:5")),
       101,
       false,
       -1,
       {{"Init(0)", 1}, {"Connect server", 0}, {"UnInit", 0}, {"Delete", 1}},
       {{"DataReaderVSBase::PrepareVMInfoObject: IVMInfo::Init() failed.", 1}}},
      {"ConnectFailureUnInitsAndDeletes",
       WithInstance(kVc1Credential, FailService("Connect:19")),
       101,
       false,
       -1,
       {{"Connect server [vc1.example]", 1}, {"UnInit(1)", 1}, {"Delete", 1}, {"MountSnap", 0}},
       {{"DataReaderVSBase::PrepareVMInfoObject: IVMInfo::Connect() failed.", 1}}},
      {"FactoryYieldingNoObjectFailsTheOpen",
       WithInstance(kVc1Credential, FailService("Create:0")),
       101,
       false,
       -1,
       {{"Create instanceType [101]", 1}, {"Init(", 0}},
       {{kConnected, 0}}},
  };
}

// MountingTest already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BindingTest : public MountingTest, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(BindingTest, ThroughThePlugin) {
  BindingCase const& c = GetParam();
  world.Load(c.settings);
  ReaderSetup setup;
  // The row's type travels in the setup. WithInstance writes type 101 into the settings for every
  // row, so a value such as 1501 appears only here.
  setup.instanceType = c.instanceType;
  setup.blockLevel = c.blockLevel;
  {
    PluginJob job(world, setup);
    ASSERT_NE(nullptr, job.get());
    // Both archive files are announced before the first open, which is why the first row expects a
    // single MountSnap line naming 3 and 17 together.
    char list[] = "3|17";
    ASSERT_EQ(0, job->PreOpenArchiveFile(list));
    EXPECT_EQ(c.expectedOpen, job.Open(3));
    if (c.expectedOpen == 0) {
      // The second open has to reuse the service of the first: the counts below cover both opens,
      // so one Create and one Connect server line rule out a second service.
      EXPECT_EQ(0, job.Open(17));
    }

    // The logs are read while the job still exists. A Delete or UnInit(1) counted here therefore
    // comes from the failed open itself, not from the job's destruction at the end of the block.
    // Reading them after the block would blur that difference.
    std::string service = world.ServiceLog();
    for (auto const& line : c.serviceLines) {
      EXPECT_EQ(line.second, Lines(service, line.first)) << line.first << "\n" << service;
    }
    std::string reader = world.ReaderLog();
    for (auto const& line : c.readerLines) {
      EXPECT_EQ(line.second, Lines(reader, line.first)) << line.first << "\n" << reader;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BindingTest, ::testing::ValuesIn(Cases()),
                         [](::testing::TestParamInfo<BindingCase> const& info) { return info.param.name; });

// The last Close releases the service in order: disconnect, uninitialise,
// free; a Close(0) keeps it for a later OpenArchiveFile.
TEST_F(MountingTest, CloseReleasesTheServiceWhenAsked) {
  world.Load(std::string(kStandardApplication) + kStandardJob);
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  ASSERT_EQ(0, reader->Close(0));
  EXPECT_NE(nullptr, reader->m_pVMInfo);
  EXPECT_EQ(0, Lines(world.ServiceLog(), "Disconnect"));
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  // The log accumulates over the whole test, so a count of 1 after two opens means the second one
  // took over the service that Close(0) had kept.
  EXPECT_EQ(1, Lines(world.ServiceLog(), "Create instanceType"));
  ASSERT_EQ(0, reader->Close(1));
  EXPECT_EQ(nullptr, reader->m_pVMInfo);
  std::string service = world.ServiceLog();
  std::string::size_type disconnect = service.find("Disconnect");
  std::string::size_type uninit = service.find("UnInit(1)");
  std::string::size_type deleted = service.find("Delete");
  ASSERT_NE(std::string::npos, disconnect);
  EXPECT_LT(disconnect, uninit);
  EXPECT_LT(uninit, deleted);
  // A missing Delete would give npos, the largest size_type value, and the comparison of uninit
  // with deleted would still pass, so its presence needs its own check. A missing UnInit(1) needs
  // none: npos is never less than deleted.
  EXPECT_NE(std::string::npos, deleted);

  // Nothing to release any more.
  reader->CleanupVMInfoObject();
  EXPECT_EQ(1, Lines(world.ServiceLog(), "Disconnect"));
}

TEST_F(MountingTest, PrepareUsesTheExistingServiceEvenWhenTheLoginChanged) {
  world.Load(std::string(kStandardApplication) + kStandardJob);
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_TRUE(reader->LoadVMInfoDLL());
  ASSERT_TRUE(reader->PrepareVMInfoObject());
  IVMInfo* first = reader->m_pVMInfo;
  // Type 1501 with another server name would call for a different login. The unchanged pointer and
  // the single Connect server line show that an existing service is returned without looking at
  // either.
  reader->setVSInstanceType(static_cast<VirtualServerInstanceType>(1501));
  reader->m_sVCName = "other";
  ASSERT_TRUE(reader->PrepareVMInfoObject());
  EXPECT_EQ(first, reader->m_pVMInfo);
  EXPECT_EQ(1, Lines(world.ServiceLog(), "Connect server"));
}

// A loaded library without the service's entry points: no object is made,
// and an object cannot be freed through it (the loss is logged).
TEST_F(MountingTest, LibraryWithoutTheEntryPoints) {
  world.Load(std::string(kStandardApplication) + kStandardJob);
  std::unique_ptr<TestReader> reader = world.NewReader();
  // This library loads without error but lacks the factory functions, so the calls below fail at
  // the symbol lookup and not at loading.
  void* other = dlopen((std::string(VS_BUILD_LIB_DIR) + "/libvsplatform.so").c_str(), RTLD_LAZY);
  ASSERT_NE(nullptr, other) << dlerror();
  void* service = reader->m_hVMInfoLib;
  reader->m_hVMInfoLib = other;
  EXPECT_EQ(nullptr, reader->CreateIVMInfoObject());
  EXPECT_TRUE(reader->DeleteIVMInfoObject(nullptr));
  EXPECT_EQ(-1, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  reader->m_hVMInfoLib = service;
  std::string log = world.ReaderLog();
  // One line comes from the direct CreateIVMInfoObject call and one from OpenArchiveFile, which
  // runs into the same failed lookup and returns -1.
  EXPECT_EQ(2, Lines(log,
                     "DataReaderVSBase::CreateIVMInfoObject: ERROR: Could not map proc address "
                     "CreateVMInfoObject in VMInfo.dll Err=0x"));
  // Only the direct delete logs this; the failed open has no object to free and adds no second
  // line.
  EXPECT_EQ(1, Lines(log,
                     "DataReaderVSBase::DeleteIVMInfoObject: ERROR: Could not map proc address "
                     "DeleteVMInfoObject in VMInfo.dll Err=0x"));
  EXPECT_EQ(0, Lines(world.ServiceLog(), "Create instanceType"));
  // The library it has is used as it is; it is never unloaded or replaced.
  EXPECT_TRUE(reader->LoadVMInfoDLL());
  EXPECT_EQ(service, reader->m_hVMInfoLib);
}

}  // namespace
}  // namespace mounting
