// A test machine whose settings can hold stored passwords: a key file of its
// own, settings text in which "{enc:TEXT}" stands for the stored form of the
// password TEXT and "{root}" for the machine's root folder, and the scan
// that no plain password of those settings reached any file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class KeyedMachine {
 public:
  KeyedMachine();  // writes the key file, <root>/vs.key

  // Writes and loads the settings `sections` after the placeholders are
  // replaced. The settings name the key file only if `sections` holds a
  // "Security" section that does (kSecuritySection).
  void Load(std::string sections, std::string const& loggingValues);
  // A "Security" section naming the key file ("{root}/vs.key").
  static const char kSecuritySection[];

  // The stored form of `plain` (made once per plain text and remembered).
  std::string Stored(std::string const& plain);
  // Every plain password that went into the settings so far.
  std::vector<std::string> Secrets() const;

  // Asserts no plain password of the settings is in any file of the machine
  // nor in the settings file itself.
  void ExpectNoSecretAnywhere() const;

  TestMachine& machine() { return machine_; }
  TestMachine const& machine() const { return machine_; }
  std::string root() const { return machine_.root(); }

 private:
  TestMachine machine_;
  std::string keyFile_;
  std::map<std::string, std::string> stored_;
};

// Every occurrence of `from` in `text` replaced by `to`.
void ReplaceAll(std::string* text, std::string const& from, std::string const& to);

}  // namespace testsupport
