// VMDK disks: a text descriptor listing the disk's extents in order (FLAT
// and VMFS extents are plain files at an offset, ZERO extents read as
// zeros, SPARSE, VMFSSPARSE and SESPARSE extents are sparse files of one of
// the formats in SparseExtent.h), or a monolithic sparse file whose header
// embeds the descriptor and which is its only extent.
//
// A descriptor with a parent link (parentCID and parentFileNameHint) is a
// delta disk: its parent is opened the same way, inside the same folder,
// down to the base disk, and becomes the image's backing. The parent's CID
// must be the one the child names; a chain that loops or is deeper than
// kMaxChainDepth is refused.
//
// An extent file named by several extent lines, or by several disks of one
// chain, is opened once and shared by them (found by device and inode), so
// a descriptor repeating one sparse file costs one grain directory, not one
// per line. All sparse extents of a chain share one grain table cache and
// one grain directory budget.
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

// Parents a delta disk may have, down to its base disk: as many snapshots
// as a VM may keep in one chain.
constexpr int kMaxChainDepth = 32;

struct Extent {
  enum Kind { kFlat, kZero, kSparse } kind = kZero;
  uint64_t start = 0;   // bytes into the disk
  uint64_t length = 0;  // bytes
  uint64_t fileOffset = 0;
  std::shared_ptr<ImageFile> flat;
  std::shared_ptr<SparseExtent> sparse;
};

struct VmdkState : FormatState {
  std::shared_ptr<GrainTableCache> tables;  // shared by the chain; outlives the extents that use it
  std::vector<Extent> extents;              // in disk order, without gaps
};

using Identity = std::pair<uint64_t, uint64_t>;

// The files a chain has opened so far, by identity.
struct OpenFiles {
  std::shared_ptr<GrainTableCache> tables = std::make_shared<GrainTableCache>();
  std::map<Identity, std::shared_ptr<ImageFile>> files;
  std::map<Identity, std::shared_ptr<SparseExtent>> sparse;
  std::set<Identity> descriptors;  // every disk of the chain, to refuse loops
  uint64_t directoryBudget = kMaxGrainDirectoryEntries;

  std::shared_ptr<ImageFile> Open(const std::string& root, const std::string& path, std::string* error) {
    auto file = std::make_shared<ImageFile>();
    if (!file->Open(root, path, error)) return nullptr;
    auto known = files.find(file->identity());
    if (known != files.end()) return known->second;
    files[file->identity()] = file;
    return file;
  }
  std::shared_ptr<SparseExtent> OpenSparse(const std::string& root, const std::string& path, std::string* error) {
    std::shared_ptr<ImageFile> file = Open(root, path, error);
    if (!file) return nullptr;
    auto known = sparse.find(file->identity());
    if (known != sparse.end()) return known->second;
    std::shared_ptr<SparseExtent> extent = SparseExtent::Open(file, tables.get(), &directoryBudget, error);
    if (!extent) return nullptr;
    sparse[file->identity()] = extent;
    return extent;
  }
};

VmdkState* StateOf(Image* image) { return static_cast<VmdkState*>(image->state.get()); }

const char* const kSupportedCreateTypes[] = {"monolithicSparse",   "monolithicFlat", "twoGbMaxExtentSparse",
                                             "twoGbMaxExtentFlat", "vmfs",           "vmfsSparse",
                                             "seSparse",           "streamOptimized"};

bool CheckCreateType(const VmdkDescriptor& d, const std::string& origin, std::string* error) {
  for (const char* type : kSupportedCreateTypes) {
    if (d.createType == type) return true;
  }
  *error = "[" + origin + "]: disk type [" + d.createType + "] is not supported";
  return false;
}

std::string WhereLine(const std::string& origin, const VmdkExtentLine& line) {
  return "descriptor [" + origin + "] line " + std::to_string(line.line);
}

bool IsSparseType(const std::string& type) { return type == "SPARSE" || type == "VMFSSPARSE" || type == "SESPARSE"; }

bool OpenExtent(const std::string& root, const std::string& descriptorPath, const VmdkExtentLine& line,
                OpenFiles* opened, Extent* out, std::set<std::string>* files, std::string* error) {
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
  if (!flat && !IsSparseType(line.type)) {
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
    *error = where + ": a " + line.type + " extent cannot start at an offset";
    return false;
  }
  out->kind = Extent::kSparse;
  out->sparse = opened->OpenSparse(root, path, error);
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

bool OpenMonolithicSparse(Image* image, const std::string& path, OpenFiles* opened, VmdkDescriptor* d,
                          std::string* error) {
  auto state = std::make_unique<VmdkState>();
  state->tables = opened->tables;
  Extent extent;
  extent.kind = Extent::kSparse;
  extent.sparse = opened->OpenSparse(image->root, path, error);
  if (!extent.sparse) return false;
  if (!extent.sparse->descriptor().empty()) {
    if (!ParseVmdkDescriptor(extent.sparse->descriptor(), path, d, error)) return false;
    if (!CheckCreateType(*d, path, error)) return false;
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

bool OpenTextDescriptor(Image* image, const std::string& path, ImageFile* descriptorFile, OpenFiles* opened,
                        VmdkDescriptor* d, std::string* error) {
  if (descriptorFile->size() > kMaxDescriptorBytes) {
    *error = "[" + path + "] is " + std::to_string(descriptorFile->size()) +
             " bytes: neither a sparse extent nor a descriptor (at most " + std::to_string(kMaxDescriptorBytes) +
             " bytes)";
    return false;
  }
  std::string text(static_cast<size_t>(descriptorFile->size()), '\0');
  if (!text.empty() && !descriptorFile->ReadAt(0, &text[0], text.size(), error)) return false;

  if (!ParseVmdkDescriptor(text, path, d, error)) return false;
  if (!CheckCreateType(*d, path, error)) return false;
  if (d->extents.empty()) {
    *error = "descriptor [" + path + "] lists no extents";
    return false;
  }
  auto state = std::make_unique<VmdkState>();
  state->tables = opened->tables;
  std::set<std::string> files;
  uint64_t size = 0;
  bool sparse = false;
  for (const VmdkExtentLine& line : d->extents) {
    Extent extent;
    if (!OpenExtent(image->root, path, line, opened, &extent, &files, error)) return false;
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

// Opens the one disk at `path` (not its parent) and returns its descriptor.
bool OpenLayer(Image* image, const std::string& path, OpenFiles* opened, VmdkDescriptor* d, std::string* error) {
  std::shared_ptr<ImageFile> descriptorFile = opened->Open(image->root, path, error);
  if (!descriptorFile) return false;
  if (!opened->descriptors.insert(descriptorFile->identity()).second) {
    *error = "[" + path + "] is its own ancestor: the chain of delta disks loops";
    return false;
  }
  char head[8] = {0};
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(sizeof(head), descriptorFile->size()));
  if (!descriptorFile->ReadAt(0, head, headSize, error)) return false;
  if (SparseExtent::IsHosted(head, headSize)) return OpenMonolithicSparse(image, path, opened, d, error);
  if (SparseExtent::HasMagic(head, headSize)) {
    *error = "[" + path +
             "] is a sparse extent (COWD or seSparse) without its descriptor: open the descriptor "
             "that names it";
    return false;
  }
  return OpenTextDescriptor(image, path, descriptorFile.get(), opened, d, error);
}

// Opens the disk at `path` and, when it is a delta disk, its parents; `cid`
// receives the disk's CID text ("" when it has none).
bool OpenChain(Image* image, const std::string& path, OpenFiles* opened, int depth, std::string* cid,
               std::string* error) {
  VmdkDescriptor d;
  if (!OpenLayer(image, path, opened, &d, error)) return false;
  *cid = d.cid;
  std::string parentCid = d.parentCID;
  std::transform(parentCid.begin(), parentCid.end(), parentCid.begin(), ::tolower);
  const bool hasParent = !parentCid.empty() && parentCid != "ffffffff";
  if (!hasParent && d.parentFileNameHint.empty()) return true;
  if (!hasParent) {
    *error = "[" + path + "]: parent file [" + d.parentFileNameHint +
             "] is named, but parentCID is ffffffff (a base disk): the parent link is broken";
    return false;
  }
  uint32_t expected = 0;
  if (!ParseCid(parentCid, &expected)) {
    *error = "[" + path + "]: parentCID [" + d.parentCID + "] is not a CID (1 to 8 hex digits)";
    return false;
  }
  if (d.parentFileNameHint.empty()) {
    *error = "[" + path + "]: a delta disk (parentCID " + d.parentCID + ") without a parentFileNameHint";
    return false;
  }
  if (depth >= kMaxChainDepth) {
    *error = "[" + path + "]: the chain of delta disks is deeper than " + std::to_string(kMaxChainDepth) + " parents";
    return false;
  }
  std::string parentPath;
  if (!ResolveExtentFileName(path, d.parentFileNameHint, &parentPath, error, "parent file name")) {
    *error = "[" + path + "]: " + *error;
    return false;
  }
  auto parent = std::make_unique<Image>();
  parent->format = &kVmdkFormat;
  parent->root = image->root;
  std::string parentCidText, why;
  if (!OpenChain(parent.get(), parentPath, opened, depth + 1, &parentCidText, &why)) {
    *error = "[" + path + "]: parent [" + parentPath + "] cannot be opened: " + why;
    return false;
  }
  uint32_t actual = 0;
  if (!ParseCid(parentCidText, &actual)) {
    *error = "[" + path + "]: parent [" + parentPath + "] has no valid CID (" +
             (parentCidText.empty() ? std::string("none") : "[" + parentCidText + "]") + "), so it cannot be checked";
    return false;
  }
  if (actual != expected) {
    *error = "[" + path + "]: parentCID " + d.parentCID + " does not match CID " + parentCidText + " of parent [" +
             parentPath + "]: the parent changed after the delta disk was made";
    return false;
  }
  image->formatName = "vmdk-sparse";
  image->files.insert(image->files.end(), parent->files.begin(), parent->files.end());
  image->backing = std::move(parent);
  return true;
}

bool VmdkOpen(Image* image, const std::string& path, std::string* error) {
  OpenFiles opened;
  std::string cid;
  return OpenChain(image, path, &opened, 0, &cid, error);
}

// The extent holding disk offset `offset` (< size).
Extent& ExtentAt(VmdkState* state, uint64_t offset) {
  auto it = std::upper_bound(state->extents.begin(), state->extents.end(), offset,
                             [](uint64_t o, const Extent& e) { return o < e.start; });
  return *(it - 1);
}

bool VmdkBlockStatus(Image* image, uint64_t offset, uint64_t max, uint64_t* length, BlockState* state,
                     std::string* error) {
  Extent& e = ExtentAt(StateOf(image), offset);
  const uint64_t in = offset - e.start;
  const uint64_t limit = std::min(max, e.length - in);
  switch (e.kind) {
    case Extent::kZero:
      *state = BlockState::kZero;
      *length = limit;
      return true;
    case Extent::kFlat: {
      // A flat extent answers for all its bytes: its holes are zeros.
      bool allocated = false;
      if (!e.flat->Status(e.fileOffset + in, limit, length, &allocated, error)) return false;
      *state = allocated ? BlockState::kData : BlockState::kZero;
      return true;
    }
    case Extent::kSparse:
      return e.sparse->Status(in, limit, length, state, error);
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
