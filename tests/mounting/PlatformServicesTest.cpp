// The local platform services behind the mounting code: stored passwords,
// the messages and their decoder, numbered-placeholder formatting, task
// options and flags, job options, the client directory, the index client,
// the application manager's credentials, job events and debug events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "MountingWorld.h"
#include "interfaces/ArMgrClientAPI.h"
#include "interfaces/CZuError.h"
#include "interfaces/CZuString.h"
#include "interfaces/EvEvent.h"
#include "interfaces/EvTask.h"
#include "interfaces/KYClient.h"
#include "interfaces/KYRstJobClient.h"
#include "interfaces/SchedularInterfaceNet.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsAppMgr.h"
#include "interfaces/vsIndexClient.h"
#include "interfaces/vsJobMgr.h"
#include "interfaces/vsXMLFile.h"
#include "platform/security/Passwords.h"

namespace mounting {
namespace {

// --- stored passwords ----------------------------------------------------------

const char kSecret[] = "Pw!plat-secret";

// The empty Load keeps the default Security section, which supplies the key that EncryptPassword
// and DecryptPassword use without being given a file.
TEST_F(MountingTest, StoredPasswordsRoundTripUnderTheConfiguredKey) {
  world.Load("");
  std::string a, b, plain, error;
  ASSERT_TRUE(platform::EncryptPassword(kSecret, &a, &error)) << error;
  ASSERT_TRUE(platform::EncryptPassword(kSecret, &b, &error)) << error;
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with the prefix.
  EXPECT_EQ(0u, a.rfind("enc1:", 0));
  EXPECT_NE(a, b);  // a fresh nonce every time
  ASSERT_TRUE(platform::DecryptPassword(a, &plain, &error)) << error;
  EXPECT_EQ(kSecret, plain);
  ASSERT_TRUE(platform::DecryptPassword(b, &plain, &error)) << error;
  EXPECT_EQ(kSecret, plain);
  // An empty password is a valid value: it gets a stored form of its own and comes back empty,
  // with success reported both times.
  ASSERT_TRUE(platform::EncryptPassword("", &a, &error)) << error;
  ASSERT_TRUE(platform::DecryptPassword(a, &plain, &error)) << error;
  EXPECT_EQ("", plain);
}

TEST_F(MountingTest, StoredPasswordsRefuseWhatDoesNotVerify) {
  world.Load("");
  std::string stored = world.Stored(kSecret);
  std::string altered = stored;
  // The prefix takes indexes 0 to 4, so index 10 is the sixth character of the base64 part.
  // Choosing between A and B guarantees a real change while the text stays valid base64, so the
  // failure comes from verification and not from decoding.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  std::string otherKey = world.root() + "/other.key";
  std::string error;
  // The second key has to be a valid one; otherwise the "other key" case would fail on reading the
  // key file instead of on verification.
  ASSERT_TRUE(platform::GenerateKeyFile(otherKey, &error)) << error;

  // The cases stop at successive stages: prefix, base64, length, verification. Cutting five
  // characters removes exactly "enc1:", and "AAAA" is valid base64 for just three bytes, so it
  // gets past decoding and is refused for its length.
  struct Case {
    const char* name;
    std::string stored;
    std::string keyFile;  // "" = the configured one
    const char* reason;
  } cases[] = {
      {"altered", altered, "", "does not verify"},
      {"other key", stored, otherKey, "does not verify"},
      {"no prefix", stored.substr(5), "", "does not start with"},
      {"bad base64", "enc1:***", "", "not valid base64"},
      {"too short", "enc1:AAAA", "", "too short"},
      {"empty", "", "", "does not start with"},
  };
  for (Case const& c : cases) {
    // The preset value shows that a failed decryption leaves the output alone.
    // vsAppMgr::decryptPassword behaves differently and empties it, as a later test expects.
    std::string plain = "untouched", why;
    bool ok = c.keyFile.empty() ? platform::DecryptPassword(c.stored, &plain, &why)
                                : platform::DecryptPasswordWithKeyFile(c.keyFile, c.stored, &plain, &why);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(std::string::npos, why.find(c.reason)) << c.name << ": " << why;
    EXPECT_EQ("untouched", plain) << c.name;
  }
}

TEST_F(MountingTest, KeyFilesAreRawOrHexAndNothingElse) {
  world.Load("");
  std::string raw = world.root() + "/raw.key";
  // Raw keys are exactly 32 bytes, whatever their values.
  testsupport::WriteFile(raw, std::string(32, '\x07'));
  std::string hex = world.root() + "/hex.key";
  // 64 digits plus a newline make 65 bytes, so this shows that a trailing newline is tolerated in
  // the hexadecimal form.
  testsupport::WriteFile(hex, std::string(64, 'a') + "\n");
  std::string shortKey = world.root() + "/short.key";
  testsupport::WriteFile(shortKey, "0123456789");
  std::string badHex = world.root() + "/badhex.key";
  // 63 digits and a "g" give the right length of 64, so what gets refused here is the content and
  // not the size.
  testsupport::WriteFile(badHex, std::string(63, 'a') + "g");

  std::string stored, plain, error;
  for (std::string const& good : {raw, hex}) {
    ASSERT_TRUE(platform::EncryptPasswordWithKeyFile(good, kSecret, &stored, &error)) << error;
    ASSERT_TRUE(platform::DecryptPasswordWithKeyFile(good, stored, &plain, &error)) << error;
    EXPECT_EQ(kSecret, plain);
  }
  // The last two entries are a path that does not exist and a directory. In each case the error
  // has to name the path, so that a wrong setting can be found from the message.
  for (std::string const& bad : {shortKey, badHex, world.root() + "/missing.key", world.root()}) {
    EXPECT_FALSE(platform::EncryptPasswordWithKeyFile(bad, kSecret, &stored, &error)) << bad;
    EXPECT_NE(std::string::npos, error.find("key file [" + bad + "]")) << error;
  }
  // Repeated because the loop left the error of its last entry in the string; the short key holds
  // the ten characters 0 to 9.
  EXPECT_FALSE(platform::EncryptPasswordWithKeyFile(shortKey, kSecret, &stored, &error));
  EXPECT_NE(std::string::npos, error.find("holds 10 bytes; expected 32 raw bytes or 64 hexadecimal digits")) << error;
}

TEST_F(MountingTest, WithoutAKeyFileNothingIsEncrypted) {
  // Naming the section here makes World::Load leave out its default, so no key file is configured.
  // The error is expected to name the missing setting.
  world.Load("<section name=\"Security\"></section>");
  std::string stored, error;
  EXPECT_FALSE(platform::EncryptPassword(kSecret, &stored, &error));
  EXPECT_NE(std::string::npos, error.find("sKeyFile")) << error;
}

TEST_F(MountingTest, GenerateKeyFileMakesAPrivateNewFile) {
  world.Load("");
  std::string path = world.root() + "/new.key";
  std::string error;
  ASSERT_TRUE(platform::GenerateKeyFile(path, &error)) << error;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // 65 bytes fits the hexadecimal form accepted above, 64 digits and a newline.
  EXPECT_EQ(65, st.st_size);
  std::string before = testsupport::ReadFile(path);
  // An existing file must be refused and left as it was: replacing a key would make the passwords
  // stored under it impossible to decrypt.
  EXPECT_FALSE(platform::GenerateKeyFile(path, &error));
  EXPECT_EQ(before, testsupport::ReadFile(path));
}

TEST_F(MountingTest, AppManagerDecryptsAndNeverLogsThePassword) {
  world.Load("");
  vsAppMgr manager;
  // Preset so that both outcomes show as a write: the plain text after success, an empty string
  // after failure. A caller therefore can't go on with an old password by mistake.
  std::string plain = "stale";
  EXPECT_EQ(0, manager.decryptPassword(world.Stored(kSecret), plain));
  EXPECT_EQ(kSecret, plain);
  EXPECT_NE(0, manager.decryptPassword("enc1:AAAA", plain));
  EXPECT_EQ("", plain);
  // Exactly one line, so the successful call before it must not log this message.
  EXPECT_EQ(1, Lines(world.PlatformLog(), "application manager: password cannot be decrypted"));
}

// --- credentials ---------------------------------------------------------------

TEST_F(MountingTest, CredentialEntriesIterateAndStartOver) {
  // Three entries for three outcomes: one complete, one without a server that gets skipped, and
  // one whose stored password is too short to decrypt but which is still listed, with an empty
  // password.
  world.Load(R"(<section name="Application">
      <instance id="3" type="101" hostName="vc-src.example">
        <credential server="vc1.example" description="one" user="u1" password="{enc:Pw!one-secret}"/>
        <credential user="nobody"/>
        <credential server="vc2.example" user="u2" password="enc1:AAAA"/>
      </instance>
      <application id="42" instanceId="3"/>
    </section>)");
  vsAppMgr manager;
  // Credentials are found through the application: 42 points to instance 3, whose entries are then
  // read.
  manager.setAppId(1, 42);
  vsAppMgrServerCredentials entry;
  std::vector<SHostCredentials> hosts;

  // One call does two things: it puts the next credential into entry and fills hosts with the
  // whole list. That is why hosts already has two elements while entry is still at the first.
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc1.example", entry.sServerName);
  EXPECT_EQ("one", entry.sDescription);
  EXPECT_EQ("u1", entry.sUserName);
  EXPECT_EQ("Pw!one-secret", entry.sPassword);
  // Comparing stored forms works because World::Stored remembers one form per plain text;
  // encrypting again would give a different text through the fresh nonce.
  EXPECT_EQ(world.Stored("Pw!one-secret"), entry.sEncryptedPassword);
  ASSERT_EQ(2u, hosts.size());  // the entry without a server is skipped
  EXPECT_EQ("vc1.example", hosts[0].sHostName);
  EXPECT_EQ("vc1.example", hosts[0].sServerName);
  EXPECT_EQ("Pw!one-secret", hosts[0].sPassword);
  EXPECT_EQ("", hosts[1].sPassword);  // cannot be decrypted

  // The same entry object is passed again, so the empty password below also shows that the first
  // server's password is not carried over to the second.
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc2.example", entry.sServerName);
  EXPECT_EQ("", entry.sPassword);
  // The end is reported by an empty server name, not by a return value. A loop over the
  // credentials has to test for it, since the call after that begins again with the first entry.
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("", entry.sServerName);  // the end
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc1.example", entry.sServerName);  // starts over
  // The position is just past the first entry here, so without the rewind the next call would give
  // vc2.example.
  manager.rewindCredentials();
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc1.example", entry.sServerName);

  std::string user = "x", plain = "x", stored = "x";
  // Server names are matched without regard to case: the entry is written in lower case and asked
  // for in upper case.
  EXPECT_TRUE(manager.getCredentialsForServer("VC1.EXAMPLE", user, plain, stored));
  EXPECT_EQ("u1", user);
  EXPECT_EQ("Pw!one-secret", plain);
  EXPECT_FALSE(manager.getCredentialsForServer("vc9.example", user, plain, stored));
  // An unknown server empties the three outputs, so the values from the successful lookup before
  // it do not linger.
  EXPECT_TRUE(user.empty() && plain.empty() && stored.empty());

  std::string log = world.PlatformLog();
  // At least one line, not exactly one: several of the calls above go through the same entries,
  // and how often the message repeats is left open.
  EXPECT_LE(1, Lines(log, "a credential without a server is ignored"));
  EXPECT_LE(1, Lines(log, "credential for server [vc2.example]: stored password cannot be decrypted"));
}

TEST_F(MountingTest, ApplicationSettingsAnswerFromTheirEntries) {
  // Application 42 leads to instance 3, and the backup set is tied to client 30. Instance 4 and
  // application 43 are there for switching the instance and for the realm and bad number checks at
  // the end.
  world.Load(R"(<section name="Application">
      <instance id="3" type="101" hostName="vc-src.example"/>
      <instance id="4" type="100" hostName="esx-host.example"/>
      <application id="42" realmId="1" instanceId="3" clientId="30" backupSetId="9" guid="g-42" indexingVersion="2"
                   parentAppId="40" snapMountESXServer="esx-sub" proxyServerDetails="yes" snapFailoverResult="6"/>
      <application id="43" realmId="2" instanceId="3" clientId="abc"/>
      <backupSet id="9" clientId="30" settingsCode="4"/>
    </section>)");
  vsAppMgr manager;
  manager.setAppId(1, 42);
  EXPECT_EQ(0, manager.querySettings());
  EXPECT_TRUE(manager.isUseIndexingV2Enabled());
  EXPECT_TRUE(manager.QueryUseIndexingVersion(0, 42, 3, 0, 0));
  // Application 43 has no indexingVersion attribute, and a missing version counts as not using
  // version 2.
  EXPECT_FALSE(manager.QueryUseIndexingVersion(0, 43, 3, 0, 0));
  EXPECT_EQ(30u, manager.getClientId());
  EXPECT_EQ(9u, manager.getBackupSetId());
  EXPECT_EQ(42u, manager.getSubclientId());
  EXPECT_EQ("g-42", manager.getSubclientGUID());
  EXPECT_EQ("vc-src.example", manager.getHostName());
  EXPECT_EQ("esx-sub", manager.getSnapMountESXServer());
  EXPECT_TRUE(manager.IsProxyServerDetailsSet());
  EXPECT_EQ(6, manager.querySnapFailoverESXHostsProperties(false));
  EXPECT_EQ(101, manager.getInstanceType());
  EXPECT_EQ(4, manager.querySettingsForBackupSet(30, 9, false));
  // Set 9 exists, but for client 30. Both ids have to match, so asking with client 31 gives the
  // unknown entry code.
  EXPECT_EQ(vsAppMgr::kUnknownEntry, manager.querySettingsForBackupSet(31, 9, false));
  // The first argument is the application to look up and the second receives its parentAppId, 40
  // for application 42.
  int vm = 42, parent = 0;
  EXPECT_TRUE(manager.GetParentAppIdForVM(vm, parent));
  EXPECT_EQ(40, parent);

  // Querying an instance directly changes what the getters answer: the host name and type now come
  // from instance 4 instead of from the application's own instance 3.
  EXPECT_EQ(0, manager.querySettingsForInstance(4));
  EXPECT_EQ("esx-host.example", manager.getHostName());
  EXPECT_EQ(100, manager.getInstanceType());
  EXPECT_EQ(vsAppMgr::kUnknownEntry, manager.querySettingsForInstance(99));

  // Application 43 lives in realm 2 and its client id is malformed.
  manager.setAppId(1, 43);
  EXPECT_EQ(vsAppMgr::kUnknownEntry, manager.querySettings());
  manager.setAppId(2, 43);
  EXPECT_EQ(0, manager.querySettings());
  // A malformed number does not fail the query. The attribute reads as 0 and the log names the
  // section, element, attribute and value.
  EXPECT_EQ(0u, manager.getClientId());
  EXPECT_EQ(1, Lines(world.PlatformLog(),
                     "section [Application] <application id=\"43\">: attribute [clientId] value "
                     "[abc] is not an unsigned number; ignored"));
}

// --- messages -------------------------------------------------------------------------

TEST(Messages, SnapSrcPathOptionsRoundTrip) {
  VirtualServer::SnapSrcPathOptions options;
  options.incrementalReplication = 1;
  VirtualServer::SnapSrcPathDiskInfo disk;
  disk.diskName = "disk0.vmdk";
  // The angle brackets here and the ampersand in the filters would break the XML if Encode did not
  // escape them.
  disk.snapDiskName = "snap <0>.vmdk";
  disk.cbtId = "cid-1";
  disk.processed = 1;
  disk.startExtent = -7;
  options.diskInfoList.push_back(disk);
  // push_back copied the first disk, so the object can be reused. Fields not set again, such as
  // cbtId, keep the first disk's values in the second entry.
  disk.diskName = "disk1.vmdk";
  disk.processed = 0;
  // The largest signed 64-bit value; passing it through a double would round it up by one and fail
  // the comparison. The -7 above covers the sign.
  disk.startExtent = 9223372036854775807LL;
  options.diskInfoList.push_back(disk);
  options.diskFilters = {"disk1.vmdk", "a&b"};

  VirtualServer::SnapSrcPathOptions back;
  std::string error;
  ASSERT_TRUE(back.Decode(options.Encode(), &error)) << error;
  EXPECT_EQ(1, back.incrementalReplication);
  ASSERT_EQ(2u, back.diskInfoList.size());
  EXPECT_EQ("snap <0>.vmdk", back.diskInfoList[0].snapDiskName);
  EXPECT_EQ("cid-1", back.diskInfoList[0].cbtId);
  EXPECT_EQ(1, back.diskInfoList[0].processed);
  EXPECT_EQ(-7, back.diskInfoList[0].startExtent);
  EXPECT_EQ("disk1.vmdk", back.diskInfoList[1].diskName);
  EXPECT_EQ(9223372036854775807LL, back.diskInfoList[1].startExtent);
  EXPECT_EQ(options.diskFilters, back.diskFilters);
}

TEST(Messages, AbsentFieldsKeepTheirDefaultsAndUnknownOnesAreIgnored) {
  VirtualServer::SnapSrcPathOptions options;
  // Decode is called without an error string here, so that argument has to stay optional. The
  // unknown attribute and the unknown child element must not make it fail.
  ASSERT_TRUE(
      options.Decode("<SnapSrcPathOptions future=\"1\"><diskInfo diskName=\"d\"/><later/>"
                     "</SnapSrcPathOptions>"));
  EXPECT_EQ(0, options.incrementalReplication);
  ASSERT_EQ(1u, options.diskInfoList.size());
  EXPECT_EQ("", options.diskInfoList[0].cbtId);
  EXPECT_EQ(0, options.diskInfoList[0].processed);
  EXPECT_TRUE(options.diskFilters.empty());
}

TEST(Messages, MalformedOptionsAreRefusedAndLeaveDefaults) {
  // Covers text that is not complete XML, a wrong root, values that are no whole number or do not
  // fit, and a second root element. 99999999999999999999 is above 9223372036854775807, the signed
  // 64-bit limit. The nullptr is a case of its own, not an end marker: the loop passes it to
  // Decode too.
  const char* cases[] = {
      "",
      "not xml at all",
      "<SnapSrcPathOptions",
      "<Other/>",
      "<SnapSrcPathOptions incrementalReplication=\"yes\"/>",
      "<SnapSrcPathOptions incrementalReplication=\"99999999999999999999\"/>",
      "<SnapSrcPathOptions><diskInfo diskName=\"d\" processed=\"1.5\"/></SnapSrcPathOptions>",
      "<SnapSrcPathOptions><diskInfo startExtent=\"\"/></SnapSrcPathOptions>",
      "<SnapSrcPathOptions/><SnapSrcPathOptions/>",
      nullptr,
  };
  for (const char* xml : cases) {
    VirtualServer::SnapSrcPathOptions options;
    // Stale values go in first to show that a failing Decode resets the object. The case with
    // processed 1.5 also checks that a disk read halfway does not stay in the list.
    options.incrementalReplication = 5;
    options.diskFilters.push_back("stale");
    std::string error;
    EXPECT_FALSE(options.Decode(xml, &error)) << (xml ? xml : "(null)");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(0, options.incrementalReplication);
    EXPECT_TRUE(options.diskFilters.empty() && options.diskInfoList.empty());
  }
}

TEST_F(MountingTest, XmlFilesLoadAndRefuseClearly) {
  world.Load("");
  VirtualServer::VMSnapBackup description;
  description.backups.resize(1);
  description.backups[0].jobId = 5123;
  description.backups[0].datastores.resize(1);
  description.backups[0].datastores[0].name = "ds1";
  VirtualServer::VMInfo vm;
  vm.guid = kVmGuid;
  vm.name = "vm-one";
  // The largest unsigned 32-bit value, which would come back negative or be refused if it were
  // read as a signed int. The next field covers a negative number.
  vm.clientInfoId = 4294967295u;
  vm.clientInfoNumber = -2;
  vm.clientInfoText = "text";
  description.backups[0].datastores[0].vms.push_back(vm);
  std::string path = world.root() + "/description.xml";
  ASSERT_TRUE(vsXMLFile(path).Save(description));

  VirtualServer::VMSnapBackup back;
  vsXMLFile file(path);
  ASSERT_TRUE(file.Load(back)) << file.lastError();
  ASSERT_EQ(1u, back.backups.size());
  EXPECT_EQ(5123, back.backups[0].jobId);
  EXPECT_EQ("ds1", back.backups[0].datastores[0].name);
  VirtualServer::VMInfo const& got = back.backups[0].datastores[0].vms.at(0);
  EXPECT_EQ(kVmGuid, got.guid);
  EXPECT_EQ(4294967295u, got.clientInfoId);
  EXPECT_EQ(-2, got.clientInfoNumber);
  EXPECT_EQ("text", got.clientInfoText);

  vsXMLFile missing(world.root() + "/nothing.xml");
  // The target still holds the backup from the successful load, so the empty list afterwards shows
  // that a failed Load clears it.
  EXPECT_FALSE(missing.Load(back));
  EXPECT_NE(std::string::npos, missing.lastError().find("nothing.xml: not a readable file"));
  EXPECT_TRUE(back.backups.empty());

  std::string big = world.root() + "/big.xml";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the size without writing data, which gives a file one byte over the limit at almost no
  // cost.
  ASSERT_EQ(0, ftruncate(fd, vsXMLFile::kMaxFileSize + 1));
  close(fd);
  vsXMLFile tooBig(big);
  EXPECT_FALSE(tooBig.Load(back));
  EXPECT_NE(std::string::npos, tooBig.lastError().find("larger than")) << tooBig.lastError();

  // The file object was made before this rewrite and is used again, so Load has to read the disk
  // on each call. The error names the element, the attribute and the bad value.
  testsupport::WriteFile(path, "<VMSnapBackup><backup jobId=\"x\"/></VMSnapBackup>");
  EXPECT_FALSE(file.Load(back));
  EXPECT_NE(std::string::npos, file.lastError().find("<backup> attribute jobId [x]")) << file.lastError();
}

// --- numbered placeholders ----------------------------------------------------------

TEST(NumberedPlaceholders, AreReplacedByTheirArgument) {
  // Numbers start at 1, so {0} stays, as does a number with no argument for it, such as {2} with
  // one argument. {10} is read as ten, not as {1} followed by a zero. An argument that itself
  // looks like a placeholder is not expanded again, and a number too large to hold stays as text
  // instead of wrapping round to a valid one.
  struct Case {
    std::string pattern;
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {"VM [{1}]", {"vm-one"}, "VM [vm-one]"},
      {"{1}-{2}-{1}", {"a", "b"}, "a-b-a"},
      {"{2} stays", {"a"}, "{2} stays"},
      {"{0} {x} {} {1", {"a"}, "{0} {x} {} {1"},
      {"{10}", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
      {"{1}", {"{1}"}, "{1}"},
      {"no placeholder", {"a"}, "no placeholder"},
      {"{99999999999999999999}", {"a"}, "{99999999999999999999}"},
  };
  for (Case const& c : cases) EXPECT_EQ(c.expected, CZuString::Format(c.pattern, c.arguments)) << c.pattern;
}

// --- task options, flags and job options ------------------------------------------

TEST_F(MountingTest, TaskOptionsReadAsDeclared) {
  // Option 1 is plain, option 2 fails when read, and option 3 succeeds once and fails from the
  // second read on.
  world.Load(R"(<section name="Jobs"><job id="77">
      <taskOption number="1">abc</taskOption>
      <taskOption number="2" fail="true">x</taskOption>
      <taskOption number="3" failOnRead="2">once</taskOption>
    </job></section>)");
  char buffer[8];
  // Filled with a visible character so that a missing terminator would show up in the string
  // comparisons.
  std::memset(buffer, 'z', sizeof(buffer));
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 1, buffer, 4));  // exactly fits
  EXPECT_STREQ("abc", buffer);
  // "abc" needs four bytes with its terminator. With three the call fails instead of cutting the
  // text, and the buffer keeps what the previous read put there.
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 1, buffer, 3));  // would be cut
  EXPECT_STREQ("abc", buffer);
  // An undeclared option is a success with empty text. Callers can tell it from a failure, which
  // returns 0 and leaves the buffer alone.
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 9, buffer, 8));  // not declared
  EXPECT_STREQ("", buffer);
  // A fresh marker: the failing calls that follow, for a failing option, an unknown job and a null
  // buffer, must leave it in place.
  std::strcpy(buffer, "keep");
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 2, buffer, 8));
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(99, 1, buffer, 8));  // unknown job
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 1, nullptr, 8));
  EXPECT_STREQ("keep", buffer);
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));
  // A third read, because failOnRead marks where failing starts and not a single read that fails.
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));
  world.Load(R"(<section name="Jobs"><job id="77">
      <taskOption number="3" failOnRead="2">once</taskOption></job></section>)");
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));  // a reload counts afresh
}

TEST_F(MountingTest, TaskFlagsAndJobOptions) {
  world.Load(R"(<section name="Jobs"><job id="77">
      <taskFlag number="10">true</taskFlag>
      <taskFlag number="11">maybe</taskFlag>
      <taskFlag number="12" fail="1">true</taskFlag>
      <restoreOptions flag="1"><virtualServer instanceId="-4"/></restoreOptions>
    </job>
    <job id="78"><restoreOptions flag="x"/></job>
    <job id="79"><restoreOptions flag="4294967296"/></job></section>)");
  // Return codes run the other way from GetTaskOptionString: here 0 is success and anything else
  // is a failure.
  EvTask task(77, 0, nullptr, false);
  bool flag = false;
  EXPECT_EQ(0, task.getOptionBool(10, flag));
  EXPECT_TRUE(flag);
  // The flag was true from the read before, so this shows that an undeclared flag is actively set
  // to false and still counts as success.
  EXPECT_EQ(0, task.getOptionBool(13, flag));  // not declared
  EXPECT_FALSE(flag);
  // Set to true again so that a failure which wrote false would be noticed. Flag 11 is not a
  // boolean word and flag 12 is declared to fail.
  flag = true;
  EXPECT_NE(0, task.getOptionBool(11, flag));
  EXPECT_NE(0, task.getOptionBool(12, flag));
  EXPECT_TRUE(flag);  // untouched by failures
  EXPECT_NE(0, EvTask(99, 0, nullptr, false).getOptionBool(10, flag));

  vsJobMgr jobs;
  jobs.setJobId("77");
  ASSERT_TRUE(jobs.LoadJobOptions());
  EXPECT_EQ(1, jobs.getRestoreOptions().restoreFlag);
  EXPECT_EQ(-4, jobs.getRestoreOptions().virtualServer.instanceId);
  // Jobs 78 and 79 exist but have unusable flags: one is not a number, the other is 2 to the power
  // of 32, one more than 32 bits can hold. 99 is not declared, and "7x" and the empty text are no
  // job ids. The restore flag has to stay 0 in each case.
  for (const char* id : {"78", "79", "99", "7x", ""}) {
    vsJobMgr other;
    other.setJobId(id);
    EXPECT_FALSE(other.LoadJobOptions()) << id;
    EXPECT_EQ(0, other.getRestoreOptions().restoreFlag);
  }
}

// --- directory lookups and the index client ----------------------------------------

TEST_F(MountingTest, ClientDirectoryAndArchiveManager) {
  // Both sections replace the defaults of the same name, so the client exists as SN1 alone, and
  // finding it as "sn1" shows that case is ignored.
  world.Load(R"(<section name="Clients"><client name="SN1" id="12"/><client name="bad" id="-1"/></section>
    <section name="ArchiveManager"><archiveFile id="3" backupJobId="5123" name="af3"/>
      <archiveFile id="4" failCode="9"/><archiveFile id="5"/></section>)");
  unsigned long long id = 0;
  CZuError error;
  EXPECT_EQ(0, KYClient(1, "sn1", false, 0).getClientId(id, &error));
  EXPECT_EQ(12u, id);
  EXPECT_EQ(KYClient::kUnknownClient, KYClient(1, "sn2", false, 0).getClientId(id, &error));
  EXPECT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.Text().find("sn2"));
  // A client that is listed with an unusable id gets a code of its own, apart from the one for an
  // unknown client. The error argument may be null.
  EXPECT_EQ(KYClient::kBadEntry, KYClient(1, "bad", false, 0).getClientId(id, nullptr));

  ArMgrClientAPI archiveManager;
  GetAfileInfoReq_t request;
  GetAfileInfoRetCC_t answer;
  request.archiveFileId = 3;
  EXPECT_EQ(0, archiveManager.getAfileInfo(request, answer));
  EXPECT_EQ(5123, answer.backupJobId);
  EXPECT_EQ("af3", answer.archiveFileName);
  request.archiveFileId = 4;
  // The failCode of an entry is handed back unchanged as the result, which lets a test choose the
  // failure it wants.
  EXPECT_EQ(9, archiveManager.getAfileInfo(request, answer));
  // File 5 is listed but has no backupJobId, and gets the same answer as file 6, which is not
  // listed.
  request.archiveFileId = 5;
  EXPECT_EQ(ArMgrClientAPI::kUnknownEntry, archiveManager.getAfileInfo(request, answer));
  request.archiveFileId = 6;
  EXPECT_EQ(ArMgrClientAPI::kUnknownEntry, archiveManager.getAfileInfo(request, answer));
  EXPECT_NE(std::string::npos, answer.errorMessage.find("archive file 6"));
}

TEST_F(MountingTest, IndexClientCopiesPlainNamesOnly) {
  // The folder is given as a relative name and is looked up under the machine's root, where the
  // next lines put the file.
  world.Load("<section name=\"Index\"><value name=\"sIndexDir\">index</value></section>");
  testsupport::WriteFile(world.root() + "/index/backup_1.xml", "one");
  testsupport::WriteFile(world.root() + "/outside.xml", "secret-ish");
  vsIndexClient client(nullptr, nullptr, "sn1");
  std::string dest = world.root() + "/dest/sub";
  // Neither dest nor sub exists yet, so the download has to create the whole path.
  EXPECT_TRUE(client.DownloadMetadataFilesFromRemoteCache({"backup_1.xml"}, dest, 1, "g", ""));
  EXPECT_EQ("one", testsupport::ReadFile(dest + "/backup_1.xml"));
  // Path separators of both kinds, the two dot names and the empty name are refused. The file
  // behind the first one exists, so the refusal can't be mistaken for a missing file.
  for (std::string name : {"../outside.xml", "a/b", "..", ".", "", "a\\b"}) {
    EXPECT_FALSE(client.DownloadMetadataFilesFromRemoteCache({name}, dest, 1, "g", "")) << name;
  }
  EXPECT_FALSE(client.DownloadMetadataFilesFromRemoteCache({"missing.xml"}, dest, 1, "g", ""));
  EXPECT_FALSE(client.DownloadVMMetadataFiles("..", dest, 1, "t"));
  EXPECT_FALSE(client.DownloadVMMetadataFiles("no-such-vm", dest, 1, "t"));
  // Six names from the loop plus the ".." given as a VM make seven. "missing.xml" and "no-such-vm"
  // are plain names that fail later, because nothing is there, and so don't add a line.
  EXPECT_EQ(7, Lines(world.PlatformLog(), "refused: not a plain"));
  // From dest/sub, "../outside.xml" would have been written here.
  EXPECT_FALSE(testsupport::Exists(world.root() + "/dest/outside.xml"));

  // Reloading drops the Index section. The same client object notices, so the folder has to be
  // read from the settings at each download and not kept from construction.
  world.Load("");
  EXPECT_FALSE(client.DownloadMetadataFilesFromRemoteCache({"backup_1.xml"}, dest, 1, "g", ""));
  EXPECT_EQ(1, Lines(world.PlatformLog(), "no index folder configured"));
}

// --- job events and debug events ------------------------------------------------------

TEST_F(MountingTest, JobEventsAreOneEscapedLineEach) {
  world.Load("");
  KYRstJobClient client;
  // Before a successful init the call returns -1, and a refused init, as with the empty server
  // name below, writes no events either.
  EXPECT_EQ(-1, client.setPendingCauseAndEvent(0x5B000004, 3, 0, false, 300, false, 0, 0, 0, 0));
  EXPECT_TRUE(world.Events(55).empty());  // not initialised: nothing written
  EXPECT_FALSE(client.init("", 55, 2, false, nullptr));

  ASSERT_TRUE(client.init("mgmt.example", 55, 2, false, nullptr));
  client << "a]b[c\\d\ne";
  client << std::string("second");
  EXPECT_EQ(0, client.setPendingCauseAndEvent(0x5B000004, 3, 0, false, 300, false, 0, 0, 0, 0));
  // Distinct values let the expected "fixed" text prove the order of the parameters.
  EXPECT_EQ(0, client.setPendingCauseAndEvent(0x4800006A, 1, 2, true, 4, true, 5, 6, 7, 8));
  std::vector<std::string> events = world.Events(55);
  ASSERT_EQ(2u, events.size());
  EXPECT_NE(std::string::npos,
            events[0].find(" job 55 server [mgmt.example] event 0x5B000004 args 2 [a\\]b\\[c\\\\d\\ne] [second] "
                           "fixed [3 0 false 300 false 0 0 0 0]"))
      << events[0];
  // The arguments went with the first event.
  EXPECT_NE(std::string::npos, events[1].find("event 0x4800006A args 0 fixed [1 2 true 4 true 5 6 7 8]")) << events[1];
  // jobResults() already ends with a slash, so the file name is added directly.
  EXPECT_EQ(world.jobResults() + "JobEvents_55.txt", KYJobClient::EventsFilePath(55));
}

TEST_F(MountingTest, DebugEventsGoToTheirLog) {
  world.Load("");
  // The first argument is the function signature, printed as given before the colon; the rest
  // works like printf, with the format followed by its values.
  EvDebug::Debug("int main()", "value [%d]", 7);
  EvDebug::Error("int other()", "%s", "bad");
  std::string log = world.DebugLog();
  EXPECT_EQ(1, Lines(log, " int main(): value [7]"));
  EXPECT_EQ(1, Lines(log, " ERROR int other(): bad"));
}

}  // namespace
}  // namespace mounting
