/*
 * Quotes text so that a POSIX shell reads it as one literal word.
 */
#include "host/util/ShellQuote.h"

namespace dmhost {

std::string ShellQuote(const std::string& text) {
  static const char kSafe[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+@%";
  if (!text.empty() && text.find_first_not_of(kSafe) == std::string::npos) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes, escapes, reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace dmhost
