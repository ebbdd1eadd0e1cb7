// Folders of 60, 400 and 3 000 entries in NTFS images of every cluster size
// mkntfs makes (512 B to 64 KiB), read through the seam and held against
// the reference tools: `ntfsls -R -l -F` for the names, kinds and sizes of
// every entry, `ntfscat` for the content of a sample in each folder, and the
// source tree for the content of every file. Large clusters put a folder's
// index into few, large index blocks; small ones into many.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "TestSupport.h"
#include "VolumeImages.h"
#include "platform/volumes/ByteSource.h"
#include "platform/volumes/NtfsFileSystem.h"

namespace {

using volumetest::Shell;

struct Entry {
  bool folder = false;
  uint64_t size = 0;
  bool operator==(const Entry& o) const { return folder == o.folder && size == o.size; }
};

const int kFolderSizes[] = {60, 400, 3000};

// Names of varied lengths (index entries of varied sizes), some differing
// only in case and some not ASCII; most files resident, every 50th not.
std::string NameOf(int folderSize, int i) {
  if (folderSize == 60 && i < 4) return std::vector<std::string>{"Mixed", "mixed", "MIXED", "Ärger-ü"}[i];
  return "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'n');
}

std::string ContentOf(const std::string& name, int i) {
  const size_t size = i % 50 == 0 ? 3000 + static_cast<size_t>(i) : static_cast<size_t>(i % 40);
  std::string out;
  while (out.size() < size) out += name + ";";
  out.resize(size);
  return out;
}

const std::string& SourceTree() {
  static const std::string* root = [] {
    static testsupport::TempDir dir;
    std::string* path = new std::string(dir / "tree");
    for (int folderSize : kFolderSizes) {
      const std::string folder = *path + "/f" + std::to_string(folderSize);
      testsupport::MakeDirs(folder);
      for (int i = 0; i < folderSize; ++i) {
        const std::string name = NameOf(folderSize, i);
        testsupport::WriteFile(folder + "/" + name, ContentOf(name, i));
      }
    }
    return path;
  }();
  return *root;
}

// Every entry `ntfsls -R -l -F` lists, by path ("/f60/entry-1").
std::map<std::string, Entry> ReferenceListing(const std::string& image) {
  std::istringstream lines(Shell("ntfsls -R -l -F " + image));
  const std::regex header("^(/.*?)/?:$");
  const std::regex row(R"(^\s*(\d+) \w{3} [ \d]\d \d\d:\d\d \d{4} (.*)$)");
  std::map<std::string, Entry> out;
  std::string folder;
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, header)) {
      folder = m[1] == "/" ? "" : m[1].str();
    } else if (std::regex_match(line, m, row)) {
      std::string name = m[2];
      Entry e;
      e.folder = !name.empty() && name.back() == '/';
      if (e.folder) name.pop_back();
      if (name == "." || name == "..") continue;
      e.size = e.folder ? 0 : std::stoull(m[1]);
      out[folder + "/" + name] = e;
    }
  }
  return out;
}

void ListThroughTheSeam(volumes::FileSystem* fs, const std::string& folder, std::map<std::string, Entry>* out,
                        std::map<std::string, std::string>* contents) {
  std::vector<volumes::DirectoryEntry> entries;
  std::string error;
  ASSERT_TRUE(fs->ListDirectory(folder, &entries, &error)) << error;
  for (const volumes::DirectoryEntry& d : entries) {
    const std::string path = folder + "/" + d.name;
    Entry e;
    e.folder = d.attributes.type == volumes::FileType::kDirectory;
    e.size = e.folder ? 0 : d.attributes.size;
    (*out)[path] = e;
    if (e.folder) {
      ListThroughTheSeam(fs, path, out, contents);
    } else {
      std::unique_ptr<volumes::FileReader> reader = fs->OpenFile(path, &error);
      ASSERT_TRUE(reader) << error;
      (*contents)[path] = volumetest::ReadString(reader.get(), 0, static_cast<size_t>(d.attributes.size) + 1);
    }
  }
}

class NtfsClusterSize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsClusterSize, EveryEntryMatchesTheReferenceTools) {
  if (!volumetest::HaveTool("mkntfs") || !volumetest::HaveTool("ntfsls")) GTEST_SKIP() << "ntfs-3g tools";
  testsupport::TestMachine machine;  // the file system's log lines go to its logs
  testsupport::TempDir dir;
  const std::string image = dir / "ntfs.img";
  volumetest::MakeNtfsImage(image, SourceTree(), 64, "", GetParam());
  ASSERT_NE(std::string::npos, Shell("ntfsinfo -m " + image).find("Cluster Size: " + std::to_string(GetParam())));

  std::string error;
  std::unique_ptr<volumes::FileByteSource> source = volumes::FileByteSource::Open(image, &error);
  ASSERT_TRUE(source) << error;
  std::unique_ptr<volumes::NtfsFileSystem> fs = volumes::NtfsFileSystem::Open(source.get(), &error);
  ASSERT_TRUE(fs) << error;
  std::map<std::string, Entry> seen;
  std::map<std::string, std::string> contents;
  ListThroughTheSeam(fs.get(), "", &seen, &contents);

  const std::map<std::string, Entry> reference = ReferenceListing(image);
  ASSERT_EQ(3u + 60u + 400u + 3000u, reference.size());
  for (const auto& [path, want] : reference) {
    auto it = seen.find(path);
    ASSERT_TRUE(it != seen.end()) << path << " is missing: the seam listed " << seen.size() << " of "
                                  << reference.size() << " entries";
    EXPECT_TRUE(want == it->second) << path << ": size " << it->second.size << ", ntfsls " << want.size;
  }
  for (const auto& [path, e] : seen) EXPECT_TRUE(reference.count(path)) << path;

  for (const auto& [path, content] : contents) {
    ASSERT_EQ(testsupport::ReadFile(SourceTree() + path), content) << path;
  }
  // The reference reader agrees on a sample: both ends of each folder, a
  // non-resident file and the names that differ only in case.
  const std::pair<int, int> sample[] = {{60, 0},    {60, 1},   {60, 2},      {60, 3},
                                        {400, 399}, {3000, 4}, {3000, 2950}, {3000, 2999}};
  for (const auto& [folderSize, i] : sample) {
    const std::string path = "/f" + std::to_string(folderSize) + "/" + NameOf(folderSize, i);
    EXPECT_EQ(Shell("ntfscat " + image + " '" + path + "'"), contents[path]) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsClusterSize, ::testing::Values(512u, 4096u, 8192u, 16384u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Of" + std::to_string(info.param) + "Bytes";
                         });

}  // namespace
