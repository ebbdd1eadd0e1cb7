// The item-name rules verify and restore apply before any name becomes a
// path below the restore folder: what they accept must be a relative path
// with no empty, "." or ".." component and no control character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "host/stream/ItemName.h"

namespace {

// The same rule written independently, as the oracle the parsers answer to.
bool PlainRelative(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = vsfuzz::AsText(data, size);

  dmhost::ItemPath p = dmhost::SplitItemName(name);
  if (dmhost::ItemNameFault(p).empty()) {
    if (p.levels < 1 || p.levels > 3 || !PlainRelative(p.vm) || p.vm.find('/') != std::string::npos) std::abort();
    if (p.levels >= 2 && !PlainRelative(p.name)) std::abort();
    uint64_t n = 0;
    if (p.levels == 3 && !dmhost::ParseExtentName(p.extent, &n)) std::abort();
  }

  dmhost::CollectionItemPath c = dmhost::SplitCollectionItemName(name);
  if (c.valid && dmhost::CollectionItemNameFault(c).empty()) {
    if (!PlainRelative(c.vm) || c.vm.find('/') != std::string::npos || !PlainRelative(c.disk)) std::abort();
    if (!c.container && !PlainRelative(c.node)) std::abort();
  }
  return 0;
}
