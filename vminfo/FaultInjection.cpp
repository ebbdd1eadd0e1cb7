/*
 * Looks an operation up in a settings list of name and code pairs, scanning from the left until
 * the first valid match.
 */
#include "vminfo/FaultInjection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/settings/Settings.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

namespace {

bool ParseCode(const std::string& text, int* code) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number that fits an int: "23x" stops at the "x" and is refused.
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *code = static_cast<int>(value);
  return true;
}

}  // namespace

bool InjectedFailure(const std::string& operation, int* code, std::string* malformed) {
  std::string list;
  if (!platform::Settings::GetString("VMInfo", "sFailOperation", &list)) return false;
  bool noted = false;
  for (const std::string& raw : Split(list, ',')) {
    std::string entry = Trim(raw);
    if (entry.empty()) continue;
    std::string::size_type colon = entry.find(':');
    int value = 0;
    // The split is at the first colon, so "MountVM:23:4" leaves "23:4" as the code and counts as
    // malformed.
    if (colon == std::string::npos || !ParseCode(Trim(entry.substr(colon + 1)), &value)) {
      if (malformed && !noted) *malformed = entry;
      noted = true;
      continue;
    }
    if (Trim(entry.substr(0, colon)) == operation) {
      *code = value;
      return true;
    }
  }
  return false;
}

}  // namespace vminfo
