// Disk and file-system images for the volume tests, made with the public
// tools (mke2fs -d, sfdisk, sgdisk, mkntfs, qemu-img) on plain files: no
// mount, no loop device.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/volumes/FileSystem.h"

namespace volumetest {

// Runs `command` through the shell; gtest-fails with its output when it
// exits non-zero. Returns its standard output.
std::string Shell(const std::string& command);
bool HaveTool(const std::string& name);

std::string GetBytes(const std::string& path, uint64_t offset, size_t length);
void PutBytes(const std::string& path, uint64_t offset, const std::string& bytes);
// Copies `image` into `disk` at byte `offset`, keeping holes.
void PlaceImage(const std::string& disk, const std::string& image, uint64_t offset);

// The tree every round trip puts into a file system: plain, empty, sparse
// and large files, fast, slow, inline and dangling links, a hard link, a FIFO, odd
// modes and owners, old and late times, and a folder big enough for an htree.
void BuildSourceTree(const std::string& root);
constexpr int kManyFiles = 1500;  // entries of "many/", beyond one folder block

// A `mkfs` ("mkfs.ext4", ...) image of `mib` MiB holding `tree`.
void MakeExtImage(const std::string& image, const std::string& mkfs, const std::string& options,
                  const std::string& tree, uint64_t mib);

// What a walk sees of one entry; equal for equal trees.
struct Seen {
  volumes::FileType type = volumes::FileType::kOther;
  uint32_t mode = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 0;
  std::string target;   // links
  std::string content;  // regular files: digest of their bytes
  uint64_t inode = 0;   // compared only through hard-link groups
  bool operator==(const Seen& o) const {
    return type == o.type && mode == o.mode && size == o.size && uid == o.uid && gid == o.gid && mtime == o.mtime &&
           target == o.target && content == o.content;
  }
};
std::string Describe(const Seen& s);

// Every entry below the root of `fs`, by path, read through the seam only.
std::map<std::string, Seen> Walk(volumes::FileSystem* fs);

}  // namespace volumetest
