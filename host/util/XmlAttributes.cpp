/*
 * Reads typed attribute values from parsed XML nodes and rejects names the caller did not list.
 * The object holds a reference to the text, used only to turn a node's offset into a line number,
 * so it must be the text the nodes were parsed from and must outlive the object. The checks and
 * the typed readers report through Fail, which throws, while a missing attribute yields the
 * caller's fallback. Signed and Unsigned share one parser that knows only magnitudes.
 */
#include "host/util/XmlAttributes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/util/HostError.h"

namespace dmhost {

XmlSource::XmlSource(const std::string& text, std::string origin) : text_(text), origin_(std::move(origin)) {}

int XmlSource::LineOfOffset(ptrdiff_t offset) const {
  if (offset < 0) return 1;
  size_t end = std::min(static_cast<size_t>(offset), text_.size());
  return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

int XmlSource::LineOf(const pugi::xml_node& node) const { return LineOfOffset(node.offset_debug()); }

void XmlSource::Fail(const pugi::xml_node& node, const std::string& problem) const {
  throw InputError(origin_ + ":" + std::to_string(LineOf(node)) + ": " + problem);
}

void XmlSource::CheckAttributes(const pugi::xml_node& node, std::initializer_list<const char*> known) const {
  for (pugi::xml_attribute a : node.attributes()) {
    bool ok = false;
    for (const char* k : known) ok = ok || std::strcmp(k, a.name()) == 0;
    if (!ok) Fail(node, std::string("unknown attribute '") + a.name() + "' of <" + node.name() + ">");
  }
}

void XmlSource::CheckChildren(const pugi::xml_node& node, std::initializer_list<const char*> known) const {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_comment || c.type() == pugi::node_declaration) continue;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      std::string t = c.value();
      // Indentation between elements may be kept by the parser as text nodes, so only text with
      // something other than whitespace is refused.
      if (t.find_first_not_of(" \t\r\n") != std::string::npos) {
        Fail(c, std::string("unexpected text inside <") + node.name() + ">");
      }
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    bool ok = false;
    for (const char* k : known) ok = ok || std::strcmp(k, c.name()) == 0;
    if (!ok) Fail(c, std::string("unknown element <") + c.name() + "> inside <" + node.name() + ">");
  }
}

std::string XmlSource::Text(const pugi::xml_node& node, const char* name, const std::string& fallback) const {
  pugi::xml_attribute a = node.attribute(name);
  return a.empty() ? fallback : std::string(a.value());
}

namespace {

// The characters are checked first because strtoull by itself accepts leading blanks, signs and
// trailing text. Base 10 is passed explicitly, so "010" is ten and not octal; a bare "0x" is
// refused.
bool ParseUnsignedText(const std::string& t, unsigned long long* v) {
  if (t.empty()) return false;
  int base = 10;
  std::string digits = t;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    digits = t.substr(2);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  } else if (digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a failure.
  errno = 0;
  *v = std::strtoull(digits.c_str(), nullptr, base);
  return errno != ERANGE;
}

}  // namespace

long long XmlSource::Signed(const pugi::xml_node& node, const char* name, long long min, long long max,
                            long long fallback) const {
  pugi::xml_attribute a = node.attribute(name);
  // Tests for a missing attribute, not an empty value: x="" goes on to the parser and is refused.
  if (a.empty()) return fallback;
  std::string t = a.value();
  bool negative = !t.empty() && t[0] == '-';
  unsigned long long mag = 0;
  // The bound for negative numbers is built as -(min + 1) + 1 because negating the lowest long
  // long would overflow. A min of -128 gives 127 + 1 = 128, so "-128" passes and "-129" fails.
  if (!ParseUnsignedText(negative ? t.substr(1) : t, &mag) ||
      mag > (negative ? static_cast<unsigned long long>(-(min + 1)) + 1 : static_cast<unsigned long long>(max))) {
    Fail(node, std::string("attribute '") + name + "' of <" + node.name() + "> must be a whole number from " +
                   std::to_string(min) + " to " + std::to_string(max) + ", not '" + t + "'");
  }
  long long v = negative ? static_cast<long long>(0ULL - mag) : static_cast<long long>(mag);
  // Needed for a min above zero: with a range of 5 to 10, "3" passes the magnitude test and is
  // refused here.
  if (v < min || v > max) {
    Fail(node, std::string("attribute '") + name + "' of <" + node.name() + "> is out of range: '" + t + "'");
  }
  return v;
}

unsigned long long XmlSource::Unsigned(const pugi::xml_node& node, const char* name, unsigned long long max,
                                       unsigned long long fallback) const {
  pugi::xml_attribute a = node.attribute(name);
  if (a.empty()) return fallback;
  std::string t = a.value();
  unsigned long long v = 0;
  if (!ParseUnsignedText(t, &v) || v > max) {
    Fail(node, std::string("attribute '") + name + "' of <" + node.name() + "> must be a whole number from 0 to " +
                   std::to_string(max) + ", not '" + t + "'");
  }
  return v;
}

// The match is exact, so "True" and an empty value both fail instead of giving the fallback.
bool XmlSource::Bool(const pugi::xml_node& node, const char* name, bool fallback) const {
  pugi::xml_attribute a = node.attribute(name);
  if (a.empty()) return fallback;
  std::string t = a.value();
  if (t == "1" || t == "true") return true;
  if (t == "0" || t == "false") return false;
  Fail(node,
       std::string("attribute '") + name + "' of <" + node.name() + "> must be true, false, 1 or 0, not '" + t + "'");
}

}  // namespace dmhost
