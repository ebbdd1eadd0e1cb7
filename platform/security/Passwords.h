// Stored passwords: the settings file and the task options hold only the
// stored form, "enc1:" + base64(nonce || ciphertext), made with libsodium's
// crypto_secretbox_easy (XSalsa20-Poly1305, authenticated) under the key of
// the key file that setting "sKeyFile" of section "Security" names. There is
// no built-in key: without a key file nothing can be encrypted or decrypted.
//
// A key file holds the 32 key bytes, raw or as 64 hexadecimal digits (a
// trailing newline allowed); any other size is refused. Keep it readable by
// the service account only (GenerateKeyFile creates it with mode 0600).
//
// Failures return false with a reason in `error` that never contains the
// password. These functions neither log nor write a plain password.
#pragma once

#include <string>

namespace platform {

inline constexpr char kStoredPasswordPrefix[] = "enc1:";

[[nodiscard]] bool EncryptPassword(std::string const& plain, std::string* stored, std::string* error);
// Fails on text without the prefix, bad base64, a cut-off text, or one that
// does not verify under the key (wrong key or altered text).
[[nodiscard]] bool DecryptPassword(std::string const& stored, std::string* plain, std::string* error);
// Same with an explicit key file instead of the setting.
[[nodiscard]] bool EncryptPasswordWithKeyFile(std::string const& keyFile, std::string const& plain, std::string* stored,
                                              std::string* error);
[[nodiscard]] bool DecryptPasswordWithKeyFile(std::string const& keyFile, std::string const& stored, std::string* plain,
                                              std::string* error);
// Writes a new random key as 64 hex digits and a newline, mode 0600. Refuses
// to replace an existing file.
[[nodiscard]] bool GenerateKeyFile(std::string const& path, std::string* error);

}  // namespace platform
