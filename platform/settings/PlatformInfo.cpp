/*
 * Answers the platform's lookups, such as machine name, directories and server host, from the
 * loaded settings. Apart from the two general getters, they read the "Platform" section. Nothing
 * is cached, so a settings reload shows in the next call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "interfaces/KYPlatformInfo.h"
#include "interfaces/PathTests.h"
#include "platform/settings/Settings.h"

namespace {
const char kPlatform[] = "Platform";
}  // namespace

// Returns 1 when found and 0 otherwise. Null names are refused here because Settings takes
// std::string, which cannot be built from a null pointer.
int KYPlatformInfo::getString(const char* section, const char* name, std::string& value) {
  if (!section || !name) return 0;
  return platform::Settings::GetString(section, name, &value) ? 1 : 0;
}

// value is left alone on failure, so a caller can preset a default.
int KYPlatformInfo::getNumber(const char* section, const char* name, long& value) {
  if (!section || !name) return 0;
  long long n = 0;
  if (!platform::Settings::GetNumber(section, name, &n)) return 0;
  value = static_cast<long>(n);
  return 1;
}

std::string KYPlatformInfo::getPhysicalMachineName() {
  std::string name;
  if (platform::Settings::GetString(kPlatform, "sPhysicalMachineName", &name) && !name.empty()) {
    return name;
  }
  char host[HOST_NAME_MAX + 1] = {0};
  // The buffer is zeroed and its last byte withheld from gethostname, so even a truncated name
  // ends in NUL.
  if (gethostname(host, sizeof(host) - 1) != 0) return "localhost";
  return host;
}

std::string KYCommClient::getJobResultsDir(const std::string& machineName) {
  // One machine per settings file: the name only has to be a real one.
  if (machineName.empty()) return "";
  std::string dir = platform::Settings::GetString(kPlatform, "sJobResultsDir", "");
  return platform::Settings::ResolvePath(dir);
}

bool KYPI_Base::getBaseDir(std::string& dir) {
  std::string base = platform::Settings::ResolvePath(platform::Settings::GetString(kPlatform, "sBaseDir", ""));
  // dir is assigned only after the directory is known to exist.
  if (base.empty() || !platform::IsDirectory(base)) return false;
  dir = base;
  return true;
}

std::string KYPI_PlatformBase::getRealmServerHostName() {
  (void)kind_;
  return platform::Settings::GetString(kPlatform, "sRealmServerHostName", "");
}
