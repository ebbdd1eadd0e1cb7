/*
 * Turns the record of a folder's images into lines of text and back. FormatRestoreState writes a
 * heading, then a line per image and per mark, with each free-text field passed through Escape;
 * ParseRestoreState cuts the lines at tabs and undoes the escapes. Since raw tabs and newlines
 * cannot occur inside a field, splitting first and unescaping afterwards is unambiguous. The two
 * functions must agree on field order and count.
 */
#include "host/restore/RestoreStateText.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace dmhost {

namespace {

const char kHeading[] = "dmhost restore state 1";

// Fields are tab-separated, lines end with a newline: both, '%' and every
// other control character are written as %XX.
std::string Escape(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, pass unchanged.
  // A tab becomes "%09" and '%' becomes "%25".
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '%') {
      static const char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Two digits must follow: "%41" at i = 0 has size 3 and passes, "%4" has size 2 and fails.
    if (i + 2 >= text.size()) return false;
    std::string hex = text.substr(i + 1, 2);
    // Checked first because strtol alone would also take a sign or a space, as in "%+5".
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return false;
    }
    *out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
    i += 2;
  }
  return true;
}

// Empty fields are kept, also at the end, because a base or change id may be empty and the field
// count must still match.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A start extent: decimal digits, no sign or leading zero, at least 1.
bool ParseStart(const std::string& text, uint64_t* value) {
  // Nineteen digits reach at most 9999999999999999999, below the uint64_t limit of about 1.8e19,
  // so the sum cannot overflow.
  if (text.empty() || text.size() > 19 || text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

// Adds to *state as it goes, so after a failure the caller must discard it. A later line for the
// same disk replaces the earlier one, and a heading alone is a valid record of no images.
bool ParseRestoreState(const std::string& text, RestoreState* state, std::string* why) {
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      *why = "line " + std::to_string(lineNo + 1) + " has no line end";
      return false;
    }
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    if (lineNo == 1) {
      if (line != kHeading) {
        *why = "line 1 is not \"" + std::string(kHeading) + "\"";
        return false;
      }
      continue;
    }
    std::vector<std::string> f = SplitTabs(line);
    std::string disk;
    ChangeMark m;
    std::string start;
    // A malformed "changing" line falls through and is refused by the image test below.
    if (f.size() == 6 && f[0] == "changing" && Unescape(f[1], &disk) && Unescape(f[2], &m.stream) &&
        Unescape(f[3], &m.base) && Unescape(f[4], &m.changeId) && ParseStart(f[5], &m.startExtent)) {
      state->changing[disk] = m;
      continue;
    }
    ImageState s;
    if (f.size() != 5 || f[0] != "image" || !Unescape(f[1], &disk) || !Unescape(f[2], &s.changeId) ||
        !Unescape(f[3], &s.base) || !Unescape(f[4], &s.stream)) {
      *why = "line " + std::to_string(lineNo) + " is not an image line";
      return false;
    }
    state->images[disk] = s;
  }
  if (lineNo == 0) {
    *why = "it is empty";
    return false;
  }
  return true;
}

std::string FormatRestoreState(const RestoreState& state) {
  std::string text = std::string(kHeading) + "\n";
  for (const auto& image : state.images) {
    text += "image\t" + Escape(image.first) + "\t" + Escape(image.second.changeId) + "\t" + Escape(image.second.base) +
            "\t" + Escape(image.second.stream) + "\n";
  }
  for (const auto& changing : state.changing) {
    const ChangeMark& m = changing.second;
    // The order differs from an image line: stream, base, change id here, but change id, base,
    // stream there.
    text += "changing\t" + Escape(changing.first) + "\t" + Escape(m.stream) + "\t" + Escape(m.base) + "\t" +
            Escape(m.changeId) + "\t" + std::to_string(m.startExtent) + "\n";
  }
  return text;
}

}  // namespace dmhost
