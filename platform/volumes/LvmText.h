// The text form in which LVM2 keeps a volume group's metadata: sections
// ("name { ... }"), values ("key = value"), where a value is a number, a
// quoted string or a flat list of them ("[ "pv0", 0 ]"), and comments from
// '#' to the end of the line.
//
// The parser is small and bounded: the text's length, the nesting depth and
// the number of values are capped, numbers must fit a signed 64-bit integer
// and strings are unescaped only for \" and \\. Input outside those bounds
// is refused with a text saying where; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace volumes {

constexpr size_t kMaxLvmTextBytes = 4u << 20;  // LVM's own metadata areas default to 1 MiB
constexpr size_t kMaxLvmTextDepth = 16;
constexpr size_t kMaxLvmTextValues = 200000;

struct LvmTextValue {
  enum class Kind { kNumber, kString, kList };
  Kind kind = Kind::kNumber;
  int64_t number = 0;
  std::string text;
  std::vector<LvmTextValue> items;  // kList: numbers and strings only
};

struct LvmTextSection {
  std::string name;
  std::vector<std::pair<std::string, LvmTextValue>> values;  // in text order
  std::vector<LvmTextSection> sections;                      // in text order

  // The first value or section of that name; null when there is none.
  const LvmTextValue* Find(const std::string& key) const;
  const LvmTextSection* FindSection(const std::string& key) const;
};

// Parses `text` into the unnamed `root` section. False with `error` (which
// names the line) when the text is not of this form or exceeds the bounds.
[[nodiscard]] bool ParseLvmText(const std::string& text, LvmTextSection* root, std::string* error);

}  // namespace volumes
