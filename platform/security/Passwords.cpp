/*
 * Encrypts and decrypts passwords for storage with a key read from a file, and creates such key
 * files. The short forms look up the key file in the settings and pass it to the explicit forms,
 * which initialise libsodium, check their input, read the key and only then do the cryptography.
 * The key is read afresh for each call and lives in a Key object that wipes it on return. Outputs
 * are written only on success.
 */
#include "platform/security/Passwords.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/settings/Settings.h"

namespace platform {
namespace {

// Long enough for any password; bounds what is decoded from settings text.
constexpr size_t kMaxStoredLength = 16384;
// Bounds the buffer that ReadKeyFile allocates from the file's size; a valid key file needs far
// less.
constexpr off_t kMaxKeyFileSize = 4096;

void SetError(std::string* error, std::string const& text) {
  if (error) *error = text;
}

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure and each entry point can call this.
bool InitSodium(std::string* error) {
  if (sodium_init() < 0) {
    SetError(error, "libsodium cannot be initialised");
    return false;
  }
  return true;
}

// The key bytes, wiped when the holder goes away.
class Key {
 public:
  Key() { sodium_memzero(bytes_, sizeof(bytes_)); }
  ~Key() { sodium_memzero(bytes_, sizeof(bytes_)); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  unsigned char* data() { return bytes_; }

 private:
  unsigned char bytes_[crypto_secretbox_KEYBYTES];
};

// Reads the whole file, then lets its size decide between raw and hexadecimal. On failure the key
// may be partly filled and must not be used.
bool ReadKeyFile(std::string const& path, Key* key, std::string* error) {
  if (path.empty()) {
    SetError(error, "no key file configured (setting sKeyFile of section Security)");
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "key file [" + path + "] cannot be opened: " + std::strerror(errno));
    return false;
  }
  struct stat st;
  // fstat looks at the opened descriptor, so the checks apply to the very file that is read, even
  // if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFileSize) {
    close(fd);
    SetError(error, "key file [" + path + "] is not a regular file of at most 4096 bytes");
    return false;
  }
  std::vector<unsigned char> content(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return fewer bytes than asked or be interrupted by a signal. A file that shrinks
  // after fstat ends the loop early and is caught by the size check below.
  while (got < content.size()) {
    ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != content.size()) {
    sodium_memzero(content.data(), content.size());
    SetError(error, "key file [" + path + "] cannot be read");
    return false;
  }

  bool ok = false;
  // Tested before any trimming: a raw key may well end in a byte equal to a newline or space, and
  // dropping it would make the key 31 bytes.
  if (content.size() == crypto_secretbox_KEYBYTES) {
    std::memcpy(key->data(), content.data(), crypto_secretbox_KEYBYTES);
    ok = true;
  } else {
    size_t length = content.size();
    // An editor or GenerateKeyFile may leave a line end: 65 bytes with a final newline trim to 64
    // digits.
    while (length > 0 && (content[length - 1] == '\n' || content[length - 1] == '\r' || content[length - 1] == ' ')) {
      --length;
    }
    size_t decoded = 0;
    const char* end = nullptr;
    // sodium_hex2bin stops at the first character that is not a hex digit, so the decoded count
    // and the end pointer must both show that all 64 were used.
    if (length == 2 * crypto_secretbox_KEYBYTES &&
        sodium_hex2bin(key->data(), crypto_secretbox_KEYBYTES, reinterpret_cast<const char*>(content.data()), length,
                       nullptr, &decoded, &end) == 0 &&
        decoded == crypto_secretbox_KEYBYTES && end == reinterpret_cast<const char*>(content.data()) + length) {
      ok = true;
    }
  }
  size_t size = content.size();
  // The buffer holds key material whether or not it was accepted, so it is wiped on both paths.
  sodium_memzero(content.data(), content.size());
  if (!ok) {
    SetError(error, "key file [" + path + "] holds " + std::to_string(size) +
                        " bytes; expected 32 raw bytes or 64 hexadecimal digits");
  }
  return ok;
}

// A relative path is taken from the settings file's folder. Without the setting the result is "",
// which ReadKeyFile reports as not configured.
std::string ConfiguredKeyFile() {
  std::string file = Settings::GetString("Security", "sKeyFile", "");
  return file.empty() ? file : Settings::ResolvePath(file);
}

}  // namespace

bool EncryptPasswordWithKeyFile(std::string const& keyFile, std::string const& plain, std::string* stored,
                                std::string* error) {
  if (!stored || !InitSodium(error)) return false;
  // Keeps the stored form below the limit that decryption enforces: 8192 characters plus a 24-byte
  // nonce and a 16-byte tag make 8232 bytes, or 10976 base64 characters, 10981 with the prefix.
  if (plain.size() > kMaxStoredLength / 2) {
    SetError(error, "password longer than 8192 characters");
    return false;
  }
  Key key;
  if (!ReadKeyFile(keyFile, &key, error)) return false;

  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = box.data();
  // A fresh random nonce for each call: reusing one under the same key would break the encryption.
  // It also makes the same password give different stored text each time.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key.data());

  // The encoded length includes the terminating NUL, so the text can be appended as a C string
  // below.
  std::vector<char> text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  *stored = std::string(kStoredPasswordPrefix) + text.data();
  return true;
}

bool DecryptPasswordWithKeyFile(std::string const& keyFile, std::string const& stored, std::string* plain,
                                std::string* error) {
  if (!plain || !InitSodium(error)) return false;
  const size_t prefix = std::strlen(kStoredPasswordPrefix);
  if (stored.compare(0, prefix, kStoredPasswordPrefix) != 0) {
    SetError(error, "stored password does not start with \"enc1:\"");
    return false;
  }
  if (stored.size() > kMaxStoredLength) {
    SetError(error, "stored password longer than 16384 characters");
    return false;
  }
  // Base64 decodes to fewer bytes than it has characters, so the length of the stored text is
  // always enough.
  std::vector<unsigned char> box(stored.size());
  size_t boxLength = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed and stop at a stray character, so the end must
  // also be the end of the text.
  if (sodium_base642bin(box.data(), box.size(), stored.c_str() + prefix, stored.size() - prefix, nullptr, &boxLength,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != stored.c_str() + stored.size()) {
    SetError(error, "stored password is not valid base64");
    return false;
  }
  // Keeps the subtractions below from wrapping. Exactly 40 bytes is valid and stands for an empty
  // password.
  if (boxLength < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    SetError(error, "stored password is too short to hold a nonce and a tag");
    return false;
  }
  Key key;
  if (!ReadKeyFile(keyFile, &key, error)) return false;

  size_t cipherLength = boxLength - crypto_secretbox_NONCEBYTES;
  // The extra byte keeps the buffer non-empty when the password is empty.
  std::vector<unsigned char> message(cipherLength - crypto_secretbox_MACBYTES + 1);
  // Verifies the tag before it decrypts, so altered text or a wrong key yields no plain text.
  if (crypto_secretbox_open_easy(message.data(), box.data() + crypto_secretbox_NONCEBYTES, cipherLength, box.data(),
                                 key.data()) != 0) {
    SetError(error, "stored password does not verify under the key (wrong key or altered text)");
    return false;
  }
  plain->assign(reinterpret_cast<const char*>(message.data()), cipherLength - crypto_secretbox_MACBYTES);
  sodium_memzero(message.data(), message.size());
  return true;
}

bool EncryptPassword(std::string const& plain, std::string* stored, std::string* error) {
  return EncryptPasswordWithKeyFile(ConfiguredKeyFile(), plain, stored, error);
}

bool DecryptPassword(std::string const& stored, std::string* plain, std::string* error) {
  return DecryptPasswordWithKeyFile(ConfiguredKeyFile(), stored, plain, error);
}

bool GenerateKeyFile(std::string const& path, std::string* error) {
  if (!InitSodium(error)) return false;
  if (path.empty()) {
    SetError(error, "no key file path given");
    return false;
  }
  // O_EXCL makes creation fail when the path exists, so a key that stored passwords depend on is
  // not overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetError(error, "key file [" + path + "] cannot be created: " + std::strerror(errno));
    return false;
  }
  Key key;
  randombytes_buf(key.data(), crypto_secretbox_KEYBYTES);
  // Room for 64 digits, the newline and the NUL, 66 in all. The call below is given one byte less
  // so that strcat has space.
  char hex[2 * crypto_secretbox_KEYBYTES + 2];
  sodium_bin2hex(hex, sizeof(hex) - 1, key.data(), crypto_secretbox_KEYBYTES);
  std::strcat(hex, "\n");
  size_t length = std::strlen(hex);
  size_t written = 0;
  while (written < length) {
    ssize_t n = write(fd, hex + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  sodium_memzero(hex, sizeof(hex));
  // A key counts as written only once it is complete and flushed to disk; passwords encrypted
  // under a lost key could not be recovered.
  bool ok = written == length && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // Removes the partial file, which would otherwise make a retry fail on O_EXCL.
    unlink(path.c_str());
    SetError(error, "key file [" + path + "] cannot be written");
  }
  return ok;
}

}  // namespace platform
