// The client directory and the application directory of the local platform,
// over section "Clients":
//   <client name="sn1" id="12"/>
//   <client name="vm1" id="30"><properties vmInstanceUUID="..."/></client>
// and the "clientId" of an application entry (section "Application").
#include "interfaces/ApplicationId.h"
#include "interfaces/CZuError.h"
#include "interfaces/KYClient.h"
#include "platform/app/PlatformLog.h"
#include "platform/app/SettingsEntries.h"

namespace {

// The log line is written in every case; the error object is optional and is filled only when the
// caller passed one. Callers still have to return their own failure value.
void SetError(CZuError* error, int code, std::string const& text) {
  platform::LogPlatform("client directory: %s", text.c_str());
  if (error) *error = CZuError(CZuError::kSystem, code, text);
}

// Gives an empty node when no client has the id. pugixml allows child and attribute lookups on an
// empty node, so callers may chain them without a check.
pugi::xml_node FindClientById(unsigned long long id) {
  return platform::FindEntryByNumber("Clients", "client", "id", static_cast<int64_t>(id));
}

}  // namespace

KYClient::KYClient(unsigned long long realmId, std::string const& clientName, bool /*create*/, int /*flags*/)
    : realmId_(realmId), clientName_(clientName) {}

// The name given to the constructor is looked up only here, ignoring ASCII case. The id is written
// only on success; the two codes tell an undeclared client from one whose id is missing or
// malformed.
int KYClient::getClientId(unsigned long long& id, CZuError* error) {
  pugi::xml_node client = platform::FindEntryByText("Clients", "client", "name", clientName_);
  if (!client) {
    SetError(error, kUnknownClient, "no client named [" + clientName_ + "] in realm " + std::to_string(realmId_));
    return kUnknownClient;
  }
  uint64_t value = 0;
  if (!platform::EntryUInt64(client, "id", &value)) {
    SetError(error, kBadEntry, "client [" + clientName_ + "] has no valid id");
    return kBadEntry;
  }
  id = value;
  return 0;
}

// Resolves in two steps: application entry to clientId, then clientId to client entry. With
// clientId="30" the name comes from the <client> whose id is 30; a failure in either step returns
// null.
std::unique_ptr<ApplicationClient> ApplicationId::getClient(CZuError* error) {
  pugi::xml_node app = platform::FindApplication(realmId_, appId_);
  uint64_t clientId = 0;
  if (!app || !platform::EntryUInt64(app, "clientId", &clientId)) {
    SetError(error, 2, "application [" + std::to_string(appId_) + "] has no client");
    return nullptr;
  }
  pugi::xml_node client = FindClientById(clientId);
  if (!client) {
    SetError(
        error, 2,
        "client [" + std::to_string(clientId) + "] of application [" + std::to_string(appId_) + "] is not declared");
    return nullptr;
  }
  return std::unique_ptr<ApplicationClient>(new ApplicationClient(clientId, platform::EntryText(client, "name")));
}

std::unique_ptr<ClientProperties> ApplicationClient::getClientProperties(CZuError* error) {
  pugi::xml_node client = FindClientById(clientId_);
  // This one test also covers an undeclared client, because the child of an empty node is empty
  // too.
  if (!client.child("properties")) {
    SetError(error, 2, "client [" + std::to_string(clientId_) + "] has no properties");
    return nullptr;
  }
  return std::unique_ptr<ClientProperties>(new ClientProperties(clientId_));
}

// Looks the client up again by id. An empty value stands for a missing client, properties element
// or attribute alike, and guid then keeps its old content.
int ClientProperties::getVMInstanceUUID(std::string& guid, CZuError* error) {
  std::string value = platform::EntryText(FindClientById(clientId_).child("properties"), "vmInstanceUUID");
  if (value.empty()) {
    SetError(error, 2, "client [" + std::to_string(clientId_) + "] has no VM instance UUID");
    return 2;
  }
  guid = value;
  return 0;
}
