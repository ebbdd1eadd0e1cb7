// Command-line parsing for one dmhost command: "--name value",
// "--name=value" and bare "--flag" options, and positional arguments.
//
// Parse throws UsageError (naming the command) for an unknown option, a
// missing value, a repeated single option or a wrong number of positional
// arguments. "--help" or "-h" anywhere makes Parse return with help() set
// and checks nothing else.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dmhost {

struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takesValue = true;
  bool repeatable = false;
};

class ParsedArgs {
 public:
  bool help() const { return help_; }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The value of a single option, or `fallback` when it was not given.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // Every value of a repeatable option, in command-line order.
  std::vector<std::string> All(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  friend class ArgParser;
  bool help_ = false;
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

class ArgParser {
 public:
  ArgParser(std::string command, std::vector<OptionSpec> options, size_t minPositional, size_t maxPositional);
  ParsedArgs Parse(const std::vector<std::string>& args) const;

 private:
  const OptionSpec* Find(const std::string& name) const;
  // "; did you mean --NAME?" for an unknown option close to a known one.
  std::string Suggestion(const std::string& given) const;

  std::string command_;
  std::vector<OptionSpec> options_;
  size_t minPositional_;
  size_t maxPositional_;
};

// Strict decimal for option values: digits only, no sign, fits 64 bits.
// Throws UsageError naming `what` otherwise.
unsigned long long ParseCount(const std::string& command, const std::string& what, const std::string& text);

}  // namespace dmhost
