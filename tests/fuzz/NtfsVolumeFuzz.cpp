// The input is a volume holding an NTFS file system, opened read-only
// through our libbfio handle and libfsntfs, and walked a little as the
// file-level reader would: the root and a few folders listed, entries
// stat-ed, the start of files read. An NTFS file system is 2 MiB at the
// least and nearly all zeros, so the input is sparse: records of a 4-byte
// little-endian sector number and that sector's 512 bytes, placed into a
// 4 MiB volume of zeros (a record for a sector beyond it is ignored, a short
// last record too). Steps are capped so that a huge folder or file the MFT
// claims costs the fuzzer steps, not seconds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings/Settings.h"
#include "platform/volumes/NtfsFileSystem.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kVolumeSize = 4u << 20;
constexpr size_t kMaxEntries = 64;
constexpr int kMaxDepth = 3;

std::vector<uint8_t> VolumeOf(const uint8_t* data, size_t size) {
  std::vector<uint8_t> volume(kVolumeSize, 0);
  for (size_t at = 0; at + 4 + kSector <= size; at += 4 + kSector) {
    const uint32_t sector = static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
                            static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    if (sector < kVolumeSize / kSector) std::memcpy(&volume[sector * kSector], data + at + 4, kSector);
  }
  return volume;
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
    if (e.name.empty() || e.name.find('/') != std::string::npos) std::abort();
    const std::string path = folder + "/" + e.name;
    volumes::FileAttributes a;
    if (!fs->Stat(path, &a, &error)) continue;
    if (a.type == volumes::FileType::kRegular) {
      std::unique_ptr<volumes::FileReader> r = fs->OpenFile(path, &error);
      size_t got = 0;
      if (r && r->ReadAt(0, buffer->data(), buffer->size(), &got, &error) && got > buffer->size()) std::abort();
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
  volumes::MemoryByteSource volume(VolumeOf(data, size), "fuzz.img");
  std::string error;
  std::unique_ptr<volumes::NtfsFileSystem> fs = volumes::NtfsFileSystem::Open(&volume, &error);
  if (!fs) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<char> buffer(4096);
  Walk(fs.get(), "", 0, &buffer);
  return 0;
}
