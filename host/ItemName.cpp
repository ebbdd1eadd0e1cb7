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
  if (digits[0] == '0' || digits.size() > 20) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *number = v;
  return true;
}

bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace dmhost
