/*
 * Keeps claimed files and the folders they need in two maps, and refuses a path that is another
 * item's file or would have to be both file and folder.
 */
#include "host/OutputClaims.h"

namespace dmhost {

bool OutputClaims::ClaimFile(const std::string& rel, const std::string& item, std::string* owner) {
  auto file = files_.find(rel);
  if (file != files_.end()) {
    if (file->second == item) return true;
    *owner = file->second;
    return false;
  }
  auto folder = folders_.find(rel);
  if (folder != folders_.end()) {
    *owner = folder->second;
    return false;
  }
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    auto above = files_.find(rel.substr(0, slash));
    if (above != files_.end()) {
      *owner = above->second;
      return false;
    }
  }
  // Recorded only after every check has passed, so a refused claim leaves no trace; emplace keeps
  // the first owner of a shared folder.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    folders_.emplace(rel.substr(0, slash), item);
  }
  files_[rel] = item;
  return true;
}

}  // namespace dmhost
