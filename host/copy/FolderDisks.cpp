#include "host/copy/FolderDisks.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>

#include "host/util/FileUtil.h"

namespace dmhost {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsCdrom(const std::string& type) {
  std::string t = Lower(type);
  return t == "cdrom-image" || t == "atapi-cdrom" || t == "cdrom-raw";
}

// A folder once links are resolved, and inside the VM folder.
bool IsFolderInside(const std::string& vmFolder, const std::string& name) {
  char root[PATH_MAX];
  char real[PATH_MAX];
  if (!realpath(vmFolder.c_str(), root) || !realpath(JoinPath(vmFolder, name).c_str(), real)) return false;
  std::string prefix = std::string(root) + "/";
  struct stat st;
  return std::string(real).compare(0, prefix.size(), prefix) == 0 && stat(real, &st) == 0 && S_ISDIR(st.st_mode);
}

// The disks the service reports, in .vmx order.
std::vector<std::string> ServiceDisksOf(const SnapshotVM& vm) {
  std::vector<std::string> disks;
  const VmxValues& vmx = vm.vmx;
  for (const std::string& key : vmx.order) {
    if (!IsDiskFileKey(key)) continue;
    std::string device = key.substr(0, key.size() - std::string(".filename").size());
    const std::string name = vmx.Get(key);
    if (Lower(vmx.Get(device + ".present")) == "false" || IsCdrom(vmx.Get(device + ".devicetype"))) continue;
    if (!name.empty()) disks.push_back(name);
  }
  return disks;
}

}  // namespace

std::vector<std::string> FolderDisksOf(const SnapshotVM& vm) {
  std::vector<std::string> disks;
  for (const std::string& name : ServiceDisksOf(vm)) {
    if (name[0] != '/' && IsFolderInside(vm.folder, name)) disks.push_back(name);
  }
  return disks;
}

std::vector<std::string> ImageDisksOf(const SnapshotVM& vm) {
  std::vector<std::string> disks;
  for (const std::string& name : ServiceDisksOf(vm)) {
    if (name[0] == '/' || !IsFolderInside(vm.folder, name)) disks.push_back(name);
  }
  return disks;
}

}  // namespace dmhost
