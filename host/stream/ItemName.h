// Item names of the extent reader's stream: "\<VM GUID>" (VM header),
// "\<VM GUID>\<name>" (configuration file or disk container) and
// "\<VM GUID>\<disk name>\Extent<N>" (extent N of a disk, N from 1).
#pragma once

#include <cstdint>
#include <string>

namespace dmhost {

struct ItemPath {
  int levels = 0;  // 1, 2 or 3; 0 when the name has no such shape
  std::string vm;
  std::string name;    // configuration file or disk
  std::string extent;  // the third level as written
};

// Splits at backslashes; a name not starting with one, an empty level, or
// more than three levels gives levels = 0.
ItemPath SplitItemName(const std::string& itemName);

// "Extent12" -> 12. Refuses anything else: no digits, a sign, leading
// zeros, 0, or a number beyond 64 bits.
bool ParseExtentName(const std::string& extent, uint64_t* number);

// True when `name` can be used as one path component: not empty, not "."
// or "..", no '/', no NUL and no other control character.
bool IsSafeFileName(const std::string& name);

// A relative path made of safe components ("a/b.vmdk"); false for an
// absolute path, an empty component or a "." or ".." one.
bool IsSafeRelativePath(const std::string& name);

// The rule every reader of a stream applies to an item name before using
// it (verify and restore alike): "" when `p` (from SplitItemName) is a VM
// header, a file or disk, or an extent item with safe names; else what is
// wrong, as a phrase that follows the item's name.
std::string ItemNameFault(const ItemPath& p);

// Item names of the file-collection reader's stream: "\<VM GUID>\<disk>"
// (a folder disk's container) and "\<VM GUID>\<disk>\<node name>" (one
// entry below it), the node name being everything after the disk's level:
// '/'-separated, and it may hold backslashes.
struct CollectionItemPath {
  bool valid = false;  // the name has one of the two shapes
  bool container = false;
  std::string vm;
  std::string disk;
  std::string node;  // empty for the container
};

CollectionItemPath SplitCollectionItemName(const std::string& itemName);

// The rule verify and restore apply to a file-collection item's name: ""
// when the VM GUID is one safe component, the disk name a safe relative
// path and the node name (of a node) a safe relative path: never absolute,
// never a ".", ".." or empty component, no control character. Else what is
// wrong, as a phrase that follows the item's name.
std::string CollectionItemNameFault(const CollectionItemPath& p);

}  // namespace dmhost
