/*
 * Splits an entry's client-side name into restore path components and tallies entries by kind. The
 * name is cut at its first backslash into the VM part and the rest, the rest is cut at each slash,
 * and then every component is tested. The component list may be filled even when the result is
 * false, so the result must be looked at first.
 */
#include "host/stream/FileEntryScan.h"

#include "interfaces/PathTests.h"

namespace dmhost {

bool MapEntryName(const std::string& name, std::vector<std::string>* components, std::string* why) {
  components->clear();
  if (name.find('\0') != std::string::npos) {
    *why = "holds a NUL byte";
    return false;
  }
  // The rule of every stream name: the readers never send one.
  if (platform::HoldsControlCharacter(name)) {
    *why = "holds a control character";
    return false;
  }
  size_t backslash = name.find('\\');
  if (backslash == std::string::npos || backslash == 0 || name.front() == '/') {
    *why = "has no VM part before a backslash, so it would be restored as an absolute path";
    return false;
  }
  components->push_back(name.substr(0, backslash));
  std::string rest = name.substr(backslash + 1);
  if (rest.size() > 1 && rest.back() == '/') rest.pop_back();
  size_t i = 0;
  // The <= lets an empty rest, or one that still ends in a slash, yield an empty component, which
  // is refused below: "G\C:/a/" gives G, C: and a, but "G\C:/a//" fails.
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    components->push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  for (const std::string& c : *components) {
    if (c.empty() || c == "." || c == "..") {
      *why = c.empty() ? "has an empty path component" : "holds a \"" + c + "\" component";
      return false;
    }
    // Only the VM part can still hold a slash, as it was cut at the backslash.
    if (&c == &components->front() && c.find('/') != std::string::npos) {
      *why = "has a VM part with a \"/\"";
      return false;
    }
  }
  return true;
}

void FileEntryCounts::Add(const vsstream::FileEntryHeader& entry) {
  switch (entry.kind) {
    case vsstream::FileEntryKind::kFile:
      ++files;
      bytes += entry.size;
      break;
    case vsstream::FileEntryKind::kFolder:
      ++folders;
      break;
    case vsstream::FileEntryKind::kLink:
      ++links;
      break;
  }
}

}  // namespace dmhost
