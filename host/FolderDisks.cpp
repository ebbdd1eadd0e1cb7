/*
 * Finds the disks of a VM that are folders by reading its configuration file. The text becomes a
 * map of lowercased keys plus a list of their order; the keys that name a disk's file are then
 * picked out, and each value is tested on the file system. Any failure to list or read gives an
 * empty result, not an error.
 */
#include "host/FolderDisks.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>

#include "host/FileUtil.h"

namespace dmhost {

namespace {

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes above 0x7f have where
  // char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// `key = "value"` lines: keys lowercased, later lines winning, keys in the
// order they first appear.
void ParseVmxLines(const std::string& text, std::map<std::string, std::string>* values,
                   std::vector<std::string>* order) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Moves on before the line is judged, so that a skipped line cannot stall the loop.
    start = end == std::string::npos ? text.size() : end + 1;
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    if (!value.empty() && value[0] == '"') {
      // Text after the closing quote is dropped, and a missing one takes the rest of the line:
      // "d1" # x gives d1.
      size_t close = value.find('"', 1);
      value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    if (!values->count(key)) order->push_back(key);
    (*values)[key] = value;
  }
}

bool IsCdrom(const std::string& type) {
  std::string t = Lower(type);
  return t == "cdrom-image" || t == "atapi-cdrom" || t == "cdrom-raw";
}

// A folder once links are resolved, and inside the VM folder.
bool IsFolderInside(const std::string& vmFolder, const std::string& name) {
  char root[PATH_MAX];
  char real[PATH_MAX];
  // Both paths are resolved, so a link counts by where it leads. The slash added to the prefix
  // keeps /v/ab from passing as inside /v/a, and excludes the VM folder itself.
  if (!realpath(vmFolder.c_str(), root) || !realpath(JoinPath(vmFolder, name).c_str(), real)) return false;
  std::string prefix = std::string(root) + "/";
  struct stat st;
  return std::string(real).compare(0, prefix.size(), prefix) == 0 && stat(real, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> FolderDisksOf(const std::string& vmFolder) {
  std::vector<std::string> disks;
  std::vector<std::string> names;
  std::string error;
  if (!ListFolder(vmFolder, &names, &error)) return disks;
  // Sorting makes the choice among several .vmx files independent of the order the listing
  // returns.
  std::sort(names.begin(), names.end());
  auto vmx = std::find_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.size() > 4 && Lower(n.substr(n.size() - 4)) == ".vmx"; });
  std::string text;
  // The end test comes first, as *vmx is not valid without a match. The last argument is 4 MiB.
  if (vmx == names.end() || !ReadWholeFile(JoinPath(vmFolder, *vmx), &text, &error, 4u << 20)) return disks;

  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  ParseVmxLines(text, &values, &order);
  static const std::regex kDiskKey(R"re((scsi|sata|nvme|ide)[0-9]+:[0-9]+)re");
  const std::string suffix = ".filename";
  for (const std::string& key : order) {
    if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    // "scsi0:1.filename" leaves "scsi0:1", which the pattern has to match in full; "scsi0" alone
    // does not.
    std::string device = key.substr(0, key.size() - suffix.size());
    if (!std::regex_match(device, kDiskKey)) continue;
    // The lookups below may insert empty entries, but a std::map keeps references valid. A missing
    // "present" key reads as empty, so the disk counts.
    const std::string& name = values[key];
    if (Lower(values[device + ".present"]) == "false" || IsCdrom(values[device + ".devicetype"])) continue;
    if (name.empty() || name[0] == '/') continue;
    if (IsFolderInside(vmFolder, name)) disks.push_back(name);
  }
  return disks;
}

}  // namespace dmhost
