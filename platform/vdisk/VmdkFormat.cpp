// VMDK disks: a text descriptor listing the disk's extents in order (FLAT
// and VMFS extents are plain files at an offset, ZERO extents read as
// zeros, SPARSE extents are hosted sparse files), or a monolithic sparse
// file whose header embeds the descriptor and which is its only extent.
//
// Refused with a message: stream-optimized and delta disks (a parent link),
// extent types other than those four, extent files that are missing, too
// short or named outside the descriptor's folder.
//
// An extent file named by several extent lines is opened once and shared by
// them (found by device and inode), so a descriptor repeating one sparse file
// costs one grain directory, not one per line.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "platform/vdisk/ImageFile.h"
#include "platform/vdisk/ImageFormat.h"
#include "platform/vdisk/SparseExtent.h"
#include "platform/vdisk/VmdkDescriptor.h"

namespace vdisk {
namespace {

struct Extent {
  enum Kind { kFlat, kZero, kSparse } kind = kZero;
  uint64_t start = 0;   // bytes into the disk
  uint64_t length = 0;  // bytes
  uint64_t fileOffset = 0;
  std::shared_ptr<ImageFile> flat;
  std::shared_ptr<SparseExtent> sparse;
};

struct VmdkState : FormatState {
  GrainTableCache tables;       // outlives the extents that use it
  std::vector<Extent> extents;  // in disk order, without gaps
};

// The files an image has opened so far, by identity.
struct OpenFiles {
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<ImageFile>> files;
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<SparseExtent>> sparse;
  uint64_t directoryBudget = kMaxGrainDirectoryEntries;

  std::shared_ptr<ImageFile> Open(const std::string& root, const std::string& path, std::string* error) {
    auto file = std::make_shared<ImageFile>();
    if (!file->Open(root, path, error)) return nullptr;
    auto known = files.find(file->identity());
    if (known != files.end()) return known->second;
    files[file->identity()] = file;
    return file;
  }
  std::shared_ptr<SparseExtent> OpenSparse(const std::string& root, const std::string& path, GrainTableCache* cache,
                                           std::string* error) {
    std::shared_ptr<ImageFile> file = Open(root, path, error);
    if (!file) return nullptr;
    auto known = sparse.find(file->identity());
    if (known != sparse.end()) return known->second;
    auto extent = std::make_shared<SparseExtent>();
    if (!extent->Open(file, cache, &directoryBudget, error)) return nullptr;
    sparse[file->identity()] = extent;
    return extent;
  }
};

VmdkState* StateOf(Image* image) { return static_cast<VmdkState*>(image->state.get()); }

const char* const kSupportedCreateTypes[] = {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse",
                                             "twoGbMaxExtentFlat", "vmfs"};

bool CheckDisk(const VmdkDescriptor& d, const std::string& origin, std::string* error) {
  if (d.createType == "streamOptimized") {
    *error = "[" + origin + "]: stream-optimized (compressed) disks are not supported";
    return false;
  }
  std::string parent = d.parentCID;
  std::transform(parent.begin(), parent.end(), parent.begin(), ::tolower);
  if ((!parent.empty() && parent != "ffffffff") || !d.parentFileNameHint.empty()) {
    *error = "[" + origin + "]: delta disks (parent link " + (d.parentCID.empty() ? d.parentFileNameHint : d.parentCID) +
             ") are not supported";
    return false;
  }
  for (const char* type : kSupportedCreateTypes) {
    if (d.createType == type) return true;
  }
  *error = "[" + origin + "]: disk type [" + d.createType + "] is not supported";
  return false;
}

std::string WhereLine(const std::string& origin, const VmdkExtentLine& line) {
  return "descriptor [" + origin + "] line " + std::to_string(line.line);
}

bool OpenExtent(const std::string& root, const std::string& descriptorPath, const VmdkExtentLine& line,
                OpenFiles* opened, GrainTableCache* cache, Extent* out, std::set<std::string>* files,
                std::string* error) {
  const std::string where = WhereLine(descriptorPath, line);
  if (line.access == "NOACCESS") {
    *error = where + ": extent has no access";
    return false;
  }
  out->length = line.sectors * 512;
  if (line.type == "ZERO") {
    if (line.hasFileName) {
      *error = where + ": a ZERO extent has no file";
      return false;
    }
    out->kind = Extent::kZero;
    return true;
  }
  const bool flat = line.type == "FLAT" || line.type == "VMFS";
  if (!flat && line.type != "SPARSE") {
    *error = where + ": extent type [" + line.type + "] is not supported";
    return false;
  }
  if (!line.hasFileName) {
    *error = where + ": " + line.type + " extent without a file name";
    return false;
  }
  std::string path;
  if (!ResolveExtentFileName(descriptorPath, line.fileName, &path, error)) {
    *error = where + ": " + *error;
    return false;
  }
  files->insert(path);
  if (flat) {
    out->kind = Extent::kFlat;
    out->fileOffset = line.offset * 512;
    out->flat = opened->Open(root, path, error);
    if (!out->flat) {
      *error = where + ": " + *error;
      return false;
    }
    const uint64_t size = out->flat->size();
    if (out->fileOffset > size || size - out->fileOffset < out->length) {
      *error = where + ": extent file [" + path + "] is " + std::to_string(size) + " bytes; the extent needs " +
               std::to_string(out->length) + " bytes from offset " + std::to_string(out->fileOffset);
      return false;
    }
    return true;
  }
  if (line.hasOffset && line.offset != 0) {
    *error = where + ": a SPARSE extent cannot start at an offset";
    return false;
  }
  out->kind = Extent::kSparse;
  out->sparse = opened->OpenSparse(root, path, cache, error);
  if (!out->sparse) {
    *error = where + ": " + *error;
    return false;
  }
  if (out->sparse->capacityBytes() < out->length) {
    *error = where + ": sparse extent [" + path + "] holds " + std::to_string(out->sparse->capacityBytes()) +
             " bytes; the descriptor gives it " + std::to_string(out->length);
    return false;
  }
  return true;
}

bool OpenMonolithicSparse(Image* image, const std::string& path, std::string* error) {
  auto state = std::make_unique<VmdkState>();
  Extent extent;
  extent.kind = Extent::kSparse;
  OpenFiles opened;
  extent.sparse = opened.OpenSparse(image->root, path, &state->tables, error);
  if (!extent.sparse) return false;
  if (!extent.sparse->descriptor().empty()) {
    VmdkDescriptor d;
    if (!ParseVmdkDescriptor(extent.sparse->descriptor(), path, &d, error)) return false;
    if (!CheckDisk(d, path, error)) return false;
  }
  // The file is its own only extent, whatever name its descriptor gives it.
  extent.length = extent.sparse->capacityBytes();
  image->size = extent.length;
  image->formatName = "vmdk-sparse";
  image->files = {path};
  state->extents.push_back(std::move(extent));
  image->state = std::move(state);
  return true;
}

bool VmdkOpen(Image* image, const std::string& path, std::string* error) {
  ImageFile descriptorFile;
  if (!descriptorFile.Open(image->root, path, error)) return false;
  char head[4] = {0, 0, 0, 0};
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(sizeof(head), descriptorFile.size()));
  if (!descriptorFile.ReadAt(0, head, headSize, error)) return false;
  if (SparseExtent::HasMagic(head, headSize)) return OpenMonolithicSparse(image, path, error);
  if (headSize == 4 && std::memcmp(head, "COWD", 4) == 0) {
    *error = "[" + path + "]: VMFS sparse (COWD) disks are not supported";
    return false;
  }
  if (descriptorFile.size() > kMaxDescriptorBytes) {
    *error = "[" + path + "] is " + std::to_string(descriptorFile.size()) +
             " bytes: neither a sparse extent nor a descriptor (at most " + std::to_string(kMaxDescriptorBytes) +
             " bytes)";
    return false;
  }
  std::string text(static_cast<size_t>(descriptorFile.size()), '\0');
  if (!text.empty() && !descriptorFile.ReadAt(0, &text[0], text.size(), error)) return false;

  VmdkDescriptor d;
  if (!ParseVmdkDescriptor(text, path, &d, error)) return false;
  if (!CheckDisk(d, path, error)) return false;
  if (d.extents.empty()) {
    *error = "descriptor [" + path + "] lists no extents";
    return false;
  }
  auto state = std::make_unique<VmdkState>();
  OpenFiles opened;
  std::set<std::string> files;
  uint64_t size = 0;
  bool sparse = false;
  for (const VmdkExtentLine& line : d.extents) {
    Extent extent;
    if (!OpenExtent(image->root, path, line, &opened, &state->tables, &extent, &files, error)) return false;
    if (extent.length > (uint64_t{1} << 62) - size) {
      *error = WhereLine(path, line) + ": the disk grows beyond 2^62 bytes";
      return false;
    }
    extent.start = size;
    size += extent.length;
    sparse = sparse || extent.kind == Extent::kSparse;
    if (extent.length != 0) state->extents.push_back(std::move(extent));
  }
  image->size = size;
  image->formatName = sparse ? "vmdk-sparse" : "vmdk-flat";
  image->files.clear();
  image->files.push_back(path);
  for (const std::string& f : files) {
    if (f != path) image->files.push_back(f);
  }
  image->state = std::move(state);
  return true;
}

// The extent holding disk offset `offset` (< size).
Extent& ExtentAt(VmdkState* state, uint64_t offset) {
  auto it = std::upper_bound(state->extents.begin(), state->extents.end(), offset,
                             [](uint64_t o, const Extent& e) { return o < e.start; });
  return *(it - 1);
}

bool VmdkBlockStatus(Image* image, uint64_t offset, uint64_t max, uint64_t* length, bool* allocated,
                     std::string* error) {
  Extent& e = ExtentAt(StateOf(image), offset);
  const uint64_t in = offset - e.start;
  const uint64_t limit = std::min(max, e.length - in);
  switch (e.kind) {
    case Extent::kZero:
      *allocated = false;
      *length = limit;
      return true;
    case Extent::kFlat:
      return e.flat->Status(e.fileOffset + in, limit, length, allocated, error);
    case Extent::kSparse:
      return e.sparse->Status(in, limit, length, allocated, error);
  }
  return false;
}

bool VmdkRead(Image* image, uint64_t offset, char* buffer, size_t length, std::string* error) {
  VmdkState* state = StateOf(image);
  size_t done = 0;
  while (done < length) {
    Extent& e = ExtentAt(state, offset + done);
    const uint64_t in = offset + done - e.start;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, e.length - in));
    bool ok = true;
    switch (e.kind) {
      case Extent::kZero:
        std::memset(buffer + done, 0, piece);
        break;
      case Extent::kFlat:
        ok = e.flat->ReadAt(e.fileOffset + in, buffer + done, piece, error);
        break;
      case Extent::kSparse:
        ok = e.sparse->Read(in, buffer + done, piece, error);
        break;
    }
    if (!ok) return false;
    done += piece;
  }
  return true;
}

}  // namespace

const ImageFormat kVmdkFormat = {"vmdk", VmdkOpen, VmdkBlockStatus, VmdkRead};

}  // namespace vdisk
