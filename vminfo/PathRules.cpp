/*
 * Turns names found in a VM's files into paths and classifies what lies there. ResolveInside works
 * on text alone and touches no file; ClassifyDiskEntry then looks at the disk, following links. A
 * path from the first still needs the second, or another confined check, before use.
 */
#include "vminfo/PathRules.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/util/ConfinedFiles.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

bool ResolveInside(const std::string& folder, const std::string& name, std::string* path, std::string* error) {
  if (name.empty()) {
    *error = "empty file name";
    return false;
  }
  if (name[0] == '/') {
    *error = "absolute file name [" + name + "] refused: names must be relative to the VM folder";
    return false;
  }
  std::vector<std::string> parts;
  for (const std::string& part : Split(name, '/')) {
    if (part.empty() || part == ".") continue;
    // With folder "/vm", "a/../b/./c" gives "/vm/b/c", while "a/../../c" is refused at its second
    // "..", when no part is left to drop.
    if (part == "..") {
      if (parts.empty()) {
        *error = "file name [" + name + "] refused: it leaves the VM folder";
        return false;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) {
    *error = "file name [" + name + "] names the VM folder itself";
    return false;
  }
  std::string result = folder;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  for (const std::string& part : parts) result += "/" + part;
  *path = result;
  return true;
}

bool ClassifyDiskEntry(const std::string& vmFolder, const std::string& path, DiskEntry* entry, std::string* error) {
  struct stat st;
  // lstat sees the link itself, so a dangling link is not reported as missing but goes on to
  // CheckInside as a file.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    *entry = DiskEntry::kMissing;
    return true;
  }
  const bool folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  *entry = folder ? DiskEntry::kFolder : DiskEntry::kFile;
  // `*entry` is already set here, so it means something only when the result is true.
  return platform::CheckInside(
      vmFolder, path, folder ? platform::EntryKind::kDirectory : platform::EntryKind::kRegularFile, nullptr, error);
}

bool HoldsBackslash(const std::string& what, const std::string& name, std::string* error) {
  if (name.find('\\') == std::string::npos) return false;
  *error = what + " [" + name +
           "] holds a backslash, which separates the parts of stream item names: rename it to copy this VM";
  return true;
}

}  // namespace vminfo
