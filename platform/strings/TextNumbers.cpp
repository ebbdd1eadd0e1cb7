/*
 * Converts text to numbers and booleans strictly, and numbers to hex text. The parsers ignore
 * outer white space, demand that all the rest fits, and leave *value untouched when they return
 * false.
 */
#include "platform/strings/TextNumbers.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

std::string Trimmed(std::string const& text) {
  std::string::size_type begin = 0;
  std::string::size_type end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

bool ParseInt64(std::string const& text, int64_t* value) {
  std::string t = Trimmed(text);
  if (t.empty()) return false;
  std::string::size_type digits = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (digits == t.size()) return false;
  // Checked by hand because strtoll would stop quietly at the first bad character, reading "12x"
  // as 12.
  for (std::string::size_type i = digits; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // Catches values out of range, such as 9223372036854775808.
  if (errno == ERANGE || !end || *end != '\0') return false;
  *value = static_cast<int64_t>(v);
  return true;
}

bool ParseUInt64(std::string const& text, uint64_t* value) {
  std::string t = Trimmed(text);
  int base = 10;
  std::string::size_type start = 0;
  // A bare "0x" is too short for this branch and fails as decimal at the 'x'. A leading zero alone
  // stays decimal: "010" is ten.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    start = 2;
  }
  if (start == t.size()) return false;
  for (std::string::size_type i = start; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // Also refuses signs, which matters because strtoull would accept "-1" and wrap it to a huge
    // value.
    if (base == 10 ? !std::isdigit(c) : !std::isxdigit(c)) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str() + start, &end, base);
  if (errno == ERANGE || !end || *end != '\0') return false;
  *value = static_cast<uint64_t>(v);
  return true;
}

bool ParseBool(std::string const& text, bool* value) {
  std::string t = Trimmed(text);
  if (EqualsIgnoreCase(t, "true") || EqualsIgnoreCase(t, "yes") || t == "1") {
    *value = true;
    return true;
  }
  if (EqualsIgnoreCase(t, "false") || EqualsIgnoreCase(t, "no") || t == "0") {
    *value = false;
    return true;
  }
  return false;
}

bool EqualsIgnoreCase(std::string const& a, std::string const& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string HexText(uint64_t value, int minDigits, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  // Runs at least once, so zero still gets a digit. For 10 with minDigits 4 and upper case it
  // builds "A", then pads to "000A", giving "0x000A".
  do {
    text.insert(text.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0 || static_cast<int>(text.size()) < minDigits);
  return "0x" + text;
}

}  // namespace platform
