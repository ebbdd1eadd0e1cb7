// The text descriptor of a VMDK disk: its create type, its parent link and
// its extent lines.
//
// The parser accepts what it can read safely and refuses the rest with the
// descriptor's name and line number: a text with NUL bytes, an extent line
// with a bad access mode, a sector count or offset that does not fit in 64
// bits of bytes, an unterminated file name. Whether the disk is supported
// (create type, extent types, parent link) is the caller's decision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdisk {

struct VmdkExtentLine {
  int line = 0;          // line number in the descriptor, for messages
  std::string access;    // "RW", "RDONLY" or "NOACCESS"
  uint64_t sectors = 0;  // length in 512-byte sectors
  std::string type;      // "FLAT", "SPARSE", "ZERO", "VMFS", ...
  std::string fileName;  // as written, empty when none
  bool hasFileName = false;
  uint64_t offset = 0;  // sectors into the file (FLAT)
  bool hasOffset = false;
};

struct VmdkDescriptor {
  std::string createType;
  std::string cid;                 // empty when absent
  std::string parentCID;           // empty when absent
  std::string parentFileNameHint;  // empty when absent
  std::vector<VmdkExtentLine> extents;
};

// Descriptors larger than this are refused before they are read.
constexpr uint64_t kMaxDescriptorBytes = 1 << 20;

// `origin` names the descriptor in messages.
[[nodiscard]] bool ParseVmdkDescriptor(const std::string& text, const std::string& origin, VmdkDescriptor* out,
                                       std::string* error);

// Resolves a file name a descriptor gives (an extent's, a parent's; `what`
// names it in messages) against the descriptor's folder. Refuses names that
// could leave that folder: absolute names and names with a ".." component,
// and empty names or names with control characters.
[[nodiscard]] bool ResolveExtentFileName(const std::string& descriptorPath, const std::string& fileName,
                                         std::string* path, std::string* error,
                                         const std::string& what = "extent file name");

// A CID: 1 to 8 hex digits.
[[nodiscard]] bool ParseCid(const std::string& text, uint32_t* cid);

}  // namespace vdisk
