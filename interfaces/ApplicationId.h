// Application directory: the client an application (subclient) belongs to,
// and that client's properties.
//
// The local platform reads the application's "clientId" from section
// "Application" and the client with its <properties> from section "Clients"
// (docs/settings-application.md). Objects are owned by the caller; a missing
// entry yields null (or a nonzero code), never an exception.
#pragma once

#include <memory>
#include <string>
#include <utility>

class CZuError;

class ClientProperties {
 public:
  explicit ClientProperties(unsigned long long clientId) : clientId_(clientId) {}
  // Sets `guid` to the VM instance UUID of the client. 0 on success; nonzero
  // (and `error` filled when given) when the properties hold none.
  int getVMInstanceUUID(std::string& guid, CZuError* error);

 private:
  unsigned long long clientId_;
};

class ApplicationClient {
 public:
  ApplicationClient(unsigned long long clientId, std::string name) : clientId_(clientId), name_(std::move(name)) {}
  unsigned long long getClientId() const { return clientId_; }
  std::string const& getClientName() const { return name_; }
  // The client's properties, or null when the client has none.
  std::unique_ptr<ClientProperties> getClientProperties(CZuError* error);

 private:
  unsigned long long clientId_;
  std::string name_;
};

class ApplicationId {
 public:
  ApplicationId(unsigned long long realmId, unsigned long long appId) : realmId_(realmId), appId_(appId) {}
  // The client of the application, or null when the application or its
  // client is not declared.
  std::unique_ptr<ApplicationClient> getClient(CZuError* error);

 private:
  unsigned long long realmId_;
  unsigned long long appId_;
};
