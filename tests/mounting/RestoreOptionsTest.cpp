// The restore options and credentials of a job, case by case: where the
// server, the ESX host, the user and both password forms come from, and each
// failure with its log line. Real settings, real stored passwords.
#include <string>
#include <utility>
#include <vector>

#include "MountingWorld.h"

namespace mounting {
namespace {

// --- settings building blocks -------------------------------------------------

std::string Opt(int number, std::string const& text) {
  // Opt(77, "vc1.example") gives <taskOption number="77">vc1.example</taskOption>. The text goes
  // in unescaped, so it must already be valid XML content. Rows that need a failing read write the
  // element by hand, because the fail and failOnRead attributes have no parameter here.
  return "<taskOption number=\"" + std::to_string(number) + "\">" + text + "</taskOption>";
}

// Besides Opt results, entries may hold taskFlag and restoreOptions elements. The attributes land
// in the job tag itself, which is how one row makes the job options fail to load. The rows write
// flag 120015 as true, 1 and yes, and expect each spelling to keep the task's server.
std::string Job(std::string const& entries, std::string const& attributes = "") {
  return "<section name=\"Jobs\"><job id=\"4711\" " + attributes + ">" + entries + "</job></section>";
}

// A task asking for vc1.example through esx-a.example as taskuser.
const std::string kTaskUserAndPassword = Opt(75, "taskuser") + Opt(76, "{enc:Pw!task-secret}");
// Holds four options: 77 for the server, 82 for the ESX host, 75 for the user and 76 for the
// password. It must stay below kTaskUserAndPassword, since strings at namespace scope in one
// source file are built in the order they are declared. Rows that want another server combine
// kTaskUserAndPassword with their own option 77.
const std::string kFullTask = Opt(77, "vc1.example") + Opt(82, "esx-a.example") + kTaskUserAndPassword;

// Instance 3 (host vc-src.example): the application's instance.
const std::string kInstance3 = R"(
  <instance id="3" type="101" hostName="vc-src.example">
    <credential server="vc1.example" description="first" user="admin" password="{enc:Pw!vc1-secret}"/>
    <credential server="vc-src.example" user="srcadmin" password="{enc:Pw!src-secret}"/>
    <credential server="vc-dest.example" user="destadmin" password="{enc:Pw!dest-secret}"/>
    <credential server="vc-parent.example" user="p3admin" password="{enc:Pw!p3-secret}"/>
  </instance>)";
// Instance 4 (host vc-parent.example): the parent instance with indexing v2.
const std::string kInstance4 = R"(
  <instance id="4" type="101" hostName="vc-parent.example">
    <credential server="vc-parent.example" user="padmin" password="{enc:Pw!parent-secret}"/>
  </instance>)";
// Instance 5: the one a job's restore options may name.
const std::string kInstance5 = R"(
  <instance id="5" type="101" hostName="vc-five.example">
    <credential server="VC1.EXAMPLE" user="i5user" password="{enc:Pw!inst5-secret}"/>
  </instance>)";

// Passing instances replaces the three default ones, it does not add to them, so a row that needs
// instance 5 must keep the default or name it. The attributes must not repeat id, realmId,
// clientId or backupSetId, because XML forbids the same attribute twice in a tag. Whatever is in
// more follows the application element, which is where the parent application and the backup set
// go.
std::string Application(std::string const& attributes,
                        std::string const& instances = kInstance3 + kInstance4 + kInstance5,
                        std::string const& more = "") {
  // The realmId 1 and id 42 written here are the pair the test passes to setAppId and
  // getInPlaceRestoreOptions. Change one side and the other must follow.
  return "<section name=\"Application\">" + instances + "<application id=\"42\" realmId=\"1\" clientId=\"30\" " +
         "backupSetId=\"9\" " + attributes + "/>" + more + "</section>";
}

// No settingsCode is given, so these settings load without an error. All three default instances
// are present, and the job-options row relies on that: it switches to instance 5 and expects that
// instance's password for vc1.example, not the one from instance 3.
const std::string kV1 = Application("instanceId=\"3\" indexingVersion=\"1\" snapMountESXServer=\"esx-sub.example\"");
// Indexing version 2: the VM application's own settings are an error, the
// backup set's are fine, and application 40 is its parent on instance 4.
const std::string kV2Parent = R"(<application id="40" realmId="1" instanceId="4"
                                   snapMountESXServer="esx-parent.example"/><backupSet id="9" clientId="30"/>)";
// Both instances have an entry for vc-parent.example, but with different users: p3admin in
// instance 3 and padmin in instance 4. The user in a result therefore tells which instance was
// read. With engine 59 the rows expect padmin, while the cross-vc rows with engine 0 expect
// p3admin although the server name is the same.
const std::string kV2 = Application("instanceId=\"3\" settingsCode=\"5\" indexingVersion=\"2\" parentAppId=\"40\"",
                                    kInstance3 + kInstance4, kV2Parent);

// Indexing version 2 with settings that load cleanly: the parent instance is
// still the one the source-host and cross-vc steps read.
const std::string kV2Clean =
    Application("instanceId=\"3\" indexingVersion=\"2\" parentAppId=\"40\"", kInstance3 + kInstance4, kV2Parent);

// One row of the table. Rows are brace-initialized by position, so a field moved or inserted here
// shifts the meaning of the values after it in each row. Neighbouring strings or numbers that
// change places would still compile.
struct RestoreCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Application section followed by the job section, handed to world.Load as written. Tokens such
  // as {enc:X} in here do not go through Expand; only the expected strings do.
  std::string settings;
  // Decides how a credential entry is chosen when the default settings are used. With 101 or 402
  // the rows expect the first entry of the instance, with 100 the entry whose server matches the
  // ESX host, and with 102 none at all.
  int instanceType;
  // Either 0, 58 or 59. The value matters when the task's server differs from the source host:
  // with kV1, server vc-dest.example and engine 58, the ESX name ends up empty and no cross-vc
  // step runs. With engine 0 the same settings give esx-sub.example and the cross-vc log line.
  unsigned int engine;
  // False in one row only. That row repeats the failing snap failover setup, snapFailoverResult 6,
  // and expects success, which shows that the failover query belongs to snap restores.
  bool snapRestore;
  // The return value of getInPlaceRestoreOptions. A false row still lists all results, because
  // values found before the failure stay in the reader. With option 75 unreadable, for example,
  // server and ESX host are already set while user and passwords keep their presets.
  bool expected;
  // Expected results; "{enc:X}" is the stored form of X.
  std::string vcName, esxName, userName, plain, stored;
  // Log lines (after the operation name, "@" stands for it) and how often.
  std::vector<std::pair<std::string, int>> lines;
};

// Results left alone by the path taken.
const std::string P_VC = "preset-vc", P_ESX = "preset-esx", P_USER = "preset-user", P_PLAIN = "preset-plain",
                  P_STORED = "preset-stored";

// A token, not the stored text itself: Expand turns it into the real stored form when a row is
// checked. The plain text inside must stay the same as in kTaskUserAndPassword, or the rows that
// take the task's password fail.
const std::string kTaskStored = "{enc:Pw!task-secret}";

// Rows are grouped by the road taken: application settings, no server name, source host with a
// snap engine, cross-vc, failed option reads, and no task password. A P_ constant as a result
// means the path must not touch that value, while an empty string means it was cleared or set to
// nothing. A log count of 0 proves that a branch was not entered, so many rows list the line of
// the neighbouring branch with 0. When adding a row, follow the option reads in the order 77, 82,
// 75, 76 to see which results a failure leaves preset.
std::vector<RestoreCase> Cases() {
  return {
      // --- application settings ---------------------------------------------
      {"SettingsLoadIndexingNotConsulted",
       Application("instanceId=\"3\" snapMountESXServer=\"esx-sub.example\"") + Job(kFullTask),
       101,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"@ Failed to query indexing version.", 0},
        {"@ IndexingV2 enabled. Using parent instance.", 0},
        {"@:vc name:[vc1.example]", 1},
        {"@:esx name:[esx-a.example]", 1},
        {"@:user name:[taskuser]", 1},
        {"@:Pwd len:[{storedlen:Pw!task-secret}]", 1}}},
      {"SettingsErrorWithoutIndexingV2Fails",
       Application("instanceId=\"3\" settingsCode=\"5\" indexingVersion=\"1\"") + Job(kFullTask),
       101,
       0,
       true,
       false,
       P_VC,
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@ App Mgr initialization phase failed", 1}, {"@ IndexingV2 enabled. Using parent instance.", 0}}},
      {"SettingsErrorIndexingVersionUnknownFails",
       Application("instanceId=\"3\" settingsCode=\"5\"") + Job(kFullTask),
       101,
       0,
       true,
       false,
       P_VC,
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@ Failed to query indexing version.", 1}}},
      {"SettingsErrorIndexingV2UsesBackupSetAndParent",
       kV2 + Job(kFullTask),
       101,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"@ IndexingV2 enabled. Using parent instance.", 1},
        {"@: Fetched parentAppId [40] for vmAppId:[42]", 1},
        {"@: Failed to fetch parentAppId", 0}}},
      {"ParentAppIdMissingIsLoggedAndIgnored",
       Application("instanceId=\"3\" settingsCode=\"5\" indexingVersion=\"2\"", kInstance3, kV2Parent) + Job(kFullTask),
       101,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"@: Failed to fetch parentAppId for vmAppId:[42]", 1}, {"@: Fetched parentAppId [0] for vmAppId:[42]", 1}}},
      {"BackupSetSettingsErrorFails",
       Application("instanceId=\"3\" settingsCode=\"5\" indexingVersion=\"2\" parentAppId=\"40\"", kInstance3,
                   "<backupSet id=\"9\" settingsCode=\"7\"/>") +
           Job(kFullTask),
       101,
       0,
       true,
       false,
       P_VC,
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@ IndexingV2 enabled. Using parent instance.", 1}, {"@ App Mgr initialization phase failed", 1}}},

      // --- no server name: the default settings -------------------------------
      {"DefaultSettingsVirtualCenterInstance",
       kV1 + Job(Opt(82, "esx-a.example")),
       101,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "admin",
       "Pw!vc1-secret",
       "{enc:Pw!vc1-secret}",
       {{"@ Default settings taken", 1},
        {"@:esx name:[esx-a.example]", 1},
        {"@Virtual Center Instance", 1},
        {"@ server:[vc1.example]Username:[admin]", 1}}},
      {"DefaultSettingsESXFromSubclient",
       kV1 + Job(""),
       402,
       0,
       true,
       true,
       "vc1.example",
       "esx-sub.example",
       "admin",
       "Pw!vc1-secret",
       "{enc:Pw!vc1-secret}",
       {{"@ Snap mount proxy ESX server from Subclient [esx-sub.example]", 1}, {"@Virtual Center Instance", 1}}},
      {"DefaultSettingsESXInstanceTakesMatchingEntry",
       Application("instanceId=\"3\"", R"(<instance id="3" type="100" hostName="vc-src.example">
          <credential server="esx-x.example" user="rootx" password="{enc:Pw!esx-x-secret}"/>
          <credential server="ESX-A.EXAMPLE" user="root2" password="{enc:Pw!esx-a-secret}"/>
          <credential server="esx-z.example" user="rootz" password="{enc:Pw!esx-z-secret}"/>
        </instance>)") +
           Job(Opt(82, "esx-a.example")),
       100,
       0,
       true,
       true,
       "ESX-A.EXAMPLE",
       "esx-a.example",
       "root2",
       "Pw!esx-a-secret",
       "{enc:Pw!esx-a-secret}",
       {{"@:esx name:[esx-a.example]", 2}, {"@Virtual Center Instance", 0}}},
      {"DefaultSettingsWithoutEntries",
       Application("instanceId=\"3\"", "<instance id=\"3\" type=\"101\" hostName=\"vc-src.example\"/>") +
           Job(Opt(82, "esx-a.example")),
       101,
       0,
       true,
       true,
       "",
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@ Default settings taken", 1}, {"@:esx name:", 0}}},
      {"DefaultSettingsOtherInstanceTypeTakesNoEntry",
       kV1 + Job(Opt(82, "esx-a.example")),
       102,
       0,
       true,
       true,
       "",
       "esx-a.example",
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@:esx name:[esx-a.example]", 4}}},
      {"DefaultSettingsSnapFailoverQueryFails",
       Application("instanceId=\"3\" proxyServerDetails=\"true\" snapFailoverResult=\"6\"") + Job(""),
       101,
       0,
       true,
       false,
       "",
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@ Failed to get Snap Info Details", 1}, {"@ Default settings taken", 0}}},
      {"DefaultSettingsSnapFailoverNotAskedWithoutSnapRestore",
       Application("instanceId=\"3\" proxyServerDetails=\"true\" snapFailoverResult=\"6\"") +
           Job(Opt(82, "esx-a.example")),
       101,
       0,
       false,
       true,
       "vc1.example",
       "esx-a.example",
       "admin",
       "Pw!vc1-secret",
       "{enc:Pw!vc1-secret}",
       {{"@ Failed to get Snap Info Details", 0}}},
      {"DefaultSettingsOption82Unreadable",
       kV1 + Job("<taskOption number=\"82\" fail=\"true\"/>"),
       101,
       0,
       true,
       false,
       "",
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@Failed to check the optRstHostHostOrCluster name for this type of restore. Failing the restore", 1}}},

      // --- server name differs from the source host, VM-image snap engine ------
      {"SourceHostVMImageEngine",
       kV1 + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword),
       101,
       58,
       true,
       true,
       "vc-src.example",
       "",
       "srcadmin",
       "Pw!src-secret",
       "{enc:Pw!src-secret}",
       {{"@: ESX server for mounting snap:[]", 1}, {"@:User Login :[srcadmin]", 1}, {"@:vc name:", 0}}},
      {"SourceHostWithIndexingV2UsesParentInstance",
       kV2 + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword),
       101,
       59,
       true,
       true,
       "vc-parent.example",
       "",
       "padmin",
       "Pw!parent-secret",
       "{enc:Pw!parent-secret}",
       {{"@:User Login :[padmin]", 1}}},
      {"CleanSettingsIndexingV2SourceHostLoadsParent",
       kV2Clean + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword),
       101,
       59,
       true,
       true,
       "vc-parent.example",
       "",
       "padmin",
       "Pw!parent-secret",
       "{enc:Pw!parent-secret}",
       {{"@: Fetched parentAppId [40] for vmAppId:[42]", 1},
        {"@ IndexingV2 enabled. Using parent instance.", 0},
        {"@:User Login :[padmin]", 1}}},
      {"SourceHostComparisonIgnoresCase",
       kV1 + Job(Opt(77, "VC-SRC.EXAMPLE") + Opt(82, "esx-a.example") + kTaskUserAndPassword),
       101,
       58,
       true,
       true,
       "VC-SRC.EXAMPLE",
       "esx-a.example",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"@:User Login", 0}, {"@:vc name:[VC-SRC.EXAMPLE]", 1}}},
      {"SourceHostNotTakenForFailback",
       kV1 + Job(Opt(77, "vc-dest.example") + Opt(82, "esx-a.example") + kTaskUserAndPassword +
                 "<taskFlag number=\"120015\">true</taskFlag>"),
       101,
       58,
       true,
       true,
       "vc-dest.example",
       "esx-a.example",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"@:User Login", 0}}},
      {"FailbackFlagUnreadableCountsAsFalse",
       kV1 + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword + "<taskFlag number=\"120015\" fail=\"true\"/>"),
       101,
       58,
       true,
       true,
       "vc-src.example",
       "",
       "srcadmin",
       "Pw!src-secret",
       "{enc:Pw!src-secret}",
       {{"@ Failed to check if this is a failback replication job", 1}}},

      // --- server name given: cross-vc restores ---------------------------------
      {"CrossVcV1",
       kV1 + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword),
       101,
       0,
       true,
       true,
       "vc-src.example",
       "esx-sub.example",
       "srcadmin",
       "Pw!src-secret",
       "{enc:Pw!src-secret}",
       {{"@ Snap mount proxy ESX server from Subclient [esx-sub.example]", 1},
        {"@ This is a cross-vc V1 snap restore - Source [vc-src.example] Dest [vc-dest.example]", 1},
        {"@:user name:[srcadmin]", 1}}},
      {"CrossVcV1FailbackKeepsServer",
       kV1 + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword + "<taskFlag number=\"120015\">1</taskFlag>"),
       101,
       0,
       true,
       true,
       "vc-dest.example",
       "esx-sub.example",
       "destadmin",
       "Pw!dest-secret",
       "{enc:Pw!dest-secret}",
       {{"@ This is a cross-vc V1 snap restore - Source [vc-src.example] Dest [vc-dest.example]", 1}}},
      {"ServerIsSourceHostUsesTask",
       kV1 + Job(Opt(77, "vc-src.example") + kTaskUserAndPassword),
       101,
       0,
       true,
       true,
       "vc-src.example",
       "esx-sub.example",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"cross-vc", 0}, {"@:user name:[taskuser]", 1}}},
      {"CrossVcV2",
       Application("instanceId=\"3\" settingsCode=\"5\" indexingVersion=\"2\" parentAppId=\"40\"",
                   kInstance3 + kInstance4, kV2Parent) +
           Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword),
       101,
       0,
       true,
       true,
       "vc-parent.example",
       "esx-parent.example",
       "p3admin",
       "Pw!p3-secret",
       "{enc:Pw!p3-secret}",
       {{"@: ESX name for mounting snap :[esx-parent.example]", 1},
        {"@ This is a cross-vc V2 snap restore - Source [vc-parent.example] Dest [vc-dest.example]", 1},
        {"@:user name:[p3admin]", 1}}},
      {"CleanSettingsIndexingV2CrossVcLoadsParent",
       kV2Clean + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword),
       101,
       0,
       true,
       true,
       "vc-parent.example",
       "esx-parent.example",
       "p3admin",
       "Pw!p3-secret",
       "{enc:Pw!p3-secret}",
       {{"@: Fetched parentAppId [40] for vmAppId:[42]", 1},
        {"@ This is a cross-vc V2 snap restore - Source [vc-parent.example] Dest [vc-dest.example]", 1}}},
      {"CrossVcV2FailbackKeepsServer",
       kV2 + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword + "<taskFlag number=\"120015\">yes</taskFlag>"),
       101,
       0,
       true,
       true,
       "vc-dest.example",
       "esx-parent.example",
       "destadmin",
       "Pw!dest-secret",
       "{enc:Pw!dest-secret}",
       {{"@ This is a cross-vc V2 snap restore", 1}}},
      {"ServerIsParentHostUsesTask",
       kV2 + Job(Opt(77, "VC-PARENT.example") + kTaskUserAndPassword),
       101,
       0,
       true,
       true,
       "VC-PARENT.example",
       "esx-parent.example",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"cross-vc", 0}, {"@: ESX name for mounting snap :[esx-parent.example]", 1}}},
      {"NoESXHostAnywhereUsesTask",
       Application("instanceId=\"3\" indexingVersion=\"1\"") + Job(Opt(77, "vc-dest.example") + kTaskUserAndPassword),
       101,
       0,
       true,
       true,
       "vc-dest.example",
       "",
       "taskuser",
       "Pw!task-secret",
       kTaskStored,
       {{"@ Snap mount proxy ESX server from Subclient []", 1}, {"cross-vc", 0}}},

      // --- task option failures ------------------------------------------------------
      // A first read of option 77 that fails is no "no server name": the
      // default road would take another server's credentials.
      {"Option77TooLongFails",
       kV1 + Job(Opt(77, std::string(1024, 'v')) + Opt(82, "esx-a.example")),
       101,
       0,
       true,
       false,
       P_VC,
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@Failed to check the server name for this type of restore. Failing the restore", 1},
        {"@ Default settings taken", 0}}},
      {"Option77UnreadableFails",
       kV1 + Job("<taskOption number=\"77\" fail=\"true\"/>" + Opt(82, "esx-a.example")),
       101,
       0,
       true,
       false,
       P_VC,
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@Failed to check the server name for this type of restore. Failing the restore", 1},
        {"@ Default settings taken", 0}}},
      {"Option77SecondReadFails",
       kV1 + Job("<taskOption number=\"77\" failOnRead=\"2\">vc1.example</taskOption>" + kTaskUserAndPassword),
       101,
       0,
       true,
       false,
       "vc1.example",
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@Failed to check the server name for this type of restore. Failing the restore", 1}}},
      {"Option82Unreadable",
       kV1 + Job(Opt(77, "vc1.example") + "<taskOption number=\"82\" fail=\"1\"/>" + kTaskUserAndPassword),
       101,
       0,
       true,
       false,
       "vc1.example",
       P_ESX,
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@Failed to check the optRstHostHostOrCluster name for this type of restore. Failing the restore", 1}}},
      {"Option75Unreadable",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") + "<taskOption number=\"75\" fail=\"true\"/>"),
       101,
       0,
       true,
       false,
       "vc1.example",
       "esx-a.example",
       P_USER,
       P_PLAIN,
       P_STORED,
       {{"@Failed to check the user id for this type of restore. Failing the restore", 1}}},
      {"Option76Unreadable",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") + Opt(75, "taskuser") +
                 "<taskOption number=\"76\" fail=\"true\"/>"),
       101,
       0,
       true,
       false,
       "vc1.example",
       "esx-a.example",
       "taskuser",
       P_PLAIN,
       P_STORED,
       {{"@Failed to check the user password for this type of restore. Failing the restore", 1}}},
      {"TaskPasswordNotDecryptable",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") + Opt(75, "taskuser") + Opt(76, "enc1:AAAA")),
       101,
       0,
       true,
       false,
       "vc1.example",
       "esx-a.example",
       "taskuser",
       "",
       "enc1:AAAA",
       {{"@:Pwd len:[9]", 1}, {"@Failed to get the decrypted password", 1}}},

      // --- no task password: the instance's credential entries ----------------
      {"NoTaskPasswordESXInstanceKeepsTaskUser",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") + Opt(75, "taskuser")),
       100,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "taskuser",
       "Pw!vc1-secret",
       "{enc:Pw!vc1-secret}",
       {{"@: Receiving Job Options", 1},
        {"@: Getting the pwd from instance level", 1},
        {"@: Instance Id got from the task xml", 0}}},
      {"NoTaskUserTakesEntryUser",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example")),
       100,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "admin",
       "Pw!vc1-secret",
       "{enc:Pw!vc1-secret}",
       {{"@:user name:[]", 1}, {"@:Pwd len:[0]", 1}}},
      {"NoTaskPasswordNoMatchingEntry",
       kV1 + Job(Opt(77, "vc9.example") + Opt(82, "esx-a.example") + Opt(75, "taskuser")),
       100,
       0,
       true,
       true,
       "vc9.example",
       "esx-a.example",
       "taskuser",
       P_PLAIN,
       P_STORED,
       {{"@: Getting the pwd from instance level", 1}}},
      {"NoTaskPasswordInstanceFromJobOptions",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") + Opt(75, "taskuser") +
                 "<restoreOptions flag=\"1\"><virtualServer instanceId=\"5\"/></restoreOptions>"),
       101,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "taskuser",
       "Pw!inst5-secret",
       "{enc:Pw!inst5-secret}",
       {{"@: Instance Id got from the task xml : 5 ", 1}}},
      {"NoTaskPasswordFlagNotOneKeepsApplicationInstance",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") +
                 "<restoreOptions flag=\"0\"><virtualServer instanceId=\"5\"/></restoreOptions>"),
       101,
       0,
       true,
       true,
       "vc1.example",
       "esx-a.example",
       "admin",
       "Pw!vc1-secret",
       "{enc:Pw!vc1-secret}",
       {{"@: Instance Id got from the task xml", 0}}},
      {"NoTaskPasswordInstanceIdZeroFails",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") + "<restoreOptions flag=\"1\"/>"),
       301,
       0,
       true,
       false,
       "vc1.example",
       "esx-a.example",
       "",
       P_PLAIN,
       P_STORED,
       {{"@: Failed to get Instance Id from the task xml", 1}}},
      {"NoTaskPasswordUnknownInstanceFails",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example") +
                 "<restoreOptions><virtualServer instanceId=\"99\"/></restoreOptions>"),
       601,
       0,
       true,
       false,
       "vc1.example",
       "esx-a.example",
       "",
       P_PLAIN,
       P_STORED,
       {{"@: Instance Id got from the task xml : 99 ", 1}, {"@: Failed to credentials for Instance Id - 99.", 1}}},
      {"NoTaskPasswordJobOptionsNotLoaded",
       kV1 + Job(Opt(77, "vc1.example") + Opt(82, "esx-a.example"), "failLoadOptions=\"true\""),
       100,
       0,
       true,
       false,
       "vc1.example",
       "esx-a.example",
       "",
       P_PLAIN,
       P_STORED,
       {{"@: Receiving Job Options", 1}, {"@: Failed to recieve the Job Options", 1}}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RestoreCase. Without it, a failing row would be printed as the raw bytes of the struct instead
// of its name.
void PrintTo(RestoreCase const& c, std::ostream* os) { *os << c.name; }

// Takes the world from MountingTest and the row from WithParamInterface. GoogleTest builds a new
// fixture object for each row.
class RestoreOptionsTest : public MountingTest, public ::testing::WithParamInterface<RestoreCase> {
 protected:
  // Works on its own copy of the text and replaces three kinds of token: {storedlen:X} by the
  // length of X's stored form, {enc:X} by the stored form, and @ by the operation name. Text
  // without tokens, such as preset-stored or enc1:AAAA, comes back unchanged. Each brace token
  // needs its closing brace, and X cannot contain one.
  std::string Expand(std::string text) {
    // The search restarts at the front after each replacement. That ends because a token is
    // replaced by digits, which cannot form a new token.
    for (std::string::size_type pos = text.find("{storedlen:"); pos != std::string::npos;
         pos = text.find("{storedlen:")) {
      std::string::size_type end = text.find('}', pos);
      // 11 is the length of "{storedlen:". For "{storedlen:Pw!task-secret}" alone, pos is 0 and
      // end is 25, so the 14 characters from position 11 are taken.
      std::string plain = text.substr(pos + 11, end - pos - 11);
      // The extra 1 removes the closing brace too, 26 characters in the example. The logged length
      // is that of the stored form, not of the plain password: the row with the stored text
      // enc1:AAAA expects 9.
      text.replace(pos, end - pos + 1, std::to_string(world.Stored(plain).size()));
    }
    for (std::string::size_type pos = text.find("{enc:"); pos != std::string::npos; pos = text.find("{enc:")) {
      std::string::size_type end = text.find('}', pos);
      // 5 is the length of "{enc:". In "{enc:Pw!vc1-secret}" the brace is at 18, so 13 characters
      // are the plain password and 19 are replaced.
      std::string plain = text.substr(pos + 5, end - pos - 5);
      // Both this text and the reader's value must come out the same for the same password, so the
      // comparison relies on Stored giving a repeatable result.
      text.replace(pos, end - pos + 1, world.Stored(plain));
    }
    // Continues one character after the last hit, so the operation name just inserted does not
    // have its first character searched again.
    for (std::string::size_type pos = text.find('@'); pos != std::string::npos; pos = text.find('@', pos + 1)) {
      // Only the @ itself is replaced, so the character after it counts. "@ Default", "@:vc name"
      // and "@Failed" expect a space, a colon and nothing after the operation name, just as the
      // log has them.
      text.replace(pos, 1, kRestore);
    }
    return text;
  }
};

// Runs one row: load the settings, fill the reader with presets, resolve once, then compare the
// return value, the five results and the log. The checks are EXPECT, so one mismatch does not hide
// the others and the cleanup at the end is still reached.
TEST_P(RestoreOptionsTest, ResolvesAsTheTableSays) {
  RestoreCase const& c = GetParam();
  // Comes before the reader is made, so the row's settings are in place for whatever the reader
  // looks up.
  world.Load(c.settings);
  // Only the instance type and the engine vary by row; the other fields keep their defaults.
  ReaderSetup setup;
  setup.instanceType = c.instanceType;
  setup.engine = c.engine;
  std::unique_ptr<TestReader> reader = world.NewReader(setup);
  // Set straight on the member, since the row's flag is not passed through ReaderSetup here.
  reader->m_bSnapRestore = c.snapRestore;
  // Every row uses the same single archive file, id 3; the table does not vary it.
  reader->m_vecAFileIDs.push_back(AFileID{3, false});
  // The presets are distinct and not empty, so a result that was left alone can be told from one
  // that was cleared. In DefaultSettingsWithoutEntries the server name must become empty while the
  // other four keep their presets.
  reader->m_sVCName = P_VC;
  reader->m_sESXName = P_ESX;
  reader->m_sUserName = P_USER;
  reader->m_sPassword = P_STORED;
  // The decrypted password is not reached through the reader, unlike the stored one above, so it
  // has to be preset separately and cleared again at the end.
  m_ProxyDecryptedPassword = P_PLAIN;
  reader->m_AppMgr.setAppId(1, 42);

  EXPECT_EQ(c.expected, reader->getInPlaceRestoreOptions(1, 42));
  // Compares the exact spelling, which also settles whose spelling wins when names match without
  // regard to case. The default settings keep the entry's ESX-A.EXAMPLE, while a server named by
  // the task stays VC-SRC.EXAMPLE.
  EXPECT_EQ(c.vcName, reader->m_sVCName);
  // An empty name and the preset are different outcomes. SourceHostVMImageEngine expects empty,
  // but DefaultSettingsWithoutEntries expects the preset even though option 82 names a host.
  EXPECT_EQ(c.esxName, reader->m_sESXName);
  // User and password may come from different places: with a task user but no task password, the
  // rows expect taskuser together with the instance's password. Only when the task has no user
  // does the entry's user, such as admin, take its place.
  EXPECT_EQ(c.userName, reader->m_sUserName);
  // A failed decryption leaves this empty rather than preset, while the stored form is already the
  // task's: the enc1:AAAA row expects exactly that pair.
  EXPECT_EQ(c.plain, m_ProxyDecryptedPassword);
  // Expanded here because a row holds either a token or a literal, and literals pass through
  // unchanged.
  EXPECT_EQ(Expand(c.stored), reader->m_sPassword);

  std::string log = world.ReaderLog();
  // The counts are exact, not minimums. They also show how far a search went: the ESX name line is
  // expected twice when the second of three entries matches, and four times when instance type 102
  // goes through all four entries of instance 3 without taking one.
  for (auto const& line : c.lines) {
    // The message carries the expanded line and the whole log, since the row's own text still has
    // its tokens and a bare count would not show what was logged instead.
    EXPECT_EQ(line.second, Lines(log, Expand(line.first))) << "log line: " << Expand(line.first) << "\n" << log;
  }
  // A password, in either form, never reaches the log.
  EXPECT_EQ(std::string::npos, log.find(reader->m_sPassword)) << log;
  // Empties the value so that the password of this row is not left over for a later test.
  m_ProxyDecryptedPassword.clear();
}

// The row's name replaces the default index, so a single case can be picked with a filter ending
// in /CrossVcV1, and it stays valid when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Table, RestoreOptionsTest, ::testing::ValuesIn(Cases()),
                         [](::testing::TestParamInfo<RestoreCase> const& info) { return info.param.name; });

// The resolution feeds OpenArchiveFile: its failure fails the open with the
// open's own line, and no service is created.
TEST_F(MountingTest, FailedRestoreOptionsFailOpenArchiveFile) {
  // Option 77 is readable and option 82 is not, so the resolution gets past the server name and
  // fails at the ESX host, as in the row Option82Unreadable.
  world.Load(kV1 + Job(Opt(77, "vc1.example") + "<taskOption number=\"82\" fail=\"1\"/>"));
  std::unique_ptr<TestReader> reader = world.NewReader();
  // Goes through the public call with the default job id and archive file 3, instead of calling
  // getInPlaceRestoreOptions directly as the table does.
  EXPECT_EQ(-1, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  // Exactly one line, so the failure is reported once by the open itself.
  EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::OpenArchiveFile: Failed to in place restore options"));
  // This and the next check look at both sides: the reader holds no VM info object, and the
  // service log shows no create call, which would reveal one that was made and dropped again.
  EXPECT_EQ(nullptr, reader->m_pVMInfo);
  EXPECT_EQ(0, Lines(world.ServiceLog(), "Create instanceType"));
}

}  // namespace
}  // namespace mounting
