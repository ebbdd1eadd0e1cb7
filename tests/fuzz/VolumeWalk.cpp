/*
 * Checks an opened file system in two passes and aborts when an answer breaks the interface's
 * rules. A capped recursive descent comes first, calling the file system directly and passing one
 * read buffer down through its levels; the platform's own walk then covers the same tree and hands
 * entries to a callback. An entry that cannot be stat-ed, opened or read is passed over, while a
 * failure to list a folder must carry a text.
 */
#include "VolumeWalk.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings/Settings.h"
#include "platform/util/DirectoryWalk.h"

namespace vsfuzz {

namespace {

constexpr size_t kMaxEntries = 64;
// The root is depth 0, so folders at depth 3 are still listed but their subfolders are not
// entered.
constexpr int kMaxDepth = 3;
// The platform's own walk runs to the end of the tree, bounded by entries:
// a tree whose folders are linked many times over must still cost each
// folder once.
constexpr uint64_t kMaxWalkEntries = 4096;
constexpr int kMaxDataRanges = 16;

// Success lets the walk go on, so only its own entry limit or an error of its own ends it early.
CZuError CheckEntry(const char* dir, const char* name, bool, void*) {
  if (!dir || !name || !*name || std::string(name).find('/') != std::string::npos) std::abort();
  return CZuError::Success();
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
      // The data ranges the map gives: each after the last, inside the size.
      uint64_t at = 0;
      // A start equal to the size means no data is left. Otherwise the range must be non-empty, so
      // `at` rises at every step: in a 100-byte file, 10 to 20 moves it to 20, and a start of 100
      // then ends the loop.
      for (int step = 0; r && step < kMaxDataRanges && at < r->Size(); ++step) {
        uint64_t start = 0;
        uint64_t end = 0;
        r->NextData(at, &start, &end);
        if (start < at || start > r->Size() || (start < r->Size() && (end <= start || end > r->Size()))) {
          std::abort();
        }
        if (start >= r->Size()) break;
        if (!r->ReadAt(start, buffer->data(), buffer->size(), &got, &error) && got > buffer->size()) std::abort();
        at = end;
      }
    } else if (a.type == volumes::FileType::kSymlink) {
      std::string target;
      if (fs->ReadLink(path, &target, &error) && target.size() > volumes::kMaxLinkTarget) std::abort();
    } else if (a.type == volumes::FileType::kDirectory && depth < kMaxDepth) {
      Walk(fs, path, depth + 1, buffer);
    }
  }
}

}  // namespace

void WalkVolume(volumes::FileSystem* fs) {
  std::vector<char> buffer(4096);
  Walk(fs, "", 0, &buffer);
  platform::WalkControl control;
  control.maxEntries = kMaxWalkEntries;
  control.logPassedOver = false;
  CZuError e = platform::WalkFileSystem(fs, "", "", nullptr, -1, &CheckEntry, &control);
  // Entries listed and entries left out share the one limit, so their sum is checked.
  if (control.listed + control.leftOut > kMaxWalkEntries) std::abort();
  if (e.IsError() && e.Text().empty()) std::abort();
}

void QuietVolumeLogs() {
  std::string error;
  platform::Settings::LoadFromString(
      "<settings><section name=\"Logging\"><value name=\"nVOLUMES\">0</value></section></settings>", "fuzz", &error);
}

}  // namespace vsfuzz
