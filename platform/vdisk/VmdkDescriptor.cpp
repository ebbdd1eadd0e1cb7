/*
 * Turns the text of a VMDK descriptor into settings and extent lines, and turns the names and CIDs
 * found in it into paths and numbers. ParseVmdkDescriptor walks the text line by line and hands
 * extent lines to ParseExtentLine, while other lines are split at their equals sign. Parsing stops
 * at the first bad line with a message, and what was stored before it stays in the output. Nothing
 * here opens a file or keeps state between calls, so callers resolve names and compare CIDs as
 * separate steps.
 */
#include "platform/vdisk/VmdkDescriptor.h"

#include <cctype>
#include <cstring>

namespace vdisk {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Strips one pair of quotes and leaves a lone quote character as it is; the size check keeps that
// single character from counting as both ends.
std::string Unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Decimal, at least one digit, no sign, and small enough that it still fits
// in 64 bits once multiplied by the sector size.
bool ParseSectors(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. The limit is 2^55 - 1 = 36028797018963967: with
    // v = 3602879701896396, a digit 7 gives (limit - 7) / 10 = v and passes, while 8 gives one
    // less and is refused.
    if (v > (UINT64_MAX / 512 - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

std::string Where(const std::string& origin, int line) {
  return "descriptor [" + origin + "] line " + std::to_string(line);
}

bool ParseExtentLine(const std::string& line, int number, const std::string& origin, VmdkExtentLine* out,
                     std::string* error) {
  out->line = number;
  size_t pos = 0;
  // Takes the next run of non-space characters and moves pos past it; false means the line has
  // ended. pos is shared with the file name parsing below, which carries on from where the last
  // word stopped.
  auto nextWord = [&](std::string* word) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t start = pos;
    while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    *word = line.substr(start, pos - start);
    return !word->empty();
  };
  std::string sectors;
  if (!nextWord(&out->access) || !nextWord(&sectors) || !nextWord(&out->type)) {
    *error = Where(origin, number) + ": extent line needs access, size and type";
    return false;
  }
  if (!ParseSectors(sectors, &out->sectors)) {
    *error = Where(origin, number) + ": bad extent size [" + sectors + "]";
    return false;
  }
  while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
  if (pos < line.size()) {
    if (line[pos] != '"') {
      *error = Where(origin, number) + ": extent file name must be quoted";
      return false;
    }
    // The name runs to the next quote, so it may hold spaces, and there is no escape for a quote
    // inside it.
    size_t close = line.find('"', pos + 1);
    if (close == std::string::npos) {
      *error = Where(origin, number) + ": unterminated extent file name";
      return false;
    }
    out->fileName = line.substr(pos + 1, close - pos - 1);
    out->hasFileName = true;
    pos = close + 1;
    std::string offset, extra;
    // The offset is optional: without one, hasOffset stays false and the line is still valid.
    if (nextWord(&offset)) {
      if (!ParseSectors(offset, &out->offset)) {
        *error = Where(origin, number) + ": bad extent offset [" + offset + "]";
        return false;
      }
      out->hasOffset = true;
    }
    if (nextWord(&extra)) {
      *error = Where(origin, number) + ": unexpected text [" + extra + "] after the extent";
      return false;
    }
  }
  return true;
}

// The space after the word is required, so a setting whose key merely begins with RW is not taken
// for an extent line. Matching is case-sensitive.
bool IsAccessWord(const std::string& line) {
  for (const char* access : {"RW", "RDONLY", "NOACCESS"}) {
    size_t n = std::strlen(access);
    if (line.compare(0, n, access) == 0 && line.size() > n && std::isspace(static_cast<unsigned char>(line[n]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseVmdkDescriptor(const std::string& text, const std::string& origin, VmdkDescriptor* out, std::string* error) {
  *out = VmdkDescriptor();
  if (text.size() > kMaxDescriptorBytes) {
    *error = "descriptor [" + origin + "] is larger than " + std::to_string(kMaxDescriptorBytes) + " bytes";
    return false;
  }
  // The text ends at its first NUL byte, as every writer and reader of
  // descriptors takes it: files are padded to whole sectors, and a
  // descriptor rewritten in place (qemu updates its CID on the first write)
  // can keep a stale tail of the longer old text after the terminating NUL.
  size_t textEnd = text.find('\0');
  if (textEnd == std::string::npos) textEnd = text.size();
  size_t start = 0;
  int number = 0;
  while (start < textEnd) {
    size_t end = text.find('\n', start);
    // A newline found in the stale tail lies past textEnd, so the last line is cut there.
    if (end == std::string::npos || end > textEnd) end = textEnd;
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // Counted before blank lines and comments are skipped, so messages give the line's true place
    // in the text.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    // Comes before the search for an equals sign, because a quoted extent file name may contain
    // one.
    if (IsAccessWord(line)) {
      VmdkExtentLine extent;
      if (!ParseExtentLine(line, number, origin, &extent, error)) return false;
      out->extents.push_back(extent);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = Where(origin, number) + ": neither a setting nor an extent line";
      return false;
    }
    std::string key = Trim(line.substr(0, eq));
    // Trimming first exposes the quotes; spaces inside them are kept.
    std::string value = Unquote(Trim(line.substr(eq + 1)));
    // Unknown keys are ignored, and a repeated key keeps its last value.
    if (key == "createType")
      out->createType = value;
    else if (key == "CID")
      out->cid = value;
    else if (key == "parentCID")
      out->parentCID = value;
    else if (key == "parentFileNameHint")
      out->parentFileNameHint = value;
  }
  return true;
}

bool ParseCid(const std::string& text, uint32_t* cid) {
  // Eight digits of four bits fill 32 bits exactly, so the shift below loses nothing. For example,
  // "1a" becomes 1, then 16 + 10 = 26.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v << 4 |
        static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  *cid = v;
  return true;
}

bool ResolveExtentFileName(const std::string& descriptorPath, const std::string& fileName, std::string* path,
                           std::string* error, const std::string& what) {
  if (fileName.empty()) {
    *error = "empty " + what;
    return false;
  }
  if (fileName[0] == '/') {
    *error = what + " [" + fileName + "] is absolute; only names inside the descriptor's folder are read";
    return false;
  }
  for (char c : fileName) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from looking negative and being
    // refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *error = what + " [" + fileName + "] holds control characters";
      return false;
    }
  }
  size_t start = 0;
  while (start <= fileName.size()) {
    size_t slash = fileName.find('/', start);
    if (slash == std::string::npos) slash = fileName.size();
    // Compares whole components: "a/../b" is refused at its second one, while "..." and "..a"
    // pass.
    if (fileName.compare(start, slash - start, "..") == 0 && slash - start == 2) {
      *error = what + " [" + fileName + "] leaves the descriptor's folder (\"..\")";
      return false;
    }
    start = slash + 1;
  }
  // The folder keeps its slash, so "vm/disk.vmdk" and "x.vmdk" give "vm/x.vmdk"; a descriptor path
  // without a slash leaves the name unchanged.
  size_t slash = descriptorPath.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : descriptorPath.substr(0, slash + 1);
  *path = folder + fileName;
  return true;
}

}  // namespace vdisk
