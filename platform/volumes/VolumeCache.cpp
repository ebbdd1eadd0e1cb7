/*
 * Keeps one opened file system per thread and hands it out again while the volume and the stat
 * data of its disk file stay the same. CachedVolume builds a key with DiskKey on each call and
 * opens the volume anew when the key differs from the stored one.
 */
#include "platform/volumes/VolumeCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/volumes/Volumes.h"

namespace volumes {

namespace {

struct Cached {
  std::string key;
  std::unique_ptr<FileSystem> fs;
};

// What identifies one state of the disk file: a disk rewritten in place
// (size or time) or replaced (inode) is opened again.
bool DiskKey(const VolumePathParts& parts, std::string* key, std::string* error) {
  struct stat st;
  if (lstat(parts.diskPath.c_str(), &st) != 0) {
    *error = parts.diskPath + ": " + std::strerror(errno);
    return false;
  }
  *key = parts.diskPath + "\n" + std::to_string(parts.index) + "\n" + parts.logicalVolume + "\n" +
         std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  return true;
}

}  // namespace

FileSystem* CachedVolume(const VolumePathParts& parts, std::string* error) {
  thread_local Cached cached;
  std::string key;
  if (!DiskKey(parts, &key, error)) return nullptr;
  if (cached.fs && cached.key == key) return cached.fs.get();
  // The old file system is closed before the next is opened, so a failed open leaves the slot
  // empty and the following call tries again.
  cached.fs.reset();
  cached.key.clear();
  std::unique_ptr<FileSystem> fs = OpenVolume(VolumeRootPath(parts), error);
  if (!fs) return nullptr;
  cached.fs = std::move(fs);
  cached.key = key;
  return cached.fs.get();
}

}  // namespace volumes
