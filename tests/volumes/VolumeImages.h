// Disk and file-system images for the volume tests, made with the public
// tools (mke2fs -d, sfdisk, sgdisk, mkntfs, qemu-img) on plain files: no
// mount, no loop device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// The tree the NTFS images hold: plain, empty, tiny (resident), random,
// sparse, compressible, past-4-GiB and non-ASCII files, a folder of many
// entries (an index beyond the MFT record), a file with a named stream
// (streams.txt) and one that becomes a reparse point (docs/reparse);
// folder "packed" is written compressed. Whole-second times but for
// docs/hello.txt (nanoseconds). zz-last.bin is written last. large.bin
// and sparse.bin as in BuildSourceTree, large.bin only `withLargeFile`.
void BuildNtfsTree(const std::string& root, bool withLargeFile);
// An `mkntfs` image of `mib` MiB holding `tree` (make-ntfs-tree, no mount;
// an empty file system when `tree` is ""), with clusters of `clusterBytes`
// (0: mkntfs's choice).
void MakeNtfsImage(const std::string& image, const std::string& tree, uint64_t mib, const std::string& label,
                   uint32_t clusterBytes = 0);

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

// `length` bytes at `offset` (fewer at the end), failing the test on an error.
std::string ReadString(volumes::FileReader* reader, uint64_t offset, size_t length);
// The reads a data mover makes of the trees' large.bin and sparse.bin: in
// pieces, across a hole's edge, at and past the end, twice over.
void ExpectLargeAndSparseReads(volumes::FileReader* large, volumes::FileReader* sparse);

struct Refusal {
  const char* path;
  const char* expect;  // part of the error text
};
// Each Stat fails with its text, which names the file system (`describe`).
void ExpectStatRefusals(volumes::FileSystem* fs, const std::vector<Refusal>& refusals);
// OpenFile of each of `notFiles`, ReadLink of `notALink` and ListDirectory
// of `notAFolder` are refused, each saying why.
void ExpectKindRefusals(volumes::FileSystem* fs, const std::vector<std::string>& notFiles, const std::string& notALink,
                        const std::string& notAFolder);

// Every entry below the root of `fs`, by path, read through the seam only.
std::map<std::string, Seen> Walk(volumes::FileSystem* fs);

}  // namespace volumetest
