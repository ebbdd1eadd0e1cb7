// The product's string utilities: formatting with numbered placeholders and
// tokenising.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

class CZuString {
 public:
  // `pattern` with every "{N}" (N = 1, 2, ...) replaced by the N-th argument.
  // A placeholder without an argument, and any other brace, stays as written.
  // Replaced text is not scanned again.
  static std::string Format(std::string const& pattern, std::vector<std::string> const& arguments);
  static std::string Format(std::string const& pattern, std::initializer_list<std::string> arguments) {
    return Format(pattern, std::vector<std::string>(arguments));
  }

  // The pieces of `text` between occurrences of `separator`, in order. No
  // quoting or escaping; empty pieces (doubled, leading or trailing
  // separators) are dropped, so "" and "|" give no token.
  static std::vector<std::string> Tokenize(std::string const& text, char separator);
};
