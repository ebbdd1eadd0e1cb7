#include "host/copy/FolderDisks.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "host/util/FileUtil.h"

namespace dmhost {

namespace {

// A folder once links are resolved, and inside the VM folder.
bool IsFolderInside(const std::string& vmFolder, const std::string& name) {
  char root[PATH_MAX];
  char real[PATH_MAX];
  if (!realpath(vmFolder.c_str(), root) || !realpath(JoinPath(vmFolder, name).c_str(), real)) return false;
  std::string prefix = std::string(root) + "/";
  struct stat st;
  return std::string(real).compare(0, prefix.size(), prefix) == 0 && stat(real, &st) == 0 && S_ISDIR(st.st_mode);
}

// The disks the service reports, in .vmx order, as the listing read them.
const std::vector<std::string>& ServiceDisksOf(const SnapshotVM& vm) { return vm.diskFiles; }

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
