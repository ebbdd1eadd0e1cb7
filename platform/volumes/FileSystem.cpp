/*
 * String and mode helpers without I/O or shared state: they cut a path into names, judge a single
 * name, spell a name for messages and map a mode to a file type.
 */
#include "platform/volumes/FileSystem.h"

#include <sys/stat.h>

namespace volumes {

bool IsComponentName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string PrintableName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    // The backslash is escaped too, so a literal \x41 inside a name cannot be mistaken for an
    // escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SplitSeamPath(const std::string& path, std::vector<std::string>* names, std::string* error) {
  names->clear();
  size_t at = 0;
  // The <= allows a last pass at the very end, whose empty name is skipped: "/a//b/" gives a and
  // b, "" gives none.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(at, slash - at);
    if (name == "..") {
      *error = "path [" + path + "] names a parent folder (\"..\"), which could leave the file system's root";
      return false;
    }
    if (!name.empty() && name != ".") names->push_back(name);
    at = slash + 1;
  }
  return true;
}

FileType FileTypeOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::kRegular;
    case S_IFDIR:
      return FileType::kDirectory;
    case S_IFLNK:
      return FileType::kSymlink;
    default:
      return FileType::kOther;
  }
}

}  // namespace volumes
