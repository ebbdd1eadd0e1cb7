/*
 * Turns a command's argument list into a ParsedArgs, checked against the option list the parser
 * was built with. Parse looks for a help request first, then walks the arguments once, sorting
 * them into option values and positionals, and checks the positional count last. An unknown option
 * goes through Suggestion, which uses EditDistance to find a likely spelling for the error text.
 * ParseCount stands apart: it turns the text of an option value into a number.
 */
#include "host/util/ArgParser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "host/util/HostError.h"

namespace dmhost {

std::string ParsedArgs::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return fallback;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::All(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>() : it->second;
}

ArgParser::ArgParser(std::string command, std::vector<OptionSpec> options, size_t minPositional, size_t maxPositional)
    : command_(std::move(command)),
      options_(std::move(options)),
      minPositional_(minPositional),
      maxPositional_(maxPositional) {}

namespace {

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits from the first i characters of `a` to the first j of `b`; row 0
  // and column 0 are pure inserts and deletes.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit instead of two replacements: "ab" to "ba" gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ArgParser::Suggestion(const std::string& given) const {
  // Option names are short and typed by hand: an option within two edits,
  // or the one option the text begins, is what was meant. Long input is
  // not compared (the table would grow with it).
  if (given.empty() || given.size() > 64) return "";
  const OptionSpec* best = nullptr;
  // One more than the largest distance accepted. The strict comparison below keeps the first
  // option listed when two are equally near.
  size_t bestDistance = 3;
  const OptionSpec* prefixOf = nullptr;
  size_t prefixes = 0;
  for (const OptionSpec& o : options_) {
    const size_t distance = EditDistance(given, o.name);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = &o;
    }
    // Catches shortened names that are too far off by distance: "sum" is 4 edits from "summary",
    // yet begins it. Under three characters a prefix says too little.
    if (given.size() >= 3 && o.name.compare(0, given.size(), given) == 0) {
      prefixOf = &o;
      ++prefixes;
    }
  }
  // A near spelling wins over a prefix, and a prefix shared by several options suggests nothing.
  if (!best && prefixes == 1) best = prefixOf;
  return best ? "; did you mean --" + best->name + "?" : "";
}

const OptionSpec* ArgParser::Find(const std::string& name) const {
  for (const OptionSpec& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParsedArgs ArgParser::Parse(const std::vector<std::string>& args) const {
  ParsedArgs out;
  // A separate pass, so that help is given even when an earlier argument would be refused. It also
  // sees option values and what follows "--".
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      out.help_ = true;
      return out;
    }
  }
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are positionals. Other text that begins with a dash, such
    // as "-5", needs a "--" before it to get here.
    if (onlyPositional || a.size() < 2 || a[0] != '-' || a == "-") {
      out.positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    if (a.compare(0, 2, "--") != 0) {
      throw UsageError(command_, "unknown option '" + a + "'" + Suggestion(a.substr(1, a.find('=') - 1)));
    }
    std::string name = a.substr(2);
    std::string value;
    bool inlineValue = false;
    // Only the first '=' splits: "--name=a=b" gives the value "a=b", and "--name=" gives an empty
    // value that still counts as given.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const OptionSpec* spec = Find(name);
    if (spec == nullptr) throw UsageError(command_, "unknown option '--" + name + "'" + Suggestion(name));
    if (spec->takesValue) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw UsageError(command_, "option '--" + name + "' needs a value");
        // The next argument is taken as it is, even when it begins with a dash; advancing i keeps
        // the loop from reading it again.
        value = args[++i];
      }
    } else if (inlineValue) {
      throw UsageError(command_, "option '--" + name + "' takes no value");
    }
    // A flag stores an empty string here, which is what makes Has true for it. The repeat check
    // looks at the number of entries, not their text, so an empty value counts too.
    std::vector<std::string>& slot = out.values_[name];
    if (!slot.empty() && !spec->repeatable) {
      throw UsageError(command_, "option '--" + name + "' given more than once");
    }
    slot.push_back(value);
  }
  if (out.positional_.size() < minPositional_) {
    throw UsageError(command_, minPositional_ == 1 ? "missing argument" : "missing arguments");
  }
  if (out.positional_.size() > maxPositional_) {
    throw UsageError(command_, "unexpected argument '" + out.positional_[maxPositional_] + "'");
  }
  return out;
}

unsigned long long ParseCount(const std::string& command, const std::string& what, const std::string& text) {
  // strtoull by itself would accept leading spaces and a sign, and would stop quietly at the first
  // other character.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(command, what + " must be a decimal number, not '" + text + "'");
  }
  // strtoull reports overflow only through errno and does not clear it on success, so an old
  // ERANGE would refuse a good number.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) throw UsageError(command, what + " is too large: '" + text + "'");
  return v;
}

}  // namespace dmhost
