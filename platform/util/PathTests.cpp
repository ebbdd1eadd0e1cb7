/*
 * Tells what lies at a path, and finds or escapes control characters in names. Each path test
 * first tries the path as one inside a partition volume, answered from a cached file system; any
 * other path goes to stat or lstat on the host.
 */
#include "interfaces/PathTests.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/volumes/VolumeCache.h"

namespace platform {

namespace {

// For a path inside a partition volume ("<disk>#p<N>/..."): true with its
// type. A link there is never followed (the seam has no way out of it).
bool PartitionEntry(const std::string& path, bool* found, volumes::FileType* type) {
  volumes::VolumePathParts parts;
  // The return value says whose path it is, not whether the entry exists. A missing entry still
  // returns true, so callers do not go on to ask the host.
  if (!volumes::SplitVolumePath(path, &parts)) return false;
  volumes::FileAttributes attributes;
  std::string error;
  volumes::FileSystem* fs = volumes::CachedVolume(parts, &error);
  *found = fs && fs->Stat(parts.inner, &attributes, &error);
  *type = attributes.type;
  return true;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  bool found = false;
  volumes::FileType type;
  // `found` is tested first, as the type means something only for an entry that was found.
  if (PartitionEntry(path, &found, &type)) return found && type == volumes::FileType::kDirectory;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  bool found = false;
  volumes::FileType type;
  if (PartitionEntry(path, &found, &type)) return found && type == volumes::FileType::kRegular;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  bool found = false;
  volumes::FileType type;
  if (PartitionEntry(path, &found, &type)) return found;
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace platform

namespace platform {

CZuError IsSymbolicLink(const std::string& path, bool* isLink) {
  *isLink = false;
  volumes::VolumePathParts parts;
  if (volumes::SplitVolumePath(path, &parts)) {
    std::string error;
    volumes::FileAttributes attributes;
    volumes::FileSystem* fs = volumes::CachedVolume(parts, &error);
    // A volume that cannot be opened and an entry that cannot be examined both come back as
    // ENOENT, with the detail in the text.
    if (!fs || !fs->Stat(parts.inner, &attributes, &error)) return CZuError(CZuError::kFile, ENOENT, error);
    *isLink = attributes.type == volumes::FileType::kSymlink;
    return CZuError::Success();
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return CZuError::FromErrno(errno, "lstat " + path);
  *isLink = S_ISLNK(st.st_mode);
  return CZuError::Success();
}

bool HoldsControlCharacter(const std::string& name) {
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string PrintableName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      // Two digits in each case: a tab, 0x09, becomes \x09.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform
