/*
 * Checks item names component by component and builds the output paths and temporary names of a
 * restore; the path builder joins names unchecked, so RestoreNameProblem has to come first.
 */
#include "host/RestoreNames.h"

namespace dmhost {

bool IsRestorableComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative and pass for a
    // control character.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool IsRestorablePath(const std::string& name) {
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // This also catches a trailing slash: "a/" yields "a" and then an empty component.
    if (!IsRestorableComponent(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

const char* RestoreNameProblem(const ItemPath& p) {
  if (p.levels == 0) return "has a name that is not \\<VM GUID>[\\<name>[\\<extent>]]";
  if (!IsRestorableComponent(p.vm)) return "names a VM that is not a plain folder name";
  if (p.levels >= 2 && !IsRestorablePath(p.name)) return "names a file or disk that is not a plain relative path";
  return nullptr;
}

std::string RestoreOutputPath(const ItemPath& p, bool disk) { return p.vm + "/" + p.name + (disk ? ".raw" : ""); }

std::string RestoreTempName(uint64_t serial) { return "\x01restore-tmp." + std::to_string(serial); }

}  // namespace dmhost
