/*
 * Keeps two maps, one of claimed files and one of folders in use, and checks each new path against
 * both before adding it. A file conflicts with a file or folder at its own path and with a file
 * above it; a folder conflicts only with files. A refused claim changes neither map.
 */
#include "host/restore/OutputClaims.h"

namespace dmhost {

const std::string* OutputClaims::FileAtOrAbove(const std::string& rel) const {
  auto file = files_.find(rel);
  if (file != files_.end()) return &file->second;
  // Tries each parent from the top down: for "a/b/c" first "a", then "a/b".
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    auto above = files_.find(rel.substr(0, slash));
    if (above != files_.end()) return &above->second;
  }
  return nullptr;
}

void OutputClaims::ClaimFoldersAbove(const std::string& rel, const std::string& item) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    // emplace keeps an existing entry, so a later collision names the first item that needed the
    // folder.
    folders_.emplace(rel.substr(0, slash), item);
  }
}

bool OutputClaims::ClaimFile(const std::string& rel, const std::string& item, std::string* owner) {
  auto file = files_.find(rel);
  if (file != files_.end()) {
    if (file->second == item) return true;
    *owner = file->second;
    return false;
  }
  // A folder entry here means something was already claimed below this path, or the path itself as
  // a folder.
  auto folder = folders_.find(rel);
  if (folder != folders_.end()) {
    *owner = folder->second;
    return false;
  }
  if (const std::string* above = FileAtOrAbove(rel)) {
    *owner = *above;
    return false;
  }
  ClaimFoldersAbove(rel, item);
  files_[rel] = item;
  return true;
}

bool OutputClaims::ClaimFolder(const std::string& rel, const std::string& item, std::string* owner) {
  if (const std::string* file = FileAtOrAbove(rel)) {
    *owner = *file;
    return false;
  }
  ClaimFoldersAbove(rel, item);
  folders_.emplace(rel, item);
  return true;
}

bool OutputClaims::ClaimOrReport(const std::string& rel, bool folder, const std::string& item,
                                 const std::string& display, std::vector<std::string>* leftOut) {
  std::string owner;
  if (folder ? ClaimFolder(rel, item, &owner) : ClaimFile(rel, item, &owner)) return true;
  leftOut->push_back("items \"" + owner + "\" and \"" + item + "\" collide at " + display +
                     "; the second is not restored");
  return false;
}

}  // namespace dmhost
