/*
 * Turns a directory of VM folders into a listing, and estimates the bytes that copying one VM
 * takes. ListSnapshotVMs goes through the subfolders in turn; one that cannot be used is noted
 * with its reason and the loop goes on, so only trouble with the top directory fails the call.
 * ExpectedCopyBytes later starts from the folder and disk names kept in a SnapshotVM and goes back
 * to the files for their sizes.
 */
#include "host/util/SnapshotFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "host/util/FileUtil.h"
#include "platform/vdisk/ImageFormat.h"
#include "platform/vmx/VmxText.h"

namespace dmhost {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The name must be longer than the extension, so a file called just ".vmx" does not count, while
// "A.VMX" does.
bool EndsWithVmx(const std::string& name) { return name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".vmx"; }

}  // namespace

std::string CanonicalGuid(const std::string& text) { return vmx::NormaliseGuid(text); }

bool ListSnapshotVMs(const std::string& dir, SnapshotListing* listing, std::string* error) {
  *listing = SnapshotListing();
  if (!IsDirectory(dir)) {
    *error = dir + (PathExists(dir) ? ": not a folder" : ": does not exist");
    return false;
  }
  std::vector<std::string> entries;
  if (!ListFolder(dir, &entries, error)) return false;
  std::set<std::string> seen;
  for (const std::string& entry : entries) {
    std::string folder = JoinPath(AbsolutePath(dir), entry);
    if (!IsDirectory(folder)) continue;
    std::vector<std::string> files;
    std::string why;
    if (!ListFolder(folder, &files, &why)) {
      listing->skipped.push_back(why);
      continue;
    }
    auto vmxFile = std::find_if(files.begin(), files.end(), EndsWithVmx);
    // Passed over without an entry in skipped, unlike the failures around it.
    if (vmxFile == files.end()) continue;
    std::string text;
    if (!ReadWholeFile(JoinPath(folder, *vmxFile), &text, &why, 4u << 20)) {
      listing->skipped.push_back(why);
      continue;
    }
    vmx::VmxConfig config;
    if (!vmx::ParseVmx(text, JoinPath(folder, *vmxFile), &config, &why)) {
      listing->skipped.push_back(why);
      continue;
    }
    const std::string& guid = config.guid;
    if (guid.empty()) {
      listing->skipped.push_back(folder + ": no GUID (vc.uuid or uuid.bios) in " + *vmxFile);
      continue;
    }
    // insert reports false for a GUID already in the set, so the first folder keeps it and later
    // ones are skipped.
    if (!seen.insert(guid).second) {
      listing->skipped.push_back(folder + ": GUID " + guid + " is already used by an earlier VM folder");
      continue;
    }
    SnapshotVM vm{guid, config.displayName, folder, {}, config.notes, JoinPath(folder, *vmxFile)};
    for (const vmx::VmxDisk& disk : config.disks) vm.diskFiles.push_back(disk.fileName);
    listing->vms.push_back(vm);
  }
  return true;
}

uint64_t ExpectedCopyBytes(const SnapshotVM& vm) {
  uint64_t bytes = 0;
  std::vector<std::string> files;
  std::string why;
  // If the folder cannot be listed, the configuration files add nothing, but the disks below are
  // still tried.
  if (ListFolder(vm.folder, &files, &why)) {
    for (const std::string& f : files) {
      std::string lower = Lower(f);
      bool config = false;
      for (const char* ext : {".vmx", ".nvram", ".vmsd", ".vmxf"}) {
        size_t n = std::strlen(ext);
        config = config || (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0);
      }
      struct stat st;
      // lstat does not follow symbolic links, so a link with a matching name is not counted.
      if (config && lstat(JoinPath(vm.folder, f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        bytes += static_cast<uint64_t>(st.st_size);
      }
    }
  }
  for (const std::string& disk : vm.diskFiles) {
    vdisk::Image image;
    // Sizes come from the images' own headers: the sum saturates.
    if (vdisk::OpenImage(vm.folder, JoinPath(vm.folder, disk), &image, &why)) {
      // Compares with the room left before adding, as the sum itself would wrap: with 10 bytes of
      // room, a size of 20 gives UINT64_MAX.
      bytes = image.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + image.size;
    }
  }
  return bytes;
}

}  // namespace dmhost
