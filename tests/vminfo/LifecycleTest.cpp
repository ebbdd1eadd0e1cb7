// The object's life through the real library: creation, Init, connection,
// the operation log lines, and the login check against declared servers.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "platform/security/Passwords.h"

namespace {

using testsupport::CountOf;
using testsupport::TestMachine;
using vmtest::Service;

// The other tests create and delete their objects through these two pointers, so a missing export
// is reported here by itself.
TEST(VMInfoLifecycle, LibraryExportsBothEntryPoints) {
  EXPECT_NE(nullptr, vmtest::Library::Get().create);
  EXPECT_NE(nullptr, vmtest::Library::Get().destroy);
}

TEST(VMInfoLifecycle, BindingSequenceLogsOneLinePerCall) {
  TestMachine machine;
  {
    // The inner scope destroys the object before the log is read; the "Delete" line would
    // otherwise be missing.
    Service service(100, 4711);
    ASSERT_NE(nullptr, service.get());
    EXPECT_NE(0, service->Init(0));
    EXPECT_NE(0, service->SetConnectionPurpose("connectForBackupCopy", 0));
    // Two secrets go in, and the expected line shows neither: the login password appears as its
    // length, 8 for "Pa55word", and the host credentials as their count, 1.
    std::vector<SHostCredentials> credentials(1);
    credentials[0].sServerName = "esx1";
    credentials[0].sPassword = "StoredSecretForm";
    EXPECT_NE(0, service->Connect("vc1", "admin", "Pa55word", credentials));
    EXPECT_NE(0, service->Disconnect());
    EXPECT_EQ(0, service->GetLastErrorCode());
    EXPECT_NE(0, service->UnInit(1));
  }
  std::string log = machine.Log("VMINFO");
  const char* expected[] = {
      "Create instanceType [100] jobId [4711]",
      "Init(0)",
      "SetConnectionPurpose [connectForBackupCopy]",
      "Connect server [vc1] user [admin] password length [8] credentials [1]",
      "Disconnect",
      "GetLastErrorCode [0]",
      "UnInit(1)",
      "Delete",
  };
  // Each search starts where the previous line was found, so a line logged too early is missed and
  // reported. The count then rules out repeats. It works on substrings: "UnInit(1)" contains
  // "Init(1)", so giving both calls the same argument would make the count for Init 2.
  std::string::size_type at = 0;
  for (const char* line : expected) {
    std::string::size_type found = log.find(line, at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << log;
    at = found;
    EXPECT_EQ(1, CountOf(log, line)) << line;
  }
  EXPECT_EQ(std::string::npos, log.find("failed")) << log;
  machine.ExpectSecretNowhere("Pa55word");
  machine.ExpectSecretNowhere("StoredSecretForm");
}

TEST(VMInfoLifecycle, LinesCarryTheJobId) {
  // The braces end the object's life at once, so its lines are complete before the log is read.
  TestMachine machine;
  { Service service(102, 987654321); }
  EXPECT_NE(std::string::npos, machine.Log("VMINFO").find("987654321")) << machine.Log("VMINFO");
}

TEST(VMInfoLifecycle, DeletingNullIsHarmless) {
  TestMachine machine;
  // Calls the exported function directly with null; no "Delete" line may follow, since no object
  // existed.
  vmtest::Library::Get().destroy(nullptr);
  EXPECT_EQ(0, CountOf(machine.Log("VMINFO"), "Delete"));
}

// Servers declared in section "VMInfo" restrict the logins Connect accepts.
// "{stored}" in the declarations stands for the stored form of kPassword.
const char kPassword[] = "Correct-Horse-1";

// One login attempt against a set of declared servers; accepted is the whole expectation, and a
// refusal also implies code 19.
struct LoginCase {
  const char* name;
  const char* servers;  // <server> elements, "" = none declared
  const char* server;
  const char* user;
  const char* password;
  bool accepted;
};

class VMInfoLogin : public ::testing::TestWithParam<LoginCase> {};

// The configuration is loaded twice. The first load names the key file, so that the key can be
// generated and the password encrypted with it; the second adds the servers, whose declarations
// need that encrypted text.
TEST_P(VMInfoLogin, ChecksDeclaredServers) {
  const LoginCase& c = GetParam();
  TestMachine machine;
  std::string security =
      "<section name=\"Security\"><value name=\"sKeyFile\">" + machine.root() + "/vminfo.key</value></section>\n";
  machine.Reload(security);
  std::string error;
  ASSERT_TRUE(platform::GenerateKeyFile(machine.root() + "/vminfo.key", &error)) << error;
  std::string stored;
  ASSERT_TRUE(platform::EncryptPassword(kPassword, &stored, &error)) << error;
  std::string servers = c.servers;
  // Replaces each placeholder, 8 characters long, and searches again from the start. It ends
  // because the stored form does not contain the placeholder; with no servers declared it does not
  // run at all.
  for (std::string::size_type at; (at = servers.find("{stored}")) != std::string::npos;) {
    servers.replace(at, 8, stored);
  }
  // The security section is passed again, so the key file is still named when Connect has to check
  // a stored password.
  machine.Reload(security + vmtest::VMInfoSection("", servers));

  Service service;
  ASSERT_NE(nullptr, service.get());
  ASSERT_NE(0, service->Init(0));
  std::vector<SHostCredentials> none;
  int ok = service->Connect(c.server, c.user, c.password, none);
  std::string log = machine.Log("VMINFO");
  EXPECT_EQ(c.accepted, ok != 0) << log;
  if (!c.accepted) {
    EXPECT_EQ(19, service->GetLastErrorCode());
    EXPECT_EQ(1, CountOf(log, "Connect failed: code [19]")) << log;
  }
  machine.ExpectSecretNowhere(kPassword);
  // Passwords of three characters or fewer are left out, as such short text could match unrelated
  // output.
  if (std::string(c.password).size() > 3) machine.ExpectSecretNowhere(c.password);
}

// Covers the combinations: vc1 fixes the user, vc2 nothing but the name, vc3 user and password.
// vc4 has a fixed text where vc3 has the placeholder, so it was not encrypted with this test's
// key.
const char kServers[] =
    "<server name=\"vc1\" user=\"admin\"/><server name=\"vc2\"/>"
    "<server name=\"vc3\" user=\"admin\" password=\"{stored}\"/>"
    "<server name=\"vc4\" password=\"enc1:bm90IGEgcmVhbCBjaXBoZXJ0ZXh0\"/>";

// The rows pin down the comparison: server names ignore case, while a blank after the password is
// not trimmed and leads to refusal. An attribute that is not declared is not checked, so vc1 takes
// any password. Once one server is declared, an unlisted or empty name is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, VMInfoLogin,
    ::testing::Values(LoginCase{"NoneDeclaredAcceptsAll", "", "anything", "anyone", "whatever-pw", true},
                      LoginCase{"NoneDeclaredEmptyLogin", "", "", "", "", true},
                      LoginCase{"DeclaredUser", kServers, "vc1", "admin", "any-password", true},
                      LoginCase{"ServerIgnoresCase", kServers, "VC1", "admin", "any-password", true},
                      LoginCase{"OtherUser", kServers, "vc1", "intruder", "any-password", false},
                      LoginCase{"AnyUserWhenNoneDeclared", kServers, "vc2", "whoever", "any-password", true},
                      LoginCase{"StoredPasswordMatches", kServers, "vc3", "admin", kPassword, true},
                      LoginCase{"WrongPassword", kServers, "vc3", "admin", "Correct-Horse-2", false},
                      LoginCase{"PasswordWithTrailingBlank", kServers, "vc3", "admin", "Correct-Horse-1 ", false},
                      LoginCase{"EmptyPassword", kServers, "vc3", "admin", "", false},
                      LoginCase{"UndecryptableStoredPassword", kServers, "vc4", "admin", "some-password", false},
                      LoginCase{"UndeclaredServer", kServers, "vc9", "admin", "any-password", false},
                      LoginCase{"EmptyServer", kServers, "", "", "", false}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

}  // namespace
