#include "host/restore/RestoreTarget.h"

#include <cstdlib>
#include <memory>

#include "host/restore/RestoreLedger.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/SnapshotFolder.h"

namespace dmhost {

namespace {

// The deepest folder of `path` that exists, links resolved; "" when none.
std::string DeepestExisting(const std::string& path) {
  for (std::string p = AbsolutePath(path);; p = DirName(p)) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(p.c_str(), nullptr), &std::free);
    if (real && IsDirectory(real.get())) return real.get();
    if (p == "/" || p.empty()) return "";
  }
}

// A VM folder of `dir` that is no restore's output; "" when it has none.
std::string SnapshotVMFolder(const std::string& dir) {
  SnapshotListing listing;
  std::string error;
  if (!ListSnapshotVMs(dir, &listing, &error)) return "";
  for (const SnapshotVM& vm : listing.vms) {
    if (!PathExists(JoinPath(vm.folder, kRestoreStateName))) return vm.folder;
  }
  return "";
}

}  // namespace

void RefuseRestoreIntoSnapshot(const std::string& toDir, bool force) {
  if (force) return;
  std::string dir = DeepestExisting(toDir);
  // Each folder from the target up to the root, once: DirName ends at "/".
  for (int depth = 0; !dir.empty() && depth < 4096; ++depth) {
    const std::string vmFolder = SnapshotVMFolder(dir);
    if (!vmFolder.empty()) {
      throw InputError(toDir + ": refused: it is inside " + dir + ", which holds VM folders (" + vmFolder +
                       " has a .vmx): the restore's VM folders would be taken for VMs of that snapshot by its next "
                       "copy; choose a folder outside it, or give --force");
    }
    if (dir == "/") break;
    dir = DirName(dir);
  }
}

}  // namespace dmhost
