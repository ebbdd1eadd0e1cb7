// Client directory: finds a client of the realm by name.
//
// The local platform reads the <client> entries of section "Clients" of the
// settings file (docs/settings-application.md).
#pragma once

#include <string>

class CZuError;

class KYClient {
 public:
  // `create` and `flags` are accepted for the product's form and not used.
  KYClient(unsigned long long realmId, std::string const& clientName, bool create, int flags);

  // Sets `id` to the client's id. Returns 0, or an error number
  // (kUnknownClient when no client has that name ignoring case, kBadEntry
  // when its entry has no valid id); `error`, when given, then holds a text.
  int getClientId(unsigned long long& id, CZuError* error);

  static constexpr int kUnknownClient = 2;
  static constexpr int kBadEntry = 22;

 private:
  unsigned long long realmId_;
  std::string clientName_;
};
