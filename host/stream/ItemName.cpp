/*
 * Takes stream item names apart and judges whether their parts can serve as file names. Splitting
 * and judging are separate steps: a split looks only at the shape, and the matching fault function
 * then applies the path rules to the result. Both fault functions rest on IsSafeRelativePath,
 * which in turn tests each component with IsSafeFileName.
 */
#include "host/stream/ItemName.h"

#include "interfaces/PathTests.h"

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
    // A trailing or doubled backslash gives an empty part, and a fourth level arrives with n at 3,
    // so the array is never written past its end.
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
  // The size test above guarantees a first digit here. The largest 64-bit number has 20 digits, so
  // longer text cannot fit.
  if (digits[0] == '0' || digits.size() > 20) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. For
    // 18446744073709551616 the last digit is 6 and v is 1844674407370955161, one more than the
    // limit of 1844674407370955160, so it is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *number = v;
  return true;
}

bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && !platform::HoldsControlCharacter(name);
}

bool IsSafeRelativePath(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A final slash leaves an empty last part, so "a/" is refused here.
    if (!IsSafeFileName(part)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string ItemNameFault(const ItemPath& p) {
  if (p.levels == 0) return "has a name that is not \\<VM GUID>[\\<name>[\\<extent>]]";
  if (!IsSafeFileName(p.vm)) return "names a VM that is not a plain folder name";
  if (p.levels == 1) return "";
  if (!IsSafeRelativePath(p.name)) return "names a file or disk that is not a plain relative path";
  uint64_t n = 0;
  if (p.levels == 3 && !ParseExtentName(p.extent, &n)) return "is not an extent item (\"Extent<N>\")";
  return "";
}

CollectionItemPath SplitCollectionItemName(const std::string& itemName) {
  CollectionItemPath p;
  if (itemName.size() < 2 || itemName[0] != '\\') return p;
  size_t vmEnd = itemName.find('\\', 1);
  if (vmEnd == std::string::npos) return p;
  // Only the first two levels are cut off, so "\G\d\a/b\c" gives the node "a/b\c". Empty parts
  // still count as valid here; CollectionItemNameFault refuses them.
  size_t diskEnd = itemName.find('\\', vmEnd + 1);
  p.vm = itemName.substr(1, vmEnd - 1);
  p.disk = itemName.substr(vmEnd + 1, diskEnd == std::string::npos ? std::string::npos : diskEnd - vmEnd - 1);
  p.container = diskEnd == std::string::npos;
  if (!p.container) p.node = itemName.substr(diskEnd + 1);
  p.valid = true;
  return p;
}

std::string CollectionItemNameFault(const CollectionItemPath& p) {
  if (!p.valid) return "has a name that is not \\<VM GUID>\\<disk>[\\<node>]";
  if (!IsSafeFileName(p.vm)) return "names a VM that is not a plain folder name";
  if (!IsSafeRelativePath(p.disk)) return "names a disk that is not a plain relative path";
  if (!p.container && !IsSafeRelativePath(p.node)) {
    return "names a node that is absolute or holds an empty, \".\" or \"..\" component or a control character";
  }
  return "";
}

}  // namespace dmhost
