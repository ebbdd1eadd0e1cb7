// Strict reading of XML attributes for the host's input files: every
// attribute of an element must be known, numbers must be whole decimal
// numbers (or 0x hex) in range. Problems are thrown as InputError with
// "<origin>:<line>: <problem>".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <pugixml.hpp>
#include <string>

namespace dmhost {

class XmlSource {
 public:
  XmlSource(const std::string& text, std::string origin);
  const std::string& origin() const { return origin_; }
  // 1-based line of a node (its start tag).
  int LineOf(const pugi::xml_node& node) const;
  int LineOfOffset(ptrdiff_t offset) const;
  [[noreturn]] void Fail(const pugi::xml_node& node, const std::string& problem) const;

  void CheckAttributes(const pugi::xml_node& node, std::initializer_list<const char*> known) const;
  void CheckChildren(const pugi::xml_node& node, std::initializer_list<const char*> known) const;

  bool Has(const pugi::xml_node& node, const char* name) const { return !node.attribute(name).empty(); }
  std::string Text(const pugi::xml_node& node, const char* name, const std::string& fallback = "") const;
  long long Signed(const pugi::xml_node& node, const char* name, long long min, long long max,
                   long long fallback) const;
  unsigned long long Unsigned(const pugi::xml_node& node, const char* name, unsigned long long max,
                              unsigned long long fallback) const;
  bool Bool(const pugi::xml_node& node, const char* name, bool fallback) const;

 private:
  const std::string& text_;
  std::string origin_;
};

}  // namespace dmhost
