#include "host/util/ArgParser.h"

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

const OptionSpec* ArgParser::Find(const std::string& name) const {
  for (const OptionSpec& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParsedArgs ArgParser::Parse(const std::vector<std::string>& args) const {
  ParsedArgs out;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      out.help_ = true;
      return out;
    }
  }
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (onlyPositional || a.size() < 2 || a[0] != '-' || a == "-") {
      out.positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    if (a.compare(0, 2, "--") != 0) throw UsageError(command_, "unknown option '" + a + "'");
    std::string name = a.substr(2);
    std::string value;
    bool inlineValue = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const OptionSpec* spec = Find(name);
    if (spec == nullptr) throw UsageError(command_, "unknown option '--" + name + "'");
    if (spec->takesValue) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw UsageError(command_, "option '--" + name + "' needs a value");
        value = args[++i];
      }
    } else if (inlineValue) {
      throw UsageError(command_, "option '--" + name + "' takes no value");
    }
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
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(command, what + " must be a decimal number, not '" + text + "'");
  }
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) throw UsageError(command, what + " is too large: '" + text + "'");
  return v;
}

}  // namespace dmhost
