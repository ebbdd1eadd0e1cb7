// Item names of the extent reader's stream: "\<VM GUID>" (VM header),
// "\<VM GUID>\<name>" (configuration file or disk container) and
// "\<VM GUID>\<disk name>\Extent<N>" (extent N of a disk, N from 1).
#pragma once

#include <cstdint>
#include <string>

namespace dmhost {

struct ItemPath {
  int levels = 0;        // 1, 2 or 3; 0 when the name has no such shape
  std::string vm;
  std::string name;      // configuration file or disk
  std::string extent;    // the third level as written
};

// Splits at backslashes; a name not starting with one, an empty level, or
// more than three levels gives levels = 0.
ItemPath SplitItemName(const std::string& itemName);

// "Extent12" -> 12. Refuses anything else: no digits, a sign, leading
// zeros, 0, or a number beyond 64 bits.
bool ParseExtentName(const std::string& extent, uint64_t* number);

// True when `name` can be used as one path component: not empty, not "."
// or "..", no '/' and no NUL.
bool IsSafeFileName(const std::string& name);

}  // namespace dmhost
