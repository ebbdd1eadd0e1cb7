/*
 * Splits a mount path into its disk, partition index or logical volume, and inner path, and builds
 * the volume's path again from those parts. SplitVolumePath tries the "#p" marks from left to
 * right, checks the number before it touches the host's files, and falls back to the logical
 * volume form when none fits.
 */
#include "platform/volumes/VolumePath.h"

#include <sys/stat.h>

#include "platform/volumes/LogicalVolumes.h"
#include "platform/volumes/PartitionTable.h"

namespace volumes {

namespace {

bool IsRegularFileNoFollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string MakeVolumePath(const std::string& diskPath, int index) { return diskPath + "#p" + std::to_string(index); }

bool SplitVolumePath(const std::string& path, VolumePathParts* parts) {
  for (size_t at = path.find("#p"); at != std::string::npos; at = path.find("#p", at + 1)) {
    // For "disk.vmdk#p12/etc" `end` stops at the slash, which gives two digits, index 12 and the
    // inner path "/etc".
    size_t end = at + 2;
    while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
    const size_t digits = end - (at + 2);
    // Decimal without leading zeros, and no larger than a table can number.
    if (digits == 0 || digits > 3 || (digits > 1 && path[at + 2] == '0')) continue;
    if (end < path.size() && path[end] != '/') continue;
    // One to three digits are left at this point, so stoi can neither throw nor overflow.
    const int index = std::stoi(path.substr(at + 2, digits));
    if (index > static_cast<int>(kMaxPartitions) + 4 || at == 0) continue;
    const std::string disk = path.substr(0, at);
    if (!IsRegularFileNoFollow(disk)) continue;
    parts->diskPath = disk;
    parts->index = index;
    // Cleared because VolumeRootPath tells the two forms apart by this field.
    parts->logicalVolume.clear();
    parts->inner = path.substr(end);
    return true;
  }
  LvVolumePathParts lv;
  if (!SplitLvVolumePath(path, &lv)) return false;
  parts->diskPath = lv.vmxPath;
  parts->index = -1;
  parts->logicalVolume = lv.group + "/" + lv.name;
  parts->inner = lv.inner;
  return true;
}

std::string VolumeRootPath(const VolumePathParts& parts) {
  if (parts.logicalVolume.empty()) return MakeVolumePath(parts.diskPath, parts.index);
  const size_t slash = parts.logicalVolume.find('/');
  return MakeLvVolumePath(parts.diskPath, parts.logicalVolume.substr(0, slash), parts.logicalVolume.substr(slash + 1));
}

}  // namespace volumes
