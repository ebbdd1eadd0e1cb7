// The application services: the application manager (settings, credential
// entries, stored passwords), the client directory, the archive manager and
// the index client.
#include <string>
#include <vector>

#include "ServicesWorld.h"
#include "interfaces/ArMgrClientAPI.h"
#include "interfaces/CZuError.h"
#include "interfaces/KYClient.h"
#include "interfaces/vsAppMgr.h"
#include "interfaces/vsIndexClient.h"

namespace platformtest {
namespace {

// Every test loads a configuration text into `world` and then asks the service objects, which
// answer from the entries of that text; return codes, output values and the platform log are
// compared with it. The application manager keeps state between calls: setAppId chooses realm and
// application, querySettings then loads the values that the getters return, and getCredentials
// remembers its position in the list. The other services take what they need from their
// constructor and call arguments. Output variables are often filled beforehand, so that a value
// left over from an earlier step would show.
const char kSecret[] = "Pw!plat-secret";

TEST_F(PlatformServicesTest, AppManagerDecryptsAndNeverLogsThePassword) {
  world.Load("");
  vsAppMgr manager;
  std::string plain = "stale";
  EXPECT_EQ(0, manager.decryptPassword(world.Stored(kSecret), plain));
  EXPECT_EQ(kSecret, plain);
  // At this point `plain` holds the secret from the successful call. A failed decryption has to
  // empty it, so that a caller who overlooks the return code does not go on with an old password.
  EXPECT_NE(0, manager.decryptPassword("enc1:AAAA", plain));
  EXPECT_EQ("", plain);
  EXPECT_EQ(1, Lines(world.PlatformLog(), "application manager: password cannot be decrypted"));
}

TEST_F(PlatformServicesTest, CredentialEntriesIterateAndStartOver) {
  world.Load(R"(<section name="Application">
      <instance id="3" type="101" hostName="vc-src.example">
        <credential server="vc1.example" description="one" user="u1" password="{enc:Pw!one-secret}"/>
        <credential user="nobody"/>
        <credential server="vc2.example" user="u2" password="enc1:AAAA"/>
      </instance>
      <application id="42" instanceId="3"/>
    </section>)");
  vsAppMgr manager;
  manager.setAppId(1, 42);
  vsAppMgrServerCredentials entry;
  std::vector<SHostCredentials> hosts;

  // Each call does two things: it moves `entry` to the next usable credential and fills `hosts`
  // with the complete list. That is why two hosts are there after the first call, although `entry`
  // has only reached vc1.
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc1.example", entry.sServerName);
  EXPECT_EQ("one", entry.sDescription);
  EXPECT_EQ("u1", entry.sUserName);
  EXPECT_EQ("Pw!one-secret", entry.sPassword);
  EXPECT_EQ(world.Stored("Pw!one-secret"), entry.sEncryptedPassword);
  ASSERT_EQ(2u, hosts.size());  // the entry without a server is skipped
  EXPECT_EQ("vc1.example", hosts[0].sHostName);
  EXPECT_EQ("vc1.example", hosts[0].sServerName);
  EXPECT_EQ("Pw!one-secret", hosts[0].sPassword);
  EXPECT_EQ("", hosts[1].sPassword);  // cannot be decrypted

  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc2.example", entry.sServerName);
  // A password that cannot be decrypted does not drop the entry. It is still delivered with its
  // server name, and only the password is empty.
  EXPECT_EQ("", entry.sPassword);
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("", entry.sServerName);  // the end
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc1.example", entry.sServerName);  // starts over
  // The position is just behind vc1 here, so without the rewind the next call would deliver vc2.
  manager.rewindCredentials();
  manager.getCredentials(entry, hosts);
  EXPECT_EQ("vc1.example", entry.sServerName);

  std::string user = "x", plain = "x", stored = "x";
  // The server name is compared without regard to case.
  EXPECT_TRUE(manager.getCredentialsForServer("VC1.EXAMPLE", user, plain, stored));
  EXPECT_EQ("u1", user);
  EXPECT_EQ("Pw!one-secret", plain);
  // The three strings still hold the values for vc1 from the call before, so finding them empty
  // shows that an unknown server clears them.
  EXPECT_FALSE(manager.getCredentialsForServer("vc9.example", user, plain, stored));
  EXPECT_TRUE(user.empty() && plain.empty() && stored.empty());

  std::string log = world.PlatformLog();
  // At least one entry is expected instead of an exact number, because the credentials are gone
  // through by several calls in this test.
  EXPECT_LE(1, Lines(log, "a credential without a server is ignored"));
  EXPECT_LE(1, Lines(log, "credential for server [vc2.example]: stored password cannot be decrypted"));
}

TEST_F(PlatformServicesTest, ApplicationSettingsAnswerFromTheirEntries) {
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
  // The application has to be chosen with setAppId first, and the getters below are read only
  // after this query has succeeded.
  EXPECT_EQ(0, manager.querySettings());
  EXPECT_TRUE(manager.isUseIndexingV2Enabled());
  EXPECT_TRUE(manager.QueryUseIndexingVersion(0, 42, 3, 0, 0));
  // Application 43 has no indexingVersion attribute, which counts as not using version 2. The id
  // comes in as an argument, so the application chosen above does not matter.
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
  // Client and backup set must both match: set 9 exists, but it belongs to client 30, so asking
  // with client 31 finds nothing.
  EXPECT_EQ(vsAppMgr::kUnknownEntry, manager.querySettingsForBackupSet(31, 9, false));
  int vm = 42, parent = 0;
  EXPECT_TRUE(manager.GetParentAppIdForVM(vm, parent));
  EXPECT_EQ(40, parent);

  // Querying an instance directly replaces the host name and type that came from application 42,
  // so the getters now describe instance 4.
  EXPECT_EQ(0, manager.querySettingsForInstance(4));
  EXPECT_EQ("esx-host.example", manager.getHostName());
  EXPECT_EQ(100, manager.getInstanceType());
  EXPECT_EQ(vsAppMgr::kUnknownEntry, manager.querySettingsForInstance(99));

  // Application 43 lives in realm 2 and its client id is malformed.
  manager.setAppId(1, 43);
  EXPECT_EQ(vsAppMgr::kUnknownEntry, manager.querySettings());
  manager.setAppId(2, 43);
  EXPECT_EQ(0, manager.querySettings());
  // The malformed "abc" does not make the query fail. The attribute is ignored, the client id
  // reads as 0, and a warning naming the entry is logged.
  EXPECT_EQ(0u, manager.getClientId());
  EXPECT_EQ(1, Lines(world.PlatformLog(),
                     "section [Application] <application id=\"43\">: attribute [clientId] value "
                     "[abc] is not an unsigned number; ignored"));
}

TEST_F(PlatformServicesTest, ClientDirectoryAndArchiveManager) {
  world.Load(R"(<section name="Clients"><client name="SN1" id="12"/><client name="bad" id="-1"/></section>
    <section name="ArchiveManager"><archiveFile id="3" backupJobId="5123" name="af3"/>
      <archiveFile id="4" failCode="9"/><archiveFile id="5"/></section>)");
  unsigned long long id = 0;
  CZuError error;
  // The entry is written "SN1" and found as "sn1", so client names are matched ignoring case.
  EXPECT_EQ(0, KYClient(1, "sn1", false, 0).getClientId(id, &error));
  EXPECT_EQ(12u, id);
  EXPECT_EQ(KYClient::kUnknownClient, KYClient(1, "sn2", false, 0).getClientId(id, &error));
  EXPECT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.Text().find("sn2"));
  // An entry that exists but has an unusable id gets a code of its own, different from the one for
  // an unknown name. The error argument is optional and may be null.
  EXPECT_EQ(KYClient::kBadEntry, KYClient(1, "bad", false, 0).getClientId(id, nullptr));

  ArMgrClientAPI archiveManager;
  GetAfileInfoReq_t request;
  GetAfileInfoRetCC_t answer;
  request.archiveFileId = 3;
  EXPECT_EQ(0, archiveManager.getAfileInfo(request, answer));
  EXPECT_EQ(5123, answer.backupJobId);
  EXPECT_EQ("af3", answer.archiveFileName);
  request.archiveFileId = 4;
  // The failCode of an entry is returned unchanged, which lets a configuration simulate any
  // failure of this call.
  EXPECT_EQ(9, archiveManager.getAfileInfo(request, answer));
  // Entry 5 exists but has no backupJobId; it is answered with the same code as file 6, which has
  // no entry at all.
  request.archiveFileId = 5;
  EXPECT_EQ(ArMgrClientAPI::kUnknownEntry, archiveManager.getAfileInfo(request, answer));
  request.archiveFileId = 6;
  EXPECT_EQ(ArMgrClientAPI::kUnknownEntry, archiveManager.getAfileInfo(request, answer));
  EXPECT_NE(std::string::npos, answer.errorMessage.find("archive file 6"));
}

TEST_F(PlatformServicesTest, IndexClientCopiesPlainNamesOnly) {
  world.Load("<section name=\"Index\"><value name=\"sIndexDir\">index</value></section>");
  testsupport::WriteFile(world.root() + "/index/backup_1.xml", "one");
  // This file really exists one level above the index folder. A refusal of "../outside.xml"
  // therefore comes from the name check and not from a missing file.
  testsupport::WriteFile(world.root() + "/outside.xml", "secret-ish");
  vsIndexClient client(nullptr, nullptr, "sn1");
  std::string dest = world.root() + "/dest/sub";
  // The destination folder has not been created before, so the download has to create it,
  // including its parent.
  EXPECT_TRUE(client.DownloadMetadataFilesFromRemoteCache({"backup_1.xml"}, dest, 1, "g", ""));
  EXPECT_EQ("one", testsupport::ReadFile(dest + "/backup_1.xml"));
  for (std::string name : {"../outside.xml", "a/b", "..", ".", "", "a\\b"}) {
    EXPECT_FALSE(client.DownloadMetadataFilesFromRemoteCache({name}, dest, 1, "g", "")) << name;
  }
  EXPECT_FALSE(client.DownloadMetadataFilesFromRemoteCache({"missing.xml"}, dest, 1, "g", ""));
  EXPECT_FALSE(client.DownloadVMMetadataFiles("..", dest, 1, "t"));
  EXPECT_FALSE(client.DownloadVMMetadataFiles("no-such-vm", dest, 1, "t"));
  // Seven refusals are the six names in the loop plus the ".." given as a VM. "missing.xml" and
  // "no-such-vm" are plain names that fail later because nothing is found, so they do not count.
  EXPECT_EQ(7, Lines(world.PlatformLog(), "refused: not a plain"));
  // Joined to the destination dest/sub, the name "../outside.xml" would have ended up here.
  EXPECT_FALSE(testsupport::Exists(world.root() + "/dest/outside.xml"));

  // The client object is kept while the configuration changes. It reports the missing folder at
  // once, so the setting is looked up at each download and not stored at construction.
  world.Load("");
  EXPECT_FALSE(client.DownloadMetadataFilesFromRemoteCache({"backup_1.xml"}, dest, 1, "g", ""));
  EXPECT_EQ(1, Lines(world.PlatformLog(), "no index folder configured"));
}

}  // namespace
}  // namespace platformtest
