/*
 * Splits stream item names into levels and decides whether their parts may be used as file names.
 * SplitItemName looks only at the shape; ItemNameFault takes its result and applies the content
 * checks level by level.
 */
#include "host/ItemName.h"

namespace dmhost {

ItemPath SplitItemName(const std::string& itemName) {
  ItemPath p;
  if (itemName.size() < 2 || itemName[0] != '\\') return p;
  std::string parts[3];
  int n = 0;
  size_t start = 1;
  for (;;) {
    size_t bs = itemName.find('\\', start);
    std::string part = itemName.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    // "\A\" fails on its empty second level and "\A\B\C\D" on its fourth, before the array would
    // overflow.
    if (part.empty() || n == 3) return ItemPath();
    parts[n++] = part;
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  p.levels = n;
  p.vm = parts[0];
  p.name = parts[1];
  p.extent = parts[2];
  return p;
}

bool ParseExtentName(const std::string& extent, uint64_t* number) {
  static const std::string kMarker = "Extent";
  if (extent.size() <= kMarker.size() || extent.compare(0, kMarker.size(), kMarker) != 0) return false;
  std::string digits = extent.substr(kMarker.size());
  // The size check above guarantees a first digit. The largest 64-bit number has 20 digits.
  if (digits[0] == '0' || digits.size() > 20) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: 18446744073709551615 just passes, while a final 6 makes the limit
    // one less than v and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *number = v;
  return true;
}

bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Unsigned, so UTF-8 bytes from 0x80 up are not mistaken for control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool IsSafeRelativePath(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!IsSafeFileName(part)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Returns a phrase to follow the item's name in a message, or an empty string when the name is
// usable.
std::string ItemNameFault(const ItemPath& p) {
  if (p.levels == 0) return "has a name that is not \\<VM GUID>[\\<name>[\\<extent>]]";
  if (!IsSafeFileName(p.vm)) return "names a VM that is not a plain folder name";
  if (p.levels == 1) return "";
  if (!IsSafeRelativePath(p.name)) return "names a file or disk that is not a plain relative path";
  uint64_t n = 0;
  if (p.levels == 3 && !ParseExtentName(p.extent, &n)) return "is not an extent item (\"Extent<N>\")";
  return "";
}

}  // namespace dmhost
