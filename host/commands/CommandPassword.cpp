/*
 * Reads one password from standard input, encrypts it with a key file and prints the result on
 * standard output. The key file is named directly or through the settings, and it is settled, and
 * created if asked for, before the password is read. Prompts and notices go to standard error, so
 * the output can be captured by a script. The plain text is wiped as soon as the encryption
 * returns.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/commands/Commands.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "platform/security/Passwords.h"
#include "platform/settings/Settings.h"

namespace dmhost {

namespace {

// Wipes a string's bytes before it is released.
void Wipe(std::string* s) {
  // explicit_bzero is used because a plain memset just before the release could be optimised away.
  if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
  s->clear();
}

// One line from standard input, without its line break; echo is off while
// a terminal is read.
std::string ReadPasswordLine() {
  bool tty = isatty(STDIN_FILENO) == 1;
  struct termios saved;
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("password: ", stderr);
  } else {
    // Also reached when a terminal's settings could not be read: saved is then unset and must not
    // be written back below.
    tty = false;
  }
  std::string line;
  char c;
  for (;;) {
    // Read byte by byte without stdio, so no input buffer keeps a copy of the password and nothing
    // after the line break is consumed.
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
    if (line.size() > 4096) break;
  }
  // The last byte read may belong to the password.
  c = 0;
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the line break is supplied here.
    std::fputs("\n", stderr);
  }
  // Input with CRLF line ends would otherwise add a byte to the password: "abc\r\n" gives "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int CmdPassword(const Args& args) {
  ArgParser parser("password", {{"settings"}, {"key-file"}, {"create-key", false}}, 0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("password");
  if (a.Has("settings") && a.Has("key-file")) {
    throw UsageError("password",
                     "give --settings or --key-file, not both: --settings uses the key file that "
                     "sKeyFile of section Security names, --key-file names one itself");
  }
  if (!a.Has("settings") && !a.Has("key-file")) {
    throw UsageError("password", "give either --settings or --key-file");
  }
  std::string error;
  std::string keyFile = a.Get("key-file");
  if (a.Has("settings")) {
    if (!platform::Settings::Load(a.Get("settings"), &error)) throw InputError(error);
    std::string named;
    if (!platform::Settings::GetString("Security", "sKeyFile", &named) || named.empty()) {
      throw InputError(a.Get("settings") + ": section \"Security\" names no key file (sKeyFile)");
    }
    keyFile = platform::Settings::ResolvePath(named);
  }
  // An existing key file is left as it is, so --create-key can be given again without replacing
  // the key.
  if (a.Has("create-key") && !PathExists(keyFile)) {
    if (!platform::GenerateKeyFile(keyFile, &error)) throw InputError(error);
    std::fprintf(stderr, "dmhost password: created the key file %s\n", keyFile.c_str());
  }
  if (!IsRegularFile(keyFile)) throw InputError(keyFile + ": no such key file (--create-key makes one)");

  std::string plain = ReadPasswordLine();
  if (plain.empty()) {
    throw InputError("standard input: no password (an empty line or nothing was read)");
  }
  std::string stored;
  bool ok = platform::EncryptPasswordWithKeyFile(keyFile, plain, &stored, &error);
  // Done before ok is looked at, so the failure path wipes the password too.
  Wipe(&plain);
  if (!ok) throw InputError(keyFile + ": " + error);
  std::printf("%s\n", stored.c_str());
  return kExitOk;
}

}  // namespace dmhost
