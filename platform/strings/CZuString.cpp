/*
 * Fills numbered placeholders such as {1}, counted from one, and splits text at a separator,
 * dropping empty pieces.
 */
#include "interfaces/CZuString.h"

#include <cctype>

std::string CZuString::Format(std::string const& pattern, std::vector<std::string> const& arguments) {
  std::string out;
  out.reserve(pattern.size());
  std::string::size_type i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      std::string::size_type j = i + 1;
      size_t number = 0;
      bool overflow = false;
      while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
        // The flag stays set, so a number that later wraps around cannot pass as a valid index.
        if (number > 100000) overflow = true;
        number = number * 10 + static_cast<size_t>(pattern[j] - '0');
        ++j;
      }
      // With two arguments, "{0}", "{3}" and "{}" fail this test and are copied unchanged.
      if (j > i + 1 && j < pattern.size() && pattern[j] == '}' && !overflow && number >= 1 &&
          number <= arguments.size()) {
        out += arguments[number - 1];
        i = j + 1;
        continue;
      }
    }
    out += pattern[i];
    ++i;
  }
  return out;
}

std::vector<std::string> CZuString::Tokenize(std::string const& text, char separator) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  // "a,,b" gives "a" and "b"; after the last piece start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::string::size_type end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}
