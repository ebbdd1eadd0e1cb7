/*
 * Turns the text of LVM metadata into a tree of sections and values, which callers search by name.
 * ParseLvmText checks the length and starts a recursive descent parser: ParseBody reads the
 * entries of a section and calls itself for a nested one, while ParseList and ParseScalar read
 * what follows '='. One position and one running count serve the whole parse. The first failure
 * ends it, with the line number taken from the current position, and the root is handed back
 * empty.
 */
#include "platform/volumes/LvmText.h"

#include <cctype>

namespace volumes {

namespace {

// Holds a reference to the text, not a copy, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Reads entries until the body ends: at the end of the text for the top level, at '}' for a
  // nested section. The other ending is an error in each case.
  bool ParseBody(LvmTextSection* section, size_t depth, bool topLevel, std::string* error) {
    // Bounds the recursion, and so the stack that a deeply nested text can use. The root is depth
    // 0, so sections may nest 16 deep.
    if (depth > kMaxLvmTextDepth) return Fail("sections nested too deeply", error);
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size()) {
        if (topLevel) return true;
        return Fail("a section is not closed", error);
      }
      if (text_[pos_] == '}') {
        if (topLevel) return Fail("'}' without a section", error);
        ++pos_;
        return true;
      }
      std::string key;
      if (!ParseKey(&key, error)) return false;
      SkipBlanks();
      if (pos_ >= text_.size()) return Fail("'" + key + "' is followed by nothing", error);
      // Counts sections as well as values, and ParseList counts each item, so the cap limits the
      // size of the whole tree.
      if (!Count(error)) return false;
      if (text_[pos_] == '{') {
        ++pos_;
        LvmTextSection child;
        child.name = key;
        if (!ParseBody(&child, depth + 1, false, error)) return false;
        // Added only once its closing brace has been read. A repeated name is kept as a further
        // entry, and lookups return the first.
        section->sections.push_back(std::move(child));
        continue;
      }
      if (text_[pos_] != '=') return Fail("'" + key + "' is followed by neither '=' nor '{'", error);
      ++pos_;
      SkipBlanks();
      LvmTextValue value;
      if (pos_ < text_.size() && text_[pos_] == '[') {
        ++pos_;
        value.kind = LvmTextValue::Kind::kList;
        if (!ParseList(&value, error)) return false;
      } else if (!ParseScalar(&value, error)) {
        return false;
      }
      section->values.emplace_back(std::move(key), std::move(value));
    }
  }

 private:
  bool Fail(const std::string& what, std::string* error) const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    *error = "volume group metadata line " + std::to_string(line) + ": " + what;
    return false;
  }

  bool Count(std::string* error) {
    if (++values_ > kMaxLvmTextValues) return Fail("more values than metadata can hold", error);
    return true;
  }

  // Zero bytes count as blanks too. A comment stops at its newline, which the next round then
  // skips.
  void SkipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
        ++pos_;
      } else {
        return;
      }
    }
  }

  static bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+';
  }

  bool ParseKey(std::string* key, std::string* error) {
    const size_t start = pos_;
    while (pos_ < text_.size() && IsKeyChar(text_[pos_])) ++pos_;
    if (pos_ == start) return Fail("a name was expected", error);
    key->assign(text_, start, pos_ - start);
    return true;
  }

  bool ParseScalar(LvmTextValue* value, std::string* error) {
    if (pos_ >= text_.size()) return Fail("a value was expected", error);
    if (text_[pos_] == '"') {
      ++pos_;
      value->kind = LvmTextValue::Kind::kString;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        char c = text_[pos_++];
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string. A backslash at the very end leaves the loop and is reported as an unclosed
        // string.
        if (c == '\\') {
          if (pos_ >= text_.size()) break;
          c = text_[pos_++];
        }
        value->text.push_back(c);
      }
      if (pos_ >= text_.size()) return Fail("a string is not closed", error);
      ++pos_;
      return true;
    }
    value->kind = LvmTextValue::Kind::kNumber;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    const size_t start = pos_;
    uint64_t magnitude = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
      // Tested before multiplying, so magnitude never passes INT64_MAX. After 922337203685477580 a
      // digit 7 is still accepted and an 8 is refused. The negation below therefore cannot
      // overflow.
      if (magnitude > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return Fail("a number is too large", error);
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return Fail("a value was expected", error);
    // Refuses input such as "12abc" or "1.5" instead of taking the digits and leaving the rest to
    // be read as a name.
    if (pos_ < text_.size() && IsKeyChar(text_[pos_])) return Fail("a number is followed by text", error);
    value->number = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }

  bool ParseList(LvmTextValue* list, std::string* error) {
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size()) return Fail("a list is not closed", error);
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      // From the second item on a comma must come first. In "[1,]" the comma is consumed and
      // ParseScalar then meets ']', so a trailing comma is refused.
      if (!list->items.empty()) {
        if (text_[pos_] != ',') return Fail("list items must be separated by ','", error);
        ++pos_;
        SkipBlanks();
      }
      if (!Count(error)) return false;
      LvmTextValue item;
      if (!ParseScalar(&item, error)) return false;
      list->items.push_back(std::move(item));
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

}  // namespace

const LvmTextValue* LvmTextSection::Find(const std::string& key) const {
  for (const auto& v : values) {
    if (v.first == key) return &v.second;
  }
  return nullptr;
}

const LvmTextSection* LvmTextSection::FindSection(const std::string& key) const {
  for (const LvmTextSection& s : sections) {
    if (s.name == key) return &s;
  }
  return nullptr;
}

bool ParseLvmText(const std::string& text, LvmTextSection* root, std::string* error) {
  *root = LvmTextSection();
  if (text.size() > kMaxLvmTextBytes) {
    *error = "volume group metadata of " + std::to_string(text.size()) + " bytes is larger than any LVM writes";
    return false;
  }
  Parser parser(text);
  // A failed parse may have filled part of the tree, so the root is cleared and callers never see
  // half a result.
  if (!parser.ParseBody(root, 0, true, error)) {
    *root = LvmTextSection();
    return false;
  }
  return true;
}

}  // namespace volumes
