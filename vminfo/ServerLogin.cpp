// Connect's check of the login against the servers the settings declare:
// section "VMInfo" may hold
//   <server name="vc1" user="admin" password="enc1:..."/>
// entries (user and password optional; the password in its stored form,
// decrypted with the platform's key). With none declared every login is
// accepted: there is nothing to connect to on this machine. Neither the
// given nor the stored password is ever logged.
#include <string>

#include "platform/security/Passwords.h"
#include "platform/settings/Settings.h"
#include "vminfo/ErrorCodes.h"
#include "vminfo/LocalVMInfo.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

namespace {

// Compares without an early exit, so the time taken says nothing about
// where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

}  // namespace

int LocalVMInfo::DoConnect(std::string const& server, std::string const& user, std::string const& password) {
  pugi::xml_node section = platform::Settings::Section("VMInfo");
  bool declared = false;
  for (pugi::xml_node node : section.children("server")) {
    declared = true;
    if (!EqualsIgnoreCase(Trim(node.attribute("name").value()), server)) continue;
    pugi::xml_attribute wantedUser = node.attribute("user");
    if (wantedUser && wantedUser.value() != user) {
      return Fail("Connect", kErrorConnecting, "user [" + user + "] may not log in to server [" + server + "]");
    }
    pugi::xml_attribute stored = node.attribute("password");
    if (stored) {
      std::string expected;
      std::string error;
      if (!platform::DecryptPassword(stored.value(), &expected, &error)) {
        return Fail("Connect", kErrorConnecting, "stored password of server [" + server + "] unusable: " + error);
      }
      bool same = SameSecret(expected, password);
      expected.assign(expected.size(), '\0');
      if (!same) {
        return Fail("Connect", kErrorConnecting, "wrong password for user [" + user + "] on server [" + server + "]");
      }
    }
    return 1;
  }
  if (declared) {
    return Fail("Connect", kErrorConnecting, "server [" + server + "] is not a declared server");
  }
  return 1;
}

}  // namespace vminfo
