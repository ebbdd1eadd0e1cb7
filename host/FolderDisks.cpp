#include "host/FolderDisks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "host/FileUtil.h"

namespace dmhost {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> FolderDisksOf(const std::string& vmFolder) {
  std::vector<std::string> disks;
  std::vector<std::string> names;
  std::string error;
  if (!ListFolder(vmFolder, &names, &error)) return disks;
  auto vmx = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return n.size() > 4 && Lower(n.substr(n.size() - 4)) == ".vmx";
  });
  std::string text;
  if (vmx == names.end() || !ReadWholeFile(JoinPath(vmFolder, *vmx), &text, &error, 4u << 20)) return disks;

  static const std::regex kDiskLine(R"re(^\s*(scsi|sata|nvme|ide)[0-9]+:[0-9]+\.filename\s*=\s*"?([^"]*)"?\s*$)re",
                                    std::regex::icase);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (!std::regex_match(line, m, kDiskLine)) continue;
    std::string name = m[2].str();
    if (name.empty() || name[0] == '/') continue;
    struct stat st;
    if (lstat(JoinPath(vmFolder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) disks.push_back(name);
  }
  return disks;
}

}  // namespace dmhost
