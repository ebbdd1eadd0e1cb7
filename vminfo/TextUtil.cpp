/*
 * String helpers that work byte by byte and fold only A to Z, so results do not depend on the
 * locale.
 */
#include "vminfo/TextUtil.h"

namespace vminfo {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::string::size_type first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  std::string::size_type last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type pos = text.find(separator, start);
    // Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
    parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string ToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

bool EndsWithIgnoreCase(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw. An empty suffix matches every text.
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace vminfo
