// The path name mapper: client-side path prefixes to local folders.
#include <map>
#include <string>

#include "interfaces/FileBackupEngine.h"

struct FSIDANameMapper::Impl {
  std::map<std::string, std::string> clientToLocal;
};

FSIDANameMapper::FSIDANameMapper() : impl_(new Impl) {}
FSIDANameMapper::~FSIDANameMapper() = default;

void FSIDANameMapper::AddMapping(char const* clientPath, char const* localPath) {
  if (!clientPath || !localPath) return;
  // Adding the same client path again replaces its local folder.
  impl_->clientToLocal[clientPath] = localPath;
}

void FSIDANameMapper::ResetMapping() { impl_->clientToLocal.clear(); }

// The longest matching prefix wins: with "/a/" and "/a/b/" mapped, "/a/b/c" goes to the folder of
// "/a/b/" with "c" as the relative path. When nothing matches, both outputs stay untouched.
bool FSIDANameMapper::Map(std::string const& clientPath, std::string* localRoot, std::string* relative) const {
  const std::string* best = nullptr;
  const std::string* bestLocal = nullptr;
  for (const auto& m : impl_->clientToLocal) {
    if (m.first.empty() || clientPath.compare(0, m.first.size(), m.first) != 0) continue;
    if (!best || m.first.size() > best->size()) {
      // Pointers into the map, not copies; they hold because nothing changes the map during the
      // search.
      best = &m.first;
      bestLocal = &m.second;
    }
  }
  // The volume root itself is listed without the prefix's final "/".
  if (!best) {
    // Here "/a" matches the prefix "/a/", which is one character longer than the path, and yields
    // an empty relative path.
    for (const auto& m : impl_->clientToLocal) {
      if (m.first.size() == clientPath.size() + 1 && m.first.back() == '/' &&
          m.first.compare(0, clientPath.size(), clientPath) == 0) {
        *localRoot = m.second;
        relative->clear();
        return true;
      }
    }
    return false;
  }
  *localRoot = *bestLocal;
  *relative = clientPath.substr(best->size());
  return true;
}
