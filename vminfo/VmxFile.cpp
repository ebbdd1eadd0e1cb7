#include "vminfo/VmxFile.h"

#include "platform/util/ConfinedFiles.h"

namespace vminfo {

bool ReadVmxFile(const std::string& root, const std::string& path, VmxConfig* config, std::string* error) {
  std::string text;
  // When the read fails, config is not touched, unlike a parse failure, which resets it.
  if (!platform::ReadFileInside(root, path, kMaxVmxBytes, &text, error)) return false;
  return ParseVmx(text, path, config, error);
}

}  // namespace vminfo
