/*
 * Builds JSON text by appending. Each Add or AddRaw calls Key, which writes the comma and the
 * escaped name, then appends its value and returns the object so that calls can be chained. Fields
 * keep the order of the calls, and a name added twice appears twice.
 */
#include "host/util/JsonText.h"

#include <cmath>
#include <cstdio>

namespace dmhost {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because a byte of 0x80 or more could be negative as a plain char and be taken for a
  // control character below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void JsonObject::Key(const std::string& key) {
  // An empty body means this is the first field, which takes no comma.
  if (!body_.empty()) body_ += ",";
  body_ += JsonString(key) + ":";
}

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, uint64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, double value) {
  Key(key);
  char buf[64];
  // JSON has no NaN or infinity.
  std::snprintf(buf, sizeof(buf), "%.3f", std::isfinite(value) ? value : 0.0);
  body_ += buf;
  return *this;
}

JsonObject& JsonObject::AddRaw(const std::string& key, const std::string& json) {
  Key(key);
  // Not checked or escaped: text that is not valid JSON would spoil the whole object.
  body_ += json;
  return *this;
}

}  // namespace dmhost
