// The application manager of the local platform, over section "Application":
//
//   <application id= realmId= instanceId= clientId= backupSetId= guid=
//                indexingVersion= parentAppId= snapMountESXServer=
//                proxyServerDetails= snapFailoverResult= settingsCode=/>
//   <instance id= type= hostName=> <credential server= description= user=
//                password="enc1:..."/>... </instance>
//   <backupSet id= clientId= settingsCode=/>
//
// Every getter looks its entry up when called.
#include "interfaces/vsAppMgr.h"

#include <vector>

#include "platform/app/PlatformLog.h"
#include "platform/app/SettingsEntries.h"
#include "platform/security/Passwords.h"
#include "platform/settings/Settings.h"
#include "platform/strings/TextNumbers.h"

// Holds only ids and a cursor, no settings nodes; the entries are found again from these on each
// call.
struct vsAppMgr::Impl {
  unsigned long long realmId = 0;
  unsigned long long appId = 0;
  bool instanceChosen = false;  // querySettingsForInstance replaced the application's instance
  long long instanceId = 0;
  // Index of the credential the next getCredentials call hands out, counted in the filtered list
  // from CredentialNodes. Selecting or querying an application, backup set or instance sets it
  // back to 0.
  size_t nextCredential = 0;

  pugi::xml_node Application() const { return platform::FindApplication(realmId, appId); }

  // An instance picked by querySettingsForInstance wins over the application's own instanceId. If
  // neither leads to an entry the node is empty, and the getters built on it return their
  // defaults.
  pugi::xml_node Instance() const {
    if (instanceChosen) return platform::FindInstance(instanceId);
    int64_t id = 0;
    if (!platform::EntryInt64(Application(), "instanceId", &id)) return pugi::xml_node();
    return platform::FindInstance(id);
  }
};

namespace {

// The credential entries of an instance, in file order; entries without a
// server name are skipped (an empty server name marks the end).
std::vector<pugi::xml_node> CredentialNodes(pugi::xml_node const& instance) {
  std::vector<pugi::xml_node> nodes;
  for (pugi::xml_node n : instance.children("credential")) {
    // Such an entry must not reach getCredentials, where its empty server name would look like the
    // end of the list. Of three entries with the second lacking a server, two remain, at indexes 0
    // and 1.
    if (platform::EntryText(n, "server").empty()) {
      platform::LogPlatform(
          "settings: section [Application] <instance id=\"%s\">: a credential without a server is "
          "ignored",
          instance.attribute("id").value());
      continue;
    }
    nodes.push_back(n);
  }
  return nodes;
}

// The plain password of a credential entry; "" (with a log line naming the
// server) when the stored form cannot be decrypted.
std::string PlainPassword(pugi::xml_node const& credential) {
  std::string stored = platform::EntryText(credential, "password");
  // No stored password is a normal case: it returns "" without a decryption attempt or a log line.
  if (stored.empty()) return "";
  std::string plain, error;
  if (!platform::DecryptPassword(stored, &plain, &error)) {
    platform::LogPlatform("credential for server [%s]: stored password cannot be decrypted: %s",
                          platform::EntryText(credential, "server").c_str(), error.c_str());
    return "";
  }
  return plain;
}

}  // namespace

vsAppMgr::vsAppMgr() : impl_(new Impl) {}
vsAppMgr::~vsAppMgr() = default;

// Selecting an application also drops an instance chosen earlier, so the getters follow the new
// application's instanceId again.
void vsAppMgr::setAppId(unsigned long long realmId, unsigned long long appId) {
  impl_->realmId = realmId;
  impl_->appId = appId;
  impl_->instanceChosen = false;
  impl_->nextCredential = 0;
}

// Changes the realm alone; a chosen instance and the credential cursor stay as they are.
void vsAppMgr::setRealmId(unsigned long long realmId) { impl_->realmId = realmId; }
unsigned long long vsAppMgr::getRealmId() const { return impl_->realmId; }
unsigned long long vsAppMgr::getAppId() const { return impl_->appId; }
unsigned long long vsAppMgr::getSubclientId() const { return impl_->appId; }

// The cursor is reset even when the application is not found. A chosen instance is kept. The
// result is the entry's settingsCode, or 0 when that attribute is missing.
int vsAppMgr::querySettings() {
  impl_->nextCredential = 0;
  pugi::xml_node app = impl_->Application();
  if (!app) {
    platform::LogPlatform("application manager: no application [%llu] in realm [%llu]", impl_->appId, impl_->realmId);
    return kUnknownEntry;
  }
  int64_t code = 0;
  platform::EntryInt64(app, "settingsCode", &code);
  return static_cast<int>(code);
}

// Reports on the backup set only: the selected application and instance do not change, though the
// credential cursor restarts.
int vsAppMgr::querySettingsForBackupSet(unsigned long long clientId, unsigned long long backupSetId, bool /*refresh*/) {
  impl_->nextCredential = 0;
  for (pugi::xml_node n : platform::Settings::Section("Application").children("backupSet")) {
    uint64_t id = 0, client = 0;
    if (!platform::EntryUInt64(n, "id", &id) || id != backupSetId) continue;
    // A backup set without clientId fits any client; one with a different or malformed clientId is
    // passed over.
    if (n.attribute("clientId") && (!platform::EntryUInt64(n, "clientId", &client) || client != clientId)) continue;
    int64_t code = 0;
    platform::EntryInt64(n, "settingsCode", &code);
    return static_cast<int>(code);
  }
  platform::LogPlatform("application manager: no backup set [%llu] of client [%llu]", backupSetId, clientId);
  return kUnknownEntry;
}

// An unknown id leaves the earlier selection and the cursor untouched. After a success, the host
// name, instance type and credential getters use this instance until setAppId is called.
int vsAppMgr::querySettingsForInstance(long long instanceId) {
  if (!platform::FindInstance(instanceId)) {
    platform::LogPlatform("application manager: no instance [%lld]", instanceId);
    return kUnknownEntry;
  }
  impl_->instanceChosen = true;
  impl_->instanceId = instanceId;
  impl_->nextCredential = 0;
  return 0;
}

// Looks up the appId passed in, not the selected one, but within the stored realm. Versions 1 and
// 2 give true; a missing entry or attribute and any other number give false.
bool vsAppMgr::QueryUseIndexingVersion(int /*kind*/, unsigned long long appId, unsigned long long /*archiveFileId*/,
                                       int /*flags*/, int /*options*/) {
  int64_t version = 0;
  pugi::xml_node app = platform::FindApplication(impl_->realmId, appId);
  return platform::EntryInt64(app, "indexingVersion", &version) && (version == 1 || version == 2);
}

// Stricter than QueryUseIndexingVersion and tied to the selected application: version 1 gives true
// there but false here.
bool vsAppMgr::isUseIndexingV2Enabled() {
  int64_t version = 0;
  return platform::EntryInt64(impl_->Application(), "indexingVersion", &version) && version == 2;
}

// Returns 0 when the application or its clientId is missing, so 0 means no client was found.
unsigned long long vsAppMgr::getClientId() {
  uint64_t id = 0;
  platform::EntryUInt64(impl_->Application(), "clientId", &id);
  return id;
}

unsigned long long vsAppMgr::getBackupSetId() {
  uint64_t id = 0;
  platform::EntryUInt64(impl_->Application(), "backupSetId", &id);
  return id;
}

// vmAppId is only read. parentAppId is written only when the entry has a readable parentAppId;
// otherwise it keeps the caller's value.
bool vsAppMgr::GetParentAppIdForVM(int& vmAppId, int& parentAppId) {
  pugi::xml_node app = platform::FindApplication(impl_->realmId, static_cast<unsigned long long>(vmAppId));
  int64_t parent = 0;
  if (!platform::EntryInt64(app, "parentAppId", &parent)) return false;
  parentAppId = static_cast<int>(parent);
  return true;
}

std::string vsAppMgr::getHostName() { return platform::EntryText(impl_->Instance(), "hostName"); }
std::string vsAppMgr::getSnapMountESXServer() {
  return platform::EntryText(impl_->Application(), "snapMountESXServer");
}

bool vsAppMgr::IsProxyServerDetailsSet() {
  bool set = false;
  platform::EntryBool(impl_->Application(), "proxyServerDetails", &set);
  return set;
}

// Hands back the number configured on the application entry, 0 when there is none; the refresh
// flag has no effect.
int vsAppMgr::querySnapFailoverESXHostsProperties(bool /*refresh*/) {
  int64_t result = 0;
  platform::EntryInt64(impl_->Application(), "snapFailoverResult", &result);
  return static_cast<int>(result);
}

int vsAppMgr::getInstanceType() {
  int64_t type = 0;
  platform::EntryInt64(impl_->Instance(), "type", &type);
  return static_cast<int>(type);
}

std::string vsAppMgr::getSubclientGUID() { return platform::EntryText(impl_->Application(), "guid"); }

// Each call fills hosts with the complete list and entry with the single credential at the cursor.
// With two credentials, calls one and two return them, call three returns an empty server name as
// the end marker, and call four starts again at the first. Callers looping over entries should
// stop at the empty name, or they go round without end.
void vsAppMgr::getCredentials(vsAppMgrServerCredentials& entry, std::vector<SHostCredentials>& hosts) {
  entry = vsAppMgrServerCredentials();
  hosts.clear();
  std::vector<pugi::xml_node> nodes = CredentialNodes(impl_->Instance());
  for (pugi::xml_node const& n : nodes) {
    SHostCredentials host;
    host.sHostName = platform::EntryText(n, "server");
    host.sServerName = host.sHostName;
    host.sUserName = platform::EntryText(n, "user");
    // Every password is decrypted on every call, so one that cannot be decrypted is logged again
    // each time and its host stays in the list with an empty password.
    host.sPassword = PlainPassword(n);
    hosts.push_back(host);
  }
  // Using >= also covers an empty list and a cursor left beyond a list that is now shorter. hosts
  // is already filled at this point, so the end marker call still delivers it.
  if (impl_->nextCredential >= nodes.size()) {
    impl_->nextCredential = 0;  // the end marker; the next call starts over
    return;
  }
  size_t index = impl_->nextCredential++;
  entry.sServerName = hosts[index].sServerName;
  // hosts and nodes are built in step, so one index addresses the same credential in both; the
  // description and stored password are read from the node because hosts does not carry them.
  entry.sDescription = platform::EntryText(nodes[index], "description");
  entry.sUserName = hosts[index].sUserName;
  entry.sPassword = hosts[index].sPassword;
  entry.sEncryptedPassword = platform::EntryText(nodes[index], "password");
}

// Lets a caller that stopped before the end marker begin again at the first credential.
void vsAppMgr::rewindCredentials() { impl_->nextCredential = 0; }

// The first entry matching the server, ignoring ASCII case, wins, and the cursor of getCredentials
// is not moved. An undecryptable password still returns true, with plainPassword empty and
// storedPassword filled; without a match all three outputs are cleared.
bool vsAppMgr::getCredentialsForServer(std::string const& server, std::string& user, std::string& plainPassword,
                                       std::string& storedPassword) {
  for (pugi::xml_node const& n : CredentialNodes(impl_->Instance())) {
    if (!platform::EqualsIgnoreCase(platform::EntryText(n, "server"), server)) continue;
    user = platform::EntryText(n, "user");
    plainPassword = PlainPassword(n);
    storedPassword = platform::EntryText(n, "password");
    return true;
  }
  user.clear();
  plainPassword.clear();
  storedPassword.clear();
  platform::LogPlatform("application manager: no credential for server [%s]", server.c_str());
  return false;
}

// Returns 0 on success and 1 on failure, with plain emptied so that no earlier content is taken
// for the password. Unlike PlainPassword, it passes an empty stored value on to DecryptPassword
// too.
int vsAppMgr::decryptPassword(std::string const& stored, std::string& plain) {
  std::string error;
  if (!platform::DecryptPassword(stored, &plain, &error)) {
    plain.clear();
    platform::LogPlatform("application manager: password cannot be decrypted: %s", error.c_str());
    return 1;
  }
  return 0;
}
