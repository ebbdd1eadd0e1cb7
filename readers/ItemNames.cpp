#include "readers/ItemNames.h"

namespace itemnames {

bool Format(_KyLogDef* logDef, std::string* out, std::initializer_list<std::string> levels) {
  std::string name;
  for (const std::string& level : levels) {
    name += '\\';
    name += level;
  }
  if (name.size() > kMaxItemName) {
    KYlog(logDef, 1, "Item name of %zu characters is longer than the %zu allowed: [%.80s...]", name.size(),
          kMaxItemName, name.c_str());
    return false;
  }
  *out = std::move(name);
  return true;
}

bool Fits(std::initializer_list<std::string> levels) {
  size_t length = 0;
  for (const std::string& level : levels) length += 1 + level.size();
  return length <= kMaxItemName;
}

}  // namespace itemnames
