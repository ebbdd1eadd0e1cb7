// Stored passwords: encryption under the configured key file, what does not
// verify, the key file's forms, and a new key file.
#include <sys/stat.h>

#include <string>

#include "ServicesWorld.h"
#include "platform/security/Passwords.h"

namespace platformtest {
namespace {

const char kSecret[] = "Pw!plat-secret";

TEST_F(PlatformServicesTest, StoredPasswordsRoundTripUnderTheConfiguredKey) {
  world.Load("");
  std::string a, b, plain, error;
  ASSERT_TRUE(platform::EncryptPassword(kSecret, &a, &error)) << error;
  ASSERT_TRUE(platform::EncryptPassword(kSecret, &b, &error)) << error;
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // stored text begins with the prefix.
  EXPECT_EQ(0u, a.rfind("enc1:", 0));
  EXPECT_NE(a, b);  // a fresh nonce every time
  ASSERT_TRUE(platform::DecryptPassword(a, &plain, &error)) << error;
  EXPECT_EQ(kSecret, plain);
  ASSERT_TRUE(platform::DecryptPassword(b, &plain, &error)) << error;
  EXPECT_EQ(kSecret, plain);
  // An empty password is a valid value: it is encrypted and comes back as empty with a success
  // result, so it cannot be confused with a failure.
  ASSERT_TRUE(platform::EncryptPassword("", &a, &error)) << error;
  ASSERT_TRUE(platform::DecryptPassword(a, &plain, &error)) << error;
  EXPECT_EQ("", plain);
}

TEST_F(PlatformServicesTest, StoredPasswordsRefuseWhatDoesNotVerify) {
  world.Load("");
  std::string stored = world.Stored(kSecret);
  std::string altered = stored;
  // Index 10 lies behind the five characters of the prefix, inside the base64 text. Swapping
  // between A and B always changes the character and keeps it valid base64, so the refusal must
  // come from verification, not from decoding.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  std::string otherKey = world.root() + "/other.key";
  std::string error;
  ASSERT_TRUE(platform::GenerateKeyFile(otherKey, &error)) << error;

  // The cases fail at different stages: the prefix, the base64 decoding, the length (AAAA decodes
  // to only three bytes) and the verification. The reason text makes sure that each is refused at
  // its own stage. Cutting five characters from the stored text removes exactly its prefix.
  struct Case {
    const char* name;
    std::string stored;
    std::string keyFile;  // "" = the configured one
    const char* reason;
  } cases[] = {
      {"altered", altered, "", "does not verify"},
      {"other key", stored, otherKey, "does not verify"},
      {"no prefix", stored.substr(5), "", "does not start with"},
      {"bad base64", "enc1:***", "", "not valid base64"},
      {"too short", "enc1:AAAA", "", "too short"},
      {"empty", "", "", "does not start with"},
  };
  for (Case const& c : cases) {
    // The output starts with a marker, because a failed decryption must not touch it.
    std::string plain = "untouched", why;
    bool ok = c.keyFile.empty() ? platform::DecryptPassword(c.stored, &plain, &why)
                                : platform::DecryptPasswordWithKeyFile(c.keyFile, c.stored, &plain, &why);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(std::string::npos, why.find(c.reason)) << c.name << ": " << why;
    EXPECT_EQ("untouched", plain) << c.name;
  }
}

TEST_F(PlatformServicesTest, KeyFilesAreRawOrHexAndNothingElse) {
  world.Load("");
  std::string raw = world.root() + "/raw.key";
  testsupport::WriteFile(raw, std::string(32, '\x07'));
  std::string hex = world.root() + "/hex.key";
  // A newline after the 64 digits is accepted, so a key file written as a text line works although
  // it holds 65 bytes.
  testsupport::WriteFile(hex, std::string(64, 'a') + "\n");
  std::string shortKey = world.root() + "/short.key";
  testsupport::WriteFile(shortKey, "0123456789");
  std::string badHex = world.root() + "/badhex.key";
  // Has the right length of 64 characters, but g is not a hexadecimal digit, so length alone must
  // not be enough.
  testsupport::WriteFile(badHex, std::string(63, 'a') + "g");

  std::string stored, plain, error;
  for (std::string const& good : {raw, hex}) {
    ASSERT_TRUE(platform::EncryptPasswordWithKeyFile(good, kSecret, &stored, &error)) << error;
    ASSERT_TRUE(platform::DecryptPasswordWithKeyFile(good, stored, &plain, &error)) << error;
    EXPECT_EQ(kSecret, plain);
  }
  // The last entry is a directory. It must be refused like an unreadable or malformed file, with
  // its path in the error.
  for (std::string const& bad : {shortKey, badHex, world.root() + "/missing.key", world.root()}) {
    EXPECT_FALSE(platform::EncryptPasswordWithKeyFile(bad, kSecret, &stored, &error)) << bad;
    EXPECT_NE(std::string::npos, error.find("key file [" + bad + "]")) << error;
  }
  // Runs the short key once more because the loop left the error of its last entry in the
  // variable.
  EXPECT_FALSE(platform::EncryptPasswordWithKeyFile(shortKey, kSecret, &stored, &error));
  EXPECT_NE(std::string::npos, error.find("holds 10 bytes; expected 32 raw bytes or 64 hexadecimal digits")) << error;
}

TEST_F(PlatformServicesTest, WithoutAKeyFileNothingIsEncrypted) {
  // Brings an empty Security section, which keeps World::Load from adding the one that names a key
  // file. The error must then name the setting that is absent.
  world.Load("<section name=\"Security\"></section>");
  std::string stored, error;
  EXPECT_FALSE(platform::EncryptPassword(kSecret, &stored, &error));
  EXPECT_NE(std::string::npos, error.find("sKeyFile")) << error;
}

TEST_F(PlatformServicesTest, GenerateKeyFileMakesAPrivateNewFile) {
  world.Load("");
  std::string path = world.root() + "/new.key";
  std::string error;
  ASSERT_TRUE(platform::GenerateKeyFile(path, &error)) << error;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The size fits 64 hexadecimal digits and a newline, the text form accepted for hex.key above.
  EXPECT_EQ(65, st.st_size);
  std::string before = testsupport::ReadFile(path);
  // An existing file must be refused and left as it was: replacing a key would make passwords
  // already stored under it impossible to decrypt.
  EXPECT_FALSE(platform::GenerateKeyFile(path, &error));
  EXPECT_EQ(before, testsupport::ReadFile(path));
}

}  // namespace
}  // namespace platformtest
