// The host implementation of the seam over a folder holding links out of
// it, a FIFO and a device-like entry, and the mount-path form of partition
// volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "platform/volumes/HostFileSystem.h"
#include "platform/volumes/VolumePath.h"

namespace {

// Checks that HostFileSystem shows a folder as it is without following anything out of it, and
// that volume paths of the form disk#pN are told apart from ordinary ones. The fixture puts a
// secret file beside the root and links to it from inside, so a read that escapes would have
// something to find. Each fixture test opens nothing but the root and works with paths relative to
// it. The volume path test stands alone, with a temporary folder of its own.
class HostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(dir_ / "outside/secret", "secret");
    testsupport::WriteFile(dir_ / "root/b", "bee");
    testsupport::WriteFile(dir_ / "root/a/file", "a file");
    // "B" and "b" are two files here, so the host folder must tell case apart.
    testsupport::WriteFile(dir_ / "root/B", "upper");
    // One link is absolute and leads to a file, the next is relative and leads to a folder, so
    // both kinds of escape are covered.
    ASSERT_EQ(0, symlink((dir_ / "outside/secret").c_str(), (dir_ / "root/leaf-out").c_str()));
    ASSERT_EQ(0, symlink("../outside", (dir_ / "root/folder-out").c_str()));
    ASSERT_EQ(0, mkfifo((dir_ / "root/fifo").c_str(), 0644));
    std::string error;
    fs_ = volumes::HostFileSystem::Open(dir_ / "root", &error);
    ASSERT_TRUE(fs_) << error;
  }
  testsupport::TempDir dir_;
  std::unique_ptr<volumes::HostFileSystem> fs_;
  std::string error_;
};

TEST_F(HostTree, ListsSortedByNameAndSeesLinksAsLinks) {
  std::vector<volumes::DirectoryEntry> entries;
  ASSERT_TRUE(fs_->ListDirectory("", &entries, &error_)) << error_;
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // The order is by byte value, which puts "B" before "a". The checks below rely on it: entry 5 is
  // leaf-out and entry 3 is the FIFO.
  EXPECT_EQ((std::vector<std::string>{"B", "a", "b", "fifo", "folder-out", "leaf-out"}), names);
  EXPECT_EQ(volumes::FileType::kSymlink, entries[5].attributes.type);
  EXPECT_EQ(volumes::FileType::kOther, entries[3].attributes.type);
  std::string target;
  ASSERT_TRUE(fs_->ReadLink("folder-out", &target, &error_)) << error_;
  EXPECT_EQ("../outside", target);
}

// A link is refused for what it is, not for where it leads: as the file to open it is "not a
// regular file", as a folder on the way or to be listed it is "not a folder".
TEST_F(HostTree, NeverLeavesTheRoot) {
  volumes::FileAttributes a;
  std::vector<volumes::DirectoryEntry> entries;
  EXPECT_FALSE(fs_->OpenFile("leaf-out", &error_));
  EXPECT_NE(std::string::npos, error_.find("leaf-out: not a regular file")) << error_;
  EXPECT_FALSE(fs_->Stat("folder-out/secret", &a, &error_));
  EXPECT_NE(std::string::npos, error_.find("folder-out: not a folder")) << error_;
  EXPECT_FALSE(fs_->ListDirectory("folder-out", &entries, &error_));
  EXPECT_NE(std::string::npos, error_.find("not a folder")) << error_;
  EXPECT_FALSE(fs_->OpenFile("a/../../outside/secret", &error_));
  EXPECT_NE(std::string::npos, error_.find("names a parent folder")) << error_;
  // A FIFO is refused before it is opened, so nothing waits for a writer.
  EXPECT_FALSE(fs_->OpenFile("fifo", &error_));
  EXPECT_NE(std::string::npos, error_.find("fifo: not a regular file")) << error_;
}

TEST_F(HostTree, ReadsFilesInPieces) {
  // The leading slash, the empty part and "." all drop out, so this opens a/file.
  std::unique_ptr<volumes::FileReader> r = fs_->OpenFile("/a//./file", &error_);
  ASSERT_TRUE(r) << error_;
  char buffer[16];
  size_t got = 0;
  // The file holds "a file", 6 bytes, so reading from offset 2 gives 4 bytes. A short read is a
  // success, and so is one past the end, with got set to 0.
  ASSERT_TRUE(r->ReadAt(2, buffer, sizeof buffer, &got, &error_)) << error_;
  EXPECT_EQ("file", std::string(buffer, got));
  ASSERT_TRUE(r->ReadAt(100, buffer, sizeof buffer, &got, &error_)) << error_;
  EXPECT_EQ(0u, got);
}

TEST(VolumePath, RecognisedOnlyBehindARegularFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "vm/disk.vmdk", "x");
  // A folder whose real name ends in "#p1" shows that the form of the path alone does not make it
  // a volume path.
  testsupport::MakeDirs(dir / "vm/folder#p1");
  ASSERT_EQ(0, symlink((dir / "vm/disk.vmdk").c_str(), (dir / "vm/link.vmdk").c_str()));
  EXPECT_EQ(dir / "vm/disk.vmdk#p2", volumes::MakeVolumePath(dir / "vm/disk.vmdk", 2));

  struct Case {
    std::string path;
    bool split;
    int index;
    std::string inner;
  };
  // The number must be followed by nothing or by "/", and inner keeps that slash: "#p12/" gives
  // index 12 and "/", "#p2" gives index 2 and an empty inner. A single 0 is a valid index; a
  // leading zero is not.
  const Case cases[] = {
      {dir / "vm/disk.vmdk#p2", true, 2, ""},     {dir / "vm/disk.vmdk#p0/etc/fstab", true, 0, "/etc/fstab"},
      {dir / "vm/disk.vmdk#p12/", true, 12, "/"}, {dir / "vm/disk.vmdk#p02", false, 0, ""},  // leading zero
      {dir / "vm/disk.vmdk#p2x", false, 0, ""},                                              // not followed by '/'
      {dir / "vm/disk.vmdk#p", false, 0, ""},                                                // no number
      {dir / "vm/folder#p1/x", false, 0, ""},                                                // a folder, not a disk
      {dir / "vm/link.vmdk#p1", false, 0, ""},                                               // a link is not followed
      {dir / "vm/missing.vmdk#p1", false, 0, ""},
  };
  for (const Case& c : cases) {
    volumes::VolumePathParts parts;
    EXPECT_EQ(c.split, volumes::SplitVolumePath(c.path, &parts)) << c.path;
    // The parts are compared only when the split succeeds.
    if (!c.split) continue;
    EXPECT_EQ(dir / "vm/disk.vmdk", parts.diskPath);
    EXPECT_EQ(c.index, parts.index) << c.path;
    EXPECT_EQ(c.inner, parts.inner) << c.path;
  }
}

}  // namespace
