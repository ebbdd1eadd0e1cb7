// NTFS images made with mkntfs and filled with make-ntfs-tree (libntfs-3g,
// no mount), walked through the file-system seam and compared with the
// source tree walked through the host implementation: names, types, sizes,
// times and contents; modes and owners are what NTFS maps them to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "TestSupport.h"
#include "VolumeImages.h"
#include "platform/volumes/HostFileSystem.h"
#include "platform/volumes/NtfsFileSystem.h"
#include "platform/volumes/Volumes.h"

namespace {

using volumetest::Seen;
using volumetest::Shell;

class NtfsTree {
 public:
  static const NtfsTree& Get() {
    static NtfsTree* tree = new NtfsTree();
    return *tree;
  }
  std::string root() const { return dir_ / "tree"; }
  // What the NTFS walk must see: the source without the reparse point,
  // with NTFS's modes and owners.
  const std::map<std::string, Seen>& seen() const { return seen_; }

 private:
  NtfsTree() {
    testsupport::MakeDirs(root());
    volumetest::BuildNtfsTree(root(), true);
    std::string error;
    std::unique_ptr<volumes::HostFileSystem> host = volumes::HostFileSystem::Open(root(), &error);
    EXPECT_TRUE(host) << error;
    if (host) seen_ = volumetest::Walk(host.get());
    seen_.erase("/docs/reparse");
    for (auto& [path, s] : seen_) {
      s.mode = s.type == volumes::FileType::kDirectory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
      s.uid = s.gid = 0;
    }
  }
  testsupport::TempDir dir_;
  std::map<std::string, Seen> seen_;
};

class NtfsImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volumetest::HaveTool("mkntfs") || !volumetest::HaveTool("ntfsinfo")) GTEST_SKIP() << "mkntfs (ntfs-3g)";
    volumetest::MakeNtfsImage(image_, NtfsTree::Get().root(), 64, "Winvol");
    Open();
  }
  void Open() {
    fs_.reset();
    source_ = volumes::FileByteSource::Open(image_, &error_);
    ASSERT_TRUE(source_) << error_;
    fs_ = volumes::NtfsFileSystem::Open(source_.get(), &error_);
    ASSERT_TRUE(fs_) << error_;
  }
  testsupport::TestMachine machine_;  // the file system's log lines go to its logs
  testsupport::TempDir dir_;
  std::string image_ = dir_ / "ntfs.img";
  std::string error_;
  std::unique_ptr<volumes::FileByteSource> source_;
  std::unique_ptr<volumes::NtfsFileSystem> fs_;
};

TEST_F(NtfsImage, WalkEqualsTheSourceTree) {
  // The image holds what the tree asks for: a compressed and a sparse file.
  EXPECT_NE(std::string::npos, Shell("ntfsinfo -F /packed/big.txt " + image_).find("COMPRESSED"));
  EXPECT_NE(std::string::npos, Shell("ntfsinfo -F /sparse.bin " + image_).find("SPARSE_FILE"));
  EXPECT_EQ("ntfs on " + image_, fs_->Describe());
  std::map<std::string, Seen> seen = volumetest::Walk(fs_.get());
  const std::map<std::string, Seen>& want = NtfsTree::Get().seen();
  for (const auto& [path, s] : want) {
    auto it = seen.find(path);
    ASSERT_NE(seen.end(), it) << path;
    EXPECT_TRUE(s == it->second) << path << "\n want " << volumetest::Describe(s) << "\n seen "
                                 << volumetest::Describe(it->second);
  }
  // Nothing more: no metadata file ($MFT, ...) and not the reparse point.
  for (const auto& [path, s] : seen) EXPECT_TRUE(want.count(path)) << path;
  EXPECT_EQ(600, static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                                [](const auto& e) { return e.first.rfind("/many/", 0) == 0; })));
  const std::string log = machine_.Log("DM_VOLUMES");
  EXPECT_NE(std::string::npos,
            log.find("ntfs on " + image_ + ": /docs/reparse is a reparse point (tag 0xA000000C); it is passed over"))
      << log;

  // A named stream is left out, with a line; the unnamed one is the file.
  std::unique_ptr<volumes::FileReader> streams = fs_->OpenFile("streams.txt", &error_);
  ASSERT_TRUE(streams) << error_;
  EXPECT_EQ("named streams beside me\n", volumetest::ReadString(streams.get(), 0, 100));
  EXPECT_NE(
      std::string::npos,
      machine_.Log("DM_VOLUMES")
          .find("ntfs on " + image_ + ": streams.txt has 1 named data stream; only its unnamed data stream is read"));
}

TEST_F(NtfsImage, TimesAndAttributesAreMappedFromNtfs) {
  volumes::FileAttributes a;
  ASSERT_TRUE(fs_->Stat("docs/hello.txt", &a, &error_)) << error_;
  struct stat st;
  ASSERT_EQ(0, lstat((NtfsTree::Get().root() + "/docs/hello.txt").c_str(), &st));
  EXPECT_EQ(static_cast<int64_t>(st.st_mtime), a.modified.seconds);
  EXPECT_EQ(123456700u, a.modified.nanoseconds);  // NTFS counts in 100 ns
  EXPECT_EQ(static_cast<uint32_t>(S_IFREG | 0644), a.mode);
  EXPECT_EQ(14u, a.size);
  EXPECT_EQ(1u, a.links);
  volumes::FileAttributes other;
  ASSERT_TRUE(fs_->Stat("docs/tiny", &other, &error_)) << error_;
  EXPECT_NE(a.inode, other.inode);
  ASSERT_TRUE(fs_->Stat("", &a, &error_)) << error_;
  EXPECT_EQ(volumes::FileType::kDirectory, a.type);
  // The reparse point itself is "other": never opened, never followed.
  ASSERT_TRUE(fs_->Stat("docs/reparse", &a, &error_)) << error_;
  EXPECT_EQ(volumes::FileType::kOther, a.type);
}

TEST_F(NtfsImage, NothingIsFollowedAndEveryRefusalSaysWhere) {
  volumetest::ExpectStatRefusals(fs_.get(), {{"docs/missing", "/docs/missing: no such file or folder"},
                                             {"docs/hello.txt/x", "/docs/hello.txt: not a folder"},
                                             {"docs/reparse/x", "/docs/reparse: not a folder"},
                                             // Names are exact, as everywhere on the seam.
                                             {"DOCS/hello.txt", "/DOCS: no such file or folder"},
                                             // The metadata files are not the guest's.
                                             {"$MFT", "/$MFT: no such file or folder"},
                                             {"docs/../docs", "names a parent folder"}});
  volumetest::ExpectKindRefusals(fs_.get(), {"docs", "docs/reparse", ""}, "docs/reparse", "docs/hello.txt");
}

// A data mover reads a file in pieces, again after a restart, and past its
// end; several files stay open at once. A compressed file is read inside a
// compression unit, across units and at its end.
TEST_F(NtfsImage, ReadsAtOffsetsRepeatedAndPastTheEnd) {
  std::unique_ptr<volumes::FileReader> large = fs_->OpenFile("large.bin", &error_);
  std::unique_ptr<volumes::FileReader> sparse = fs_->OpenFile("sparse.bin", &error_);
  std::unique_ptr<volumes::FileReader> packed = fs_->OpenFile("packed/big.txt", &error_);
  ASSERT_TRUE(large && sparse && packed) << error_;
  volumetest::ExpectLargeAndSparseReads(large.get(), sparse.get());
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t at : {uint64_t{7}, uint64_t{65530}, uint64_t{399990}}) {
      std::string want;
      for (uint64_t i = at; i < std::min<uint64_t>(at + 20, 400000); ++i) want += static_cast<char>(65 + (i * 7) % 26);
      EXPECT_EQ(want, volumetest::ReadString(packed.get(), at, 20)) << at;
    }
  }
}

// The first bytes of the file system's sector or its MFT spoiled: no file
// system, with a text saying which volume and what; never a crash.
TEST_F(NtfsImage, DamagedBootSectorOrMftIsRefusedWithAText) {
  fs_.reset();
  const std::string saved = image_ + ".saved";
  Shell("cp --sparse=always " + image_ + " " + saved);
  struct Damage {
    const char* name;
    uint64_t offset;  // 0 for the boot sector, else in clusters of the MFT
    std::string bytes;
    const char* expect;
  };
  const uint64_t mftCluster = [&] {
    const std::string b = volumetest::GetBytes(image_, 48, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
  }();
  const Damage damages[] = {
      {"cluster size", 13, std::string(1, '\x03'), "no NTFS file system"},
      {"sector size", 11, std::string("\x00\x00", 2), "no NTFS file system"},
      {"MFT place", 48, std::string("\xff\xff\xff\xff\xff\xff\x00\x00", 8), "cannot open the file system"},
      {"MFT records", mftCluster * 4096, std::string(4096, '\xee'), "cannot open the file system"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Shell("cp --sparse=always " + saved + " " + image_);
    volumetest::PutBytes(image_, d.offset, d.bytes);
    source_ = volumes::FileByteSource::Open(image_, &error_);
    ASSERT_TRUE(source_) << error_;
    EXPECT_FALSE(volumes::NtfsFileSystem::Open(source_.get(), &error_));
    EXPECT_NE(std::string::npos, error_.find(image_)) << error_;
    EXPECT_NE(std::string::npos, error_.find(d.expect)) << error_;
  }
}

// What only a damaged or hand-made index holds: a folder reachable under two
// names (both listed, as one inode, so a walk can tell) and a folder whose
// index names the folder itself (passed over, or every listing of it would
// hold it again).
TEST(NtfsIndex, FolderReachableTwiceOrNamingItselfListsWithoutALoop) {
  if (!volumetest::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g)";
  testsupport::TestMachine machine;
  testsupport::TempDir dir;
  const std::string tree = dir / "tree";
  Shell("mkdir -p " + tree + "/top/a/deep " + tree + "/loop && printf f > " + tree + "/loop/file && printf h > " +
        tree + "/loop/hidden.sys");
  const std::string image = dir / "dag.img";
  volumetest::MakeNtfsImage(image, "", 8, "");
  Shell(std::string(VS_BUILD_BIN_DIR) + "/make-ntfs-tree " + image + " " + tree +
        " --hidden loop/hidden.sys --link top/a:top/b --self-entry loop:self");
  std::string error;
  std::unique_ptr<volumes::FileByteSource> source = volumes::FileByteSource::Open(image, &error);
  ASSERT_TRUE(source) << error;
  std::unique_ptr<volumes::NtfsFileSystem> fs = volumes::NtfsFileSystem::Open(source.get(), &error);
  ASSERT_TRUE(fs) << error;

  std::vector<volumes::DirectoryEntry> entries;
  ASSERT_TRUE(fs->ListDirectory("top", &entries, &error)) << error;
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("a", entries[0].name);
  EXPECT_EQ("b", entries[1].name);
  EXPECT_EQ(entries[0].attributes.inode, entries[1].attributes.inode);
  volumes::FileAttributes viaA, viaB;
  ASSERT_TRUE(fs->Stat("top/a/deep", &viaA, &error)) << error;
  ASSERT_TRUE(fs->Stat("top/b/deep", &viaB, &error)) << error;
  EXPECT_EQ(viaA.inode, viaB.inode);

  // A hidden system file is a file like any other.
  ASSERT_TRUE(fs->ListDirectory("loop", &entries, &error)) << error;
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("file", entries[0].name);
  EXPECT_EQ("hidden.sys", entries[1].name);
  const std::string log = machine.Log("DM_VOLUMES");
  EXPECT_NE(std::string::npos, log.find("ntfs on " + image + ": loop/self names its own folder")) << log;
}

// The first cluster of `path`'s data, as ntfsinfo reports it.
uint64_t FirstDataCluster(const std::string& image, const std::string& path) {
  const std::string info = Shell("ntfsinfo -v -F " + path + " " + image);
  const size_t runs = info.find("Runlist:");
  EXPECT_NE(std::string::npos, runs) << info;
  if (runs == std::string::npos) return 0;
  std::istringstream row(info.substr(info.find('\n', runs) + 1));
  std::string vcn, lcn;
  row >> vcn >> lcn;
  return std::stoull(lcn, nullptr, 16);
}

uint64_t MirrorClusterOf(const std::string& image) {
  const std::string info = Shell("ntfsinfo -m " + image);
  const std::string key = "LCN of Data Attribute for File_MFTMirr:";
  const size_t at = info.find(key);
  EXPECT_NE(std::string::npos, at) << info;
  return at == std::string::npos ? 0 : std::stoull(info.substr(at + key.size()));
}

// The library's complaints about a damaged volume go to the volume log and
// into the error text; neither standard stream gets a byte (a stream may be
// on stdout, and the terminal gets only what the host decides to say).
TEST_F(NtfsImage, LibraryMessagesGoToTheLogNeverToTheTerminal) {
  fs_.reset();
  // The mirror's first record spoiled: the library says the two differ.
  volumetest::PutBytes(image_, MirrorClusterOf(image_) * 4096, std::string(1024, '\x11'));
  source_ = volumes::FileByteSource::Open(image_, &error_);
  ASSERT_TRUE(source_) << error_;
  testsupport::TempDir out;
  fflush(stdout);
  fflush(stderr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  const int outFd = open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = open((out / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(outFd, 1);
  dup2(errFd, 2);
  const bool opened = volumes::NtfsFileSystem::Open(source_.get(), &error_) != nullptr;
  fflush(stdout);
  fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {savedOut, savedErr, outFd, errFd}) close(fd);
  EXPECT_FALSE(opened);
  EXPECT_EQ("", testsupport::ReadFile(out / "stdout"));
  EXPECT_EQ("", testsupport::ReadFile(out / "stderr"));
  EXPECT_NE(std::string::npos, error_.find("cannot open the file system")) << error_;
  EXPECT_NE(std::string::npos, machine_.Log("DM_VOLUMES").find("ntfs library: ")) << machine_.Log("DM_VOLUMES");
}

// A partition cut short inside a file's data: the file opens, its first
// cluster reads, and the read that reaches past the cut fails naming the
// volume, never zeros passed off as data. zz-last.bin is the last file
// written into each image, so its data lies beyond every folder's. The
// library compares $MFT with its mirror (mkntfs puts it mid-volume) when it
// opens a volume, so a cut before the mirror refuses the whole volume with
// the same account of the missing bytes; in a second image zz-last.bin is
// large enough that the library's allocator puts it beyond the mirror.
TEST_F(NtfsImage, VolumeCutShortFailsTheReadsBeyondItsEnd) {
  fs_.reset();
  const uint64_t mainFirst = FirstDataCluster(image_, "/zz-last.bin");
  ASSERT_GT(mainFirst, 0u);
  ASSERT_LT(mainFirst, MirrorClusterOf(image_));
  volumes::RangeByteSource beforeMirror(source_.get(), 0, (mainFirst + 1) * 4096, "cut-volume");
  EXPECT_FALSE(volumes::NtfsFileSystem::Open(&beforeMirror, &error_));
  for (const char* part : {"ntfs on cut-volume: cannot open the file system", "cut-volume: the file system asks for",
                           "beyond the volume's end"}) {
    EXPECT_NE(std::string::npos, error_.find(part)) << error_;
  }

  const std::string tree = dir_ / "beyond-the-mirror";
  Shell("mkdir -p " + tree + " && head -c 9000000 /dev/urandom > " + tree + "/zz-last.bin");
  const std::string image = dir_ / "beyond-the-mirror.img";
  volumetest::MakeNtfsImage(image, tree, 32, "Cut");
  const uint64_t first = FirstDataCluster(image, "/zz-last.bin");
  ASSERT_GT(first, MirrorClusterOf(image));
  std::unique_ptr<volumes::FileByteSource> source = volumes::FileByteSource::Open(image, &error_);
  ASSERT_TRUE(source) << error_;
  volumes::RangeByteSource cut(source.get(), 0, (first + 1) * 4096, "cut-volume");
  std::unique_ptr<volumes::NtfsFileSystem> fs = volumes::NtfsFileSystem::Open(&cut, &error_);
  ASSERT_TRUE(fs) << error_;
  std::unique_ptr<volumes::FileReader> r = fs->OpenFile("zz-last.bin", &error_);
  ASSERT_TRUE(r) << error_;
  std::string out(300000, '\0');
  size_t got = 0;
  EXPECT_TRUE(r->ReadAt(0, &out[0], 4096, &got, &error_)) << error_;
  EXPECT_EQ(testsupport::ReadFile(tree + "/zz-last.bin").substr(0, 4096), out.substr(0, got));
  EXPECT_FALSE(r->ReadAt(0, &out[0], out.size(), &got, &error_));
  EXPECT_NE(std::string::npos, error_.find("ntfs on cut-volume: zz-last.bin: cannot read at offset")) << error_;
  EXPECT_NE(std::string::npos, error_.find("cut-volume: the file system asks for")) << error_;
  EXPECT_NE(std::string::npos, error_.find("beyond the volume's end")) << error_;
}

}  // namespace
