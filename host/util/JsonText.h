// The host's JSON output (`--json`): one object per line, built field by
// field. Texts are escaped as RFC 8259 asks (quotes, backslashes, control
// characters; bytes that are not UTF-8 are passed as they are, as the
// names a stream carries are). Nothing throws (but std::bad_alloc).
#pragma once

#include <cstdint>
#include <string>

namespace dmhost {

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);

class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
  JsonObject& Add(const std::string& key, uint64_t value);
  JsonObject& Add(const std::string& key, bool value);
  JsonObject& Add(const std::string& key, double value);
  // `json` is already JSON (an object or array).
  JsonObject& AddRaw(const std::string& key, const std::string& json);
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(const std::string& key);
  std::string body_;
};

}  // namespace dmhost
