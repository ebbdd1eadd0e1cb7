// The input is a volume holding an ext2/3/4 file system, opened read-only
// through our I/O manager and walked a little as the file-level reader
// would: the root and a few folders listed, entries stat-ed, the start of
// files read and link targets read. Steps are capped so that a huge folder
// or file a superblock claims costs the fuzzer steps, not seconds. The
// block bitmaps are loaded too, as a volume copy that leaves out free
// blocks loads them, and their runs walked from the volume's start.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings/Settings.h"
#include "platform/volumes/Ext2FileSystem.h"
#include "platform/volumes/Ext2UsedBlocks.h"

namespace {

constexpr size_t kMaxEntries = 64;
constexpr int kMaxDepth = 3;
constexpr int kMaxRuns = 4096;

void WalkUsedBlocks(volumes::ByteSource* volume) {
  std::string error;
  std::unique_ptr<volumes::Ext2UsedBlocks> used = volumes::Ext2UsedBlocks::Open(volume, &error);
  if (!used) {
    if (error.empty()) std::abort();
    return;
  }
  uint64_t offset = 0;
  for (int i = 0; i < kMaxRuns && offset < volume->Size(); ++i) {
    uint64_t length = 0;
    bool inUse = false;
    const uint64_t max = volume->Size() - offset;
    used->Run(offset, max, &length, &inUse);
    if (length == 0 || length > max) std::abort();
    offset += length;
  }
}

void Walk(volumes::FileSystem* fs, const std::string& folder, int depth, std::vector<char>* buffer) {
  std::vector<volumes::DirectoryEntry> entries;
  std::string error;
  if (!fs->ListDirectory(folder, &entries, &error)) {
    if (error.empty()) std::abort();
    return;
  }
  for (size_t i = 0; i < entries.size() && i < kMaxEntries; ++i) {
    const volumes::DirectoryEntry& e = entries[i];
    const std::string path = folder + "/" + e.name;
    volumes::FileAttributes a;
    if (!fs->Stat(path, &a, &error)) continue;
    if (a.type == volumes::FileType::kRegular) {
      std::unique_ptr<volumes::FileReader> r = fs->OpenFile(path, &error);
      size_t got = 0;
      if (r && r->ReadAt(0, buffer->data(), buffer->size(), &got, &error) && got > buffer->size()) std::abort();
    } else if (a.type == volumes::FileType::kSymlink) {
      std::string target;
      if (fs->ReadLink(path, &target, &error) && target.size() > volumes::kMaxLinkTarget) std::abort();
    } else if (a.type == volumes::FileType::kDirectory && depth < kMaxDepth) {
      Walk(fs, path, depth + 1, buffer);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The notices of damaged images are not worth a log file per run.
  std::string error;
  platform::Settings::LoadFromString(
      "<settings><section name=\"Logging\"><value name=\"nVOLUMES\">0</value></section></settings>", "fuzz", &error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volumes::MemoryByteSource volume(std::vector<uint8_t>(data, data + size), "fuzz.img");
  WalkUsedBlocks(&volume);
  std::string error;
  std::unique_ptr<volumes::Ext2FileSystem> fs = volumes::Ext2FileSystem::Open(&volume, &error);
  if (!fs) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<char> buffer(4096);
  Walk(fs.get(), "", 0, &buffer);
  return 0;
}
