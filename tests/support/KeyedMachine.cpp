/*
 * Runs a test machine whose settings contain passwords encrypted with a key file of its own. Load
 * expands placeholders in the settings text and reloads the machine; each password it encrypts is
 * remembered in stored_, and the secret checks later go through that map.
 */
#include "KeyedMachine.h"

#include <gtest/gtest.h>

#include "platform/security/Passwords.h"

namespace testsupport {

// {root} is filled in by Load and leads to the key file that the constructor generates.
const char KeyedMachine::kSecuritySection[] =
    R"(<section name="Security"><value name="sKeyFile">{root}/vs.key</value></section>)";

KeyedMachine::KeyedMachine() {
  keyFile_ = machine_.root() + "/vs.key";
  std::string error;
  EXPECT_TRUE(platform::GenerateKeyFile(keyFile_, &error)) << error;
}

void KeyedMachine::Load(std::string sections, std::string const& loggingValues) {
  ReplaceAll(&sections, "{root}", root());
  // Turns {enc:abc} into the encrypted form of abc: 5 skips "{enc:", and the 9 characters up to
  // the brace are replaced. A password therefore cannot contain '}'.
  for (std::string::size_type pos = sections.find("{enc:"); pos != std::string::npos; pos = sections.find("{enc:")) {
    std::string::size_type end = sections.find('}', pos);
    // Returns before the reload, so the machine keeps its earlier settings.
    ASSERT_NE(std::string::npos, end) << "unterminated {enc: in the test settings";
    std::string plain = sections.substr(pos + 5, end - pos - 5);
    sections.replace(pos, end - pos + 1, Stored(plain));
  }
  machine_.Reload(sections, loggingValues);
}

std::string KeyedMachine::Stored(std::string const& plain) {
  // Reusing the first result keeps a password's stored form the same across reloads.
  auto it = stored_.find(plain);
  if (it != stored_.end()) return it->second;
  std::string stored, error;
  EXPECT_TRUE(platform::EncryptPasswordWithKeyFile(keyFile_, plain, &stored, &error)) << error;
  stored_[plain] = stored;
  return stored;
}

std::vector<std::string> KeyedMachine::Secrets() const {
  std::vector<std::string> secrets;
  for (auto const& entry : stored_) secrets.push_back(entry.first);
  return secrets;
}

// Covers only passwords that went through Stored.
void KeyedMachine::ExpectNoSecretAnywhere() const {
  std::string settings = ReadFile(machine_.settingsPath());
  for (auto const& entry : stored_) {
    machine_.ExpectSecretNowhere(entry.first);
    EXPECT_EQ(std::string::npos, settings.find(entry.first)) << "plain password in the settings file";
  }
}

// Searching goes on behind the inserted text, so `to` may contain `from`; `from` must not be
// empty.
void ReplaceAll(std::string* text, std::string const& from, std::string const& to) {
  for (std::string::size_type pos = text->find(from); pos != std::string::npos;
       pos = text->find(from, pos + to.size())) {
    text->replace(pos, from.size(), to);
  }
}

}  // namespace testsupport
