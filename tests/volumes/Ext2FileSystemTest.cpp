// ext2, ext3 and ext4 images made with `mke2fs -d` from one source tree,
// walked through the file-system seam and compared with the same tree walked
// through the host implementation: names, types, modes, owners, sizes,
// times, link targets and contents.
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "VolumeImages.h"
#include "platform/volumes/Ext2FileSystem.h"
#include "platform/volumes/HostFileSystem.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace {

using volumetest::Seen;
using volumetest::Shell;

// Makes ext images from one source tree and checks that reading them through Ext2FileSystem gives
// what the host shows for that tree. SourceTree builds the tree once and keeps the host's walk as
// the reference; ExtRoundTrip compares it with an image for each mkfs variant. ExtImage gives each
// test its own ext4 image, which several tests close, change with debugfs or raw byte writes, and
// open again. A file system reads through a byte source it is handed as a plain pointer, so the
// source has to outlive it. The last test reaches the same data through a partition inside a VMDK.
class SourceTree {
 public:
  static const SourceTree& Get() {
    // Built on the first call and kept until the process ends. The object is never deleted, so the
    // destructor of its TempDir does not remove the tree while tests still use it.
    static SourceTree* tree = new SourceTree();
    return *tree;
  }
  std::string root() const { return dir_ / "tree"; }
  const std::map<std::string, Seen>& seen() const { return seen_; }

 private:
  // ASSERT cannot be used in a constructor, hence EXPECT plus the check of host. If the tree
  // cannot be opened, seen_ stays empty.
  SourceTree() {
    testsupport::MakeDirs(root());
    volumetest::BuildSourceTree(root());
    std::string error;
    std::unique_ptr<volumes::HostFileSystem> host = volumes::HostFileSystem::Open(root(), &error);
    EXPECT_TRUE(host) << error;
    if (host) seen_ = volumetest::Walk(host.get());
  }
  testsupport::TempDir dir_;
  std::map<std::string, Seen> seen_;
};

struct Variant {
  const char* name;
  const char* mkfs;
  const char* options;
  const char* proof;  // debugfs request and the text proving the feature is used
  const char* proofText;
};

// The rows force different on-disk layouts: an extent tree with index levels, file data kept
// inside the inode, and double-indirect block maps. The proof text shows that the image really
// came out that way.
const Variant kVariants[] = {
    {"Ext4", "mkfs.ext4", "", "ex /large.bin", "Level Entries"},
    {"Ext4InlineData", "mkfs.ext4", "-O inline_data", "stat /docs/tiny", "Size of inline data"},
    {"Ext4BigBlocks", "mkfs.ext4", "-b 4096 -O ^flex_bg", "ex /large.bin", "Level Entries"},
    {"Ext3", "mkfs.ext3", "", "stat /large.bin", "(DIND)"},
    {"Ext2SmallInodes", "mkfs.ext2", "-I 128", "stat /large.bin", "(DIND)"},
};

// gtest finds this overload by argument type and prints the variant's name instead of the struct's
// raw bytes.
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

class ExtRoundTrip : public ::testing::TestWithParam<Variant> {};

TEST_P(ExtRoundTrip, WalkEqualsTheSourceTree) {
  const Variant& v = GetParam();
  const SourceTree& tree = SourceTree::Get();
  testsupport::TestMachine machine;
  testsupport::TempDir dir;
  const std::string image = dir / "fs.img";
  volumetest::MakeExtImage(image, v.mkfs, v.options, tree.root(), 64);
  // e2fsck -D indexes every folder large enough: "many/" becomes an htree.
  Shell("e2fsck -fyD " + image + "; test $? -le 1");
  EXPECT_NE(std::string::npos, Shell("debugfs -R 'htree /many' " + image).find("Root node dump")) << "no htree";
  // Without this check, an mkfs that did not use the feature would let the comparison pass without
  // covering it.
  EXPECT_NE(std::string::npos, Shell(std::string("debugfs -R '") + v.proof + "' " + image).find(v.proofText));

  std::string error;
  std::unique_ptr<volumes::FileByteSource> source = volumes::FileByteSource::Open(image, &error);
  ASSERT_TRUE(source) << error;
  std::unique_ptr<volumes::Ext2FileSystem> fs = volumes::Ext2FileSystem::Open(source.get(), &error);
  ASSERT_TRUE(fs) << error;
  EXPECT_FALSE(fs->needsRecovery());
  std::map<std::string, Seen> seen = volumetest::Walk(fs.get());
  // mkfs creates lost+found, which the source tree lacks, so it is dropped before the sizes are
  // compared. erase returns the next iterator, so the loop has no step of its own.
  for (auto it = seen.begin(); it != seen.end();) {
    it = it->first.rfind("/lost+found", 0) == 0 ? seen.erase(it) : std::next(it);
  }

  const std::map<std::string, Seen>& want = tree.seen();
  // Equal sizes, together with finding each wanted path below, also rule out extra entries in the
  // image.
  ASSERT_EQ(want.size(), seen.size());
  for (const auto& [path, s] : want) {
    auto it = seen.find(path);
    ASSERT_NE(seen.end(), it) << path;
    EXPECT_TRUE(s == it->second) << path << "\n want " << volumetest::Describe(s) << "\n seen "
                                 << volumetest::Describe(it->second);
  }
  // Two names of one file must report one inode number.
  EXPECT_EQ(seen["/docs/hello.txt"].inode, seen["/hard-link"].inode);
  EXPECT_EQ(volumetest::kManyFiles, static_cast<int>(std::count_if(seen.begin(), seen.end(), [](const auto& e) {
              return e.first.rfind("/many/", 0) == 0;
            })));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtRoundTrip, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

class ExtImage : public ::testing::Test {
 protected:
  void SetUp() override {
    volumetest::MakeExtImage(image_, "mkfs.ext4", "", SourceTree::Get().root(), 64);
    Open();
  }
  // fs_ goes first because it reads through source_, which the next line replaces.
  void Open() {
    fs_.reset();
    source_ = volumes::FileByteSource::Open(image_, &error_);
    ASSERT_TRUE(source_) << error_;
    fs_ = volumes::Ext2FileSystem::Open(source_.get(), &error_);
    ASSERT_TRUE(fs_) << error_;
  }
  testsupport::TestMachine machine_;  // the file systems' log lines go to its logs
  testsupport::TempDir dir_;
  std::string image_ = dir_ / "fs.img";
  std::string error_;
  // Declared before fs_ so that it is destroyed after it.
  std::unique_ptr<volumes::FileByteSource> source_;
  std::unique_ptr<volumes::Ext2FileSystem> fs_;
};

// A refusal names the path up to the part that failed: "docs/hello.txt/x" is reported at
// /docs/hello.txt. A link in mid-path counts as "not a folder", and ".." is refused even where it
// would lead back to an existing folder.
TEST_F(ExtImage, NothingIsFollowedAndEveryRefusalSaysWhere) {
  EXPECT_EQ("ext4 on " + image_, fs_->Describe());
  volumetest::ExpectStatRefusals(fs_.get(), {{"docs/missing", "/docs/missing: no such file or folder"},
                                             {"fast-link/x", "/fast-link: not a folder"},
                                             {"docs/hello.txt/x", "/docs/hello.txt: not a folder"},
                                             {"docs/../docs", "names a parent folder"}});
  volumes::FileAttributes a;
  ASSERT_TRUE(fs_->Stat("/docs/escape", &a, &error_)) << error_;
  EXPECT_EQ(volumes::FileType::kSymlink, a.type);
  volumetest::ExpectKindRefusals(fs_.get(), {"docs", "fast-link", "fifo", ""}, "docs/hello.txt", "docs/hello.txt");
}

// A data mover reads a file in pieces, again after a restart, and past its
// end; several files stay open at once.
TEST_F(ExtImage, ReadsAtOffsetsRepeatedAndPastTheEnd) {
  std::unique_ptr<volumes::FileReader> large = fs_->OpenFile("large.bin", &error_);
  std::unique_ptr<volumes::FileReader> sparse = fs_->OpenFile("sparse.bin", &error_);
  ASSERT_TRUE(large && sparse) << error_;
  volumetest::ExpectLargeAndSparseReads(large.get(), sparse.get());
  std::string target;
  // This target is 212 characters long, too long for the 60 bytes ext keeps inside the inode, so
  // it sits in a data block. The 14 characters of fast-link's target fit in the inode, so the two
  // calls cover both forms.
  ASSERT_TRUE(fs_->ReadLink("slow-link", &target, &error_)) << error_;
  EXPECT_EQ(std::string(200, 'x') + "/deep/target", target);
  ASSERT_TRUE(fs_->ReadLink("fast-link", &target, &error_)) << error_;
  EXPECT_EQ("docs/hello.txt", target);
}

// A damaged folder block whose name holds a "/" would name another path:
// that entry is passed over with a log line, the others are listed.
TEST_F(ExtImage, ANameWithASlashIsPassedOver) {
  fs_.reset();
  // Metadata checksums are switched off so that the changed folder block is not at odds with a
  // stored checksum, and the bad name itself is what gets noticed.
  volumetest::MakeExtImage(image_, "mkfs.ext4", "-O ^metadata_csum", SourceTree::Get().root(), 64);
  const std::string block = Shell("debugfs -R 'blocks /docs' " + image_ + " 2>/dev/null");
  // The superblock starts at byte 1024, and its byte 24 holds the shift for the block size: 0
  // gives 1024, 2 gives 4096.
  const uint32_t blockSize = 1024u << static_cast<uint8_t>(volumetest::GetBytes(image_, 1024 + 24, 1)[0]);
  // stoull stops at the first character that is not a digit, so this takes the first block in
  // debugfs's list.
  const uint64_t at = std::stoull(block) * blockSize;
  const std::string bytes = volumetest::GetBytes(image_, at, blockSize);
  const size_t name = bytes.find("tiny");
  ASSERT_NE(std::string::npos, name);
  // Turns "tiny" into "t/ny". The length stays the same, so the entries after it are still found.
  volumetest::PutBytes(image_, at + name + 1, "/");
  Open();
  std::vector<volumes::DirectoryEntry> entries;
  ASSERT_TRUE(fs_->ListDirectory("docs", &entries, &error_)) << error_;
  std::string names;
  for (const volumes::DirectoryEntry& e : entries) names += e.name + " ";
  EXPECT_EQ("deep empty escape hello.txt ", names);
  EXPECT_NE(std::string::npos, machine_.Log("DM_VOLUMES").find(": docs: inode ")) << machine_.Log("DM_VOLUMES");
  EXPECT_NE(std::string::npos, machine_.Log("DM_VOLUMES").find("has a name no path can hold; it is passed over"));
}

// The data ranges NextData gives cover every byte that is not a hole and
// add up to about the blocks the file holds, not its size: with extents
// and with a block map.
TEST_F(ExtImage, HolesAreToldApartFromDataByTheMap) {
  const struct Marker {
    uint64_t offset;
    const char* text;
  } sparse[] = {{1048576, "middle"}, {3145728, "tail"}}, large[] = {{0, "start"}, {uint64_t{4} << 30, "four-gib"}};
  for (const char* mkfs : {"", "mkfs.ext2"}) {
    SCOPED_TRACE(*mkfs ? mkfs : "mkfs.ext4");
    if (*mkfs) {
      volumetest::MakeExtImage(image_, mkfs, "", SourceTree::Get().root(), 64);
      Open();
    }
    const struct {
      const char* path;
      const Marker* markers;
      uint64_t mostData;
    } files[] = {{"sparse.bin", sparse, 64 * 1024}, {"large.bin", large, 1024 * 1024}};
    for (const auto& f : files) {
      std::unique_ptr<volumes::FileReader> reader = fs_->OpenFile(f.path, &error_);
      ASSERT_TRUE(reader) << error_;
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      uint64_t data = 0;
      for (uint64_t at = 0, start = 0, end = 0; at < reader->Size(); at = end) {
        reader->NextData(at, &start, &end);
        ASSERT_GE(start, at);
        if (start >= reader->Size()) break;
        ASSERT_GT(end, start);
        ASSERT_LE(end, reader->Size());
        ranges.emplace_back(start, end);
        data += end - start;
        // What lies before the range is zeros.
        if (start > at) {
          EXPECT_EQ(std::string(16, '\0'), volumetest::ReadString(reader.get(), start - 16, 16));
        }
      }
      EXPECT_LE(data, f.mostData) << f.path;
      for (const Marker* m = f.markers; m < f.markers + 2; ++m) {
        bool inside = false;
        for (const auto& r : ranges) inside = inside || (r.first <= m->offset && m->offset + 4 <= r.second);
        EXPECT_TRUE(inside) << f.path << " " << m->text;
        EXPECT_EQ(m->text, volumetest::ReadString(reader.get(), m->offset, std::strlen(m->text)));
      }
    }
  }
}

// A size no ext file of the block size can have is refused at the open,
// saying so, rather than read as petabytes of holes.
TEST_F(ExtImage, AnImpossibleSizeIsRefused) {
  fs_.reset();
  Shell("debugfs -w -R 'sif /docs/hello.txt size 0x4000000000000' " + image_);
  Open();
  EXPECT_FALSE(fs_->OpenFile("docs/hello.txt", &error_));
  EXPECT_NE(std::string::npos, error_.find("docs/hello.txt: its inode claims 1125899906842624 bytes, more than a file"))
      << error_;
}

// Nanoseconds and the epoch bits of the extra inode fields, set with debugfs.
TEST_F(ExtImage, TimesCarryNanosecondsAndYearsPast2038) {
  fs_.reset();
  // The low two bits of the extra field extend the seconds and the upper 30 hold nanoseconds:
  // (123456789 << 2) | 1 = 493827157.
  Shell("debugfs -w -R 'sif /docs/hello.txt mtime_extra " + std::to_string((123456789u << 2) | 1) + "' " + image_);
  Open();
  volumes::FileAttributes a;
  ASSERT_TRUE(fs_->Stat("docs/hello.txt", &a, &error_)) << error_;
  struct stat st;
  ASSERT_EQ(0, lstat((SourceTree::Get().root() + "/docs/hello.txt").c_str(), &st));
  // One epoch step adds 2^32 = 4294967296 seconds to the time the source file has on the host.
  EXPECT_EQ(static_cast<int64_t>(st.st_mtime) + (1ll << 32), a.modified.seconds);
  EXPECT_EQ(123456789u, a.modified.nanoseconds);
}

TEST_F(ExtImage, JournalNeedingRecoveryIsReadAsOnDiskWithALogLine) {
  fs_.reset();
  // Only the flag is set; the files are untouched, so hello.txt must read as before.
  Shell("debugfs -w -R 'feature needs_recovery' " + image_);
  Open();
  EXPECT_TRUE(fs_->needsRecovery());
  std::unique_ptr<volumes::FileReader> hello = fs_->OpenFile("docs/hello.txt", &error_);
  ASSERT_TRUE(hello) << error_;
  EXPECT_EQ("hello, volume\n", volumetest::ReadString(hello.get(), 0, 100));
  const std::string log = machine_.Log("DM_VOLUMES");
  EXPECT_NE(std::string::npos, log.find("ext4 on " + image_ +
                                        ": the journal holds transactions that were not "
                                        "replayed; the file system is read as it is on disk"))
      << log;
}

// A partition cut short inside a file's data: the file opens, its first
// block reads, and the read that reaches past the cut fails naming the
// volume's end, never zeros passed off as data.
TEST_F(ExtImage, VolumeCutShortFailsTheReadsBeyondItsEnd) {
  const uint32_t blockSize = 1024u << static_cast<uint8_t>(volumetest::GetBytes(image_, 1024 + 24, 1)[0]);
  // bmap gives the volume block that holds the file's block 0; the number is on the last line of
  // the output.
  const uint64_t first =
      std::stoull(Shell("debugfs -R 'bmap /docs/deep/er/random.bin 0' " + image_ + " 2>/dev/null | tail -n 1"));
  // Block 0 would mean a hole, with no data to cut behind.
  ASSERT_GT(first, 0u);
  fs_.reset();
  // Keeps the volume up to and including block first: with first = 5000 and 4096-byte blocks, 5001
  // x 4096 = 20484096 bytes. The range reads through source_, so only fs_ was reset above.
  volumes::RangeByteSource cut(source_.get(), 0, (first + 1) * blockSize, "cut-volume");
  std::unique_ptr<volumes::Ext2FileSystem> fs = volumes::Ext2FileSystem::Open(&cut, &error_);
  ASSERT_TRUE(fs) << error_;
  std::unique_ptr<volumes::FileReader> r = fs->OpenFile("docs/deep/er/random.bin", &error_);
  ASSERT_TRUE(r) << error_;
  std::string out(300000, '\0');
  size_t got = 0;
  // This read ends exactly at the cut and must succeed; the one after it starts at the same place
  // but runs on past the cut.
  EXPECT_TRUE(r->ReadAt(0, &out[0], blockSize, &got, &error_)) << error_;
  EXPECT_FALSE(r->ReadAt(0, &out[0], out.size(), &got, &error_));
  EXPECT_NE(std::string::npos, error_.find("cut-volume: the file system asks for")) << error_;
  EXPECT_NE(std::string::npos, error_.find("beyond the volume's end")) << error_;
}

TEST_F(ExtImage, DamagedSuperblockIsRefusedWithAText) {
  fs_.reset();
  // Group descriptors pointing nowhere, in the block after the superblock's.
  const uint32_t blockSize = 1024u << static_cast<uint8_t>(volumetest::GetBytes(image_, 1024 + 24, 1)[0]);
  // With 1024-byte blocks the superblock fills block 1 and the descriptors start in block 2, at
  // byte 2048. With larger blocks the superblock lies inside block 0, so they start at blockSize.
  volumetest::PutBytes(image_, blockSize == 1024 ? 2048 : blockSize, std::string(64, '\xff'));
  // Open() is not used here because it asserts that the file system opens.
  source_ = volumes::FileByteSource::Open(image_, &error_);
  ASSERT_TRUE(source_);
  EXPECT_FALSE(volumes::Ext2FileSystem::Open(source_.get(), &error_));
  EXPECT_NE(std::string::npos, error_.find("ext4 on " + image_ + ": the group descriptors are damaged")) << error_;
}

// The volume's mount path names a partition of a sparse VMDK; the seam opens
// it through the platform's block reader and reads it in place.
TEST(ExtInVmdk, PartitionOfASparseVmdkByItsMountPath) {
  if (!volumetest::HaveTool("qemu-img") || !volumetest::HaveTool("sgdisk")) GTEST_SKIP() << "qemu-img and sgdisk";
  testsupport::TestMachine machine;
  testsupport::TempDir dir;
  const SourceTree& tree = SourceTree::Get();
  const std::string raw = dir / "disk.raw";
  Shell("truncate -s 80M " + raw + " && sgdisk -o -n 1:2048:+70M " + raw);
  volumetest::MakeExtImage(dir / "p1.img", "mkfs.ext4", "-L vmdkroot", tree.root(), 70);
  // The partition starts at sector 2048, so the image goes to byte 2048 x 512 = 1048576. Its size
  // of 70 matches the +70M given to sgdisk.
  volumetest::PlaceImage(raw, dir / "p1.img", 2048 * 512);
  // The first form keeps the whole disk in one file, the second splits it into extent files behind
  // a descriptor.
  for (const char* subformat : {"monolithicSparse", "twoGbMaxExtentSparse"}) {
    SCOPED_TRACE(subformat);
    const std::string vmdk = dir / (std::string(subformat) + ".vmdk");
    Shell("qemu-img convert -f raw -O vmdk -o subformat=" + std::string(subformat) + " " + raw + " " + vmdk);
    std::string error;
    std::unique_ptr<volumes::FileSystem> fs = volumes::OpenVolume(volumes::MakeVolumePath(vmdk, 1), &error);
    ASSERT_TRUE(fs) << error;
    EXPECT_EQ("ext4 on " + vmdk + "#p1", fs->Describe());
    std::map<std::string, Seen> seen = volumetest::Walk(fs.get());
    for (const auto& [path, s] : tree.seen()) {
      // count comes first because seen[path] would insert an empty entry for a path that is
      // absent. Only the source's paths are looked up, so lost+found needs no removal here.
      EXPECT_TRUE(seen.count(path) && s == seen[path]) << path;
    }
    EXPECT_FALSE(volumes::OpenVolume(volumes::MakeVolumePath(vmdk, 2), &error));
    EXPECT_NE(std::string::npos, error.find("the disk has no partition 2")) << error;
  }
}

}  // namespace
