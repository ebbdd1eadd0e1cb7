/*
 * Checks a restored demo datastore against its source and stops at the first difference.
 * CompareRestore expects each VM's files under a folder named by its GUID, configuration files
 * under their own names and each disk as its name plus ".raw". Files with directly readable
 * contents go through CompareFiles; a disk without a dataPath is left to qemu-img.
 */
#include "host/demo/DemoCompare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/demo/Subprocess.h"
#include "host/util/FileUtil.h"

namespace dmhost {

namespace {

// "" when `a` (its first `size` bytes) and `b` are equal and `b` is `size`
// bytes long.
std::string CompareFiles(const std::string& a, const std::string& b, uint64_t size) {
  struct stat sb;
  if (stat(b.c_str(), &sb) != 0) return b + ": missing";
  // Only the length of `b` is checked here; an `a` shorter than `size` shows up later as a short
  // read.
  if (static_cast<uint64_t>(sb.st_size) != size) {
    return b + ": " + std::to_string(sb.st_size) + " bytes, the source has " + std::to_string(size);
  }
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string result;
  if (fa < 0 || fb < 0) {
    result = (fa < 0 ? a : b) + ": cannot open: " + ErrnoText(errno);
  } else {
    std::vector<char> x(1 << 20), y(1 << 20);
    uint64_t at = 0;
    while (at < size && result.empty()) {
      // The last piece may be shorter than the buffer: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5
      // MiB.
      size_t want = static_cast<size_t>(std::min<uint64_t>(x.size(), size - at));
      ssize_t n = pread(fa, x.data(), want, static_cast<off_t>(at));
      ssize_t m = pread(fb, y.data(), want, static_cast<off_t>(at));
      if (n != static_cast<ssize_t>(want) || m != static_cast<ssize_t>(want)) {
        result = "cannot read " + a + " or " + b + " at offset " + std::to_string(at);
        break;
      }
      if (std::memcmp(x.data(), y.data(), want) != 0) {
        // The scan needs no bound, since memcmp has just found a difference within `want` bytes.
        size_t i = 0;
        while (x[i] == y[i]) ++i;
        result = b + " differs from " + a + " at offset " + std::to_string(at + i);
      }
      at += want;
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return result;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

std::string CompareRestore(const DemoDatastore& ds, const std::string& restoreDir) {
  for (const DemoVM& vm : ds.vms) {
    for (const std::string& f : vm.files) {
      std::string src = JoinPath(vm.folder, f);
      std::string diff = CompareFiles(src, JoinPath(JoinPath(restoreDir, vm.guid), f), FileSize(src));
      if (!diff.empty()) return diff;
    }
  }
  for (const DemoDisk& d : ds.disks) {
    std::string image = JoinPath(JoinPath(restoreDir, d.vmGuid), d.name + ".raw");
    // Holes read back as zeros, so a sparse source and a fully written image compare equal.
    if (!d.dataPath.empty()) {
      std::string diff = CompareFiles(d.dataPath, image, d.size);
      if (!diff.empty()) return "disk " + d.name + ": " + diff;
      continue;
    }
    std::string out;
    int rc = RunProgram({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", d.path, image}, &out);
    if (rc != 0) return "disk " + d.name + ": qemu-img compare: " + (out.empty() ? "failed" : out);
    // By default qemu-img compare accepts images of different length when the excess is all zeros,
    // so the length needs its own check.
    if (FileSize(image) != d.size) {
      return "disk " + d.name + ": " + image + " is " + std::to_string(FileSize(image)) + " bytes, not " +
             std::to_string(d.size);
    }
  }
  return "";
}

}  // namespace dmhost
