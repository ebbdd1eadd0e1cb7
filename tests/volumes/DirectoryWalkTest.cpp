// The directory walk over a host folder and over an ext file system inside
// a disk (its "<disk>#p0" mount path): each folder once however often it is
// linked, a stop honoured at the next entry, and a bound on the entries one
// walk may list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "VolumeImages.h"
#include "interfaces/KyEvent.h"
#include "platform/util/DirectoryWalk.h"
#include "platform/volumes/VolumePath.h"

namespace {

using volumetest::Shell;

struct Seen {
  std::vector<std::string> paths;
  KyEvent* stopAt = nullptr;  // set once `stopAfter` entries were seen
  size_t stopAfter = 0;
};

CZuError Record(const char* dir, const char* name, bool, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->paths.push_back(std::string(dir) + "/" + name);
  if (seen->stopAt && seen->paths.size() == seen->stopAfter) seen->stopAt->Set();
  return CZuError::Success();
}

// `folders` folders L0..L<n-1> at the root, each but the last
// holding 2 hard links a and b to the next, made with debugfs in an ext4
// image; the disk's mount path.
std::string HardLinkedFolders(const testsupport::TempDir& dir, int folders) {
  const std::string image = dir / "disk.img";
  std::string commands;
  for (int i = 0; i < folders; ++i) commands += "mkdir /L" + std::to_string(i) + "\n";
  for (int i = 0; i + 1 < folders; ++i) {
    const std::string next = "/L" + std::to_string(i + 1);
    commands += "link " + next + " /L" + std::to_string(i) + "/a\nlink " + next + " /L" + std::to_string(i) + "/b\n";
  }
  testsupport::WriteFile(dir / "commands.txt", commands);
  Shell("truncate -s 8M " + image + " && mkfs.ext4 -q -F " + image + " && debugfs -w -f " + (dir / "commands.txt") +
        " " + image + " >/dev/null 2>&1");
  return volumes::MakeVolumePath(image, 0);
}

// Each Li is reached through 2^i paths; listed once each, the walk is
// linear, and every second way in is passed over, told to the caller.
TEST(DirectoryWalk, HardLinkedFoldersAreListedOnceEach) {
  if (!volumetest::HaveTool("debugfs")) GTEST_SKIP() << "debugfs";
  testsupport::TestMachine machine;
  testsupport::TempDir dir;
  const int kFolders = 41;
  const std::string root = HardLinkedFolders(dir, kFolders);
  Seen seen;
  platform::WalkControl control;
  std::vector<std::string> passed;
  control.passedOver = [&](const std::string& d, const std::string& name, const std::string& why) {
    passed.push_back(d + "/" + name + ": " + why);
  };
  CZuError e = platform::WalkDirectoryBelow(root, "L0", &seen, -1, &Record, &control);
  ASSERT_TRUE(e.IsSuccess()) << e.Text();
  std::string expected = root + "/L0";
  std::vector<std::string> listed;
  for (int i = 1; i < kFolders; ++i) {
    expected += "/a";
    listed.push_back(expected);
  }
  EXPECT_EQ(listed, seen.paths);
  ASSERT_EQ(static_cast<size_t>(kFolders - 1), passed.size());
  EXPECT_EQ(root +
                "/L0/b: a folder already listed through another path (a hard link to a folder, or a damaged "
                "folder tree); it is listed once",
            passed.back());
  EXPECT_EQ(listed.size(), control.listed);
  EXPECT_EQ(passed.size(), control.leftOut);
}

struct Root {
  const char* name;
  bool image;  // an ext image in a disk; else a host folder
};

class WalkBounds : public ::testing::TestWithParam<Root> {
 protected:
  // 30 files in folder "many" of either root; the root's mount path.
  std::string Make() {
    if (!GetParam().image) {
      for (int i = 0; i < 30; ++i) testsupport::WriteFile(dir_ / ("tree/many/f" + std::to_string(100 + i)), "x");
      return dir_ / "tree";
    }
    Shell("mkdir -p " + (dir_ / "src/many") + " && for i in $(seq 100 129); do echo x > " + (dir_ / "src/many") +
          "/f$i; done");
    volumetest::MakeExtImage(dir_ / "disk.img", "mkfs.ext4", "", dir_ / "src", 8);
    return volumes::MakeVolumePath(dir_ / "disk.img", 0);
  }
  testsupport::TestMachine machine_;
  testsupport::TempDir dir_;
};

// A stop set during the walk ends it before the next entry.
TEST_P(WalkBounds, AStopEndsTheWalkAtTheNextEntry) {
  if (GetParam().image && !volumetest::HaveTool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4";
  const std::string root = Make();
  KyEvent stop;
  Seen seen;
  seen.stopAt = &stop;
  seen.stopAfter = 3;
  platform::WalkControl control;
  control.stop = &stop;
  CZuError e = platform::WalkDirectoryBelow(root, "many", &seen, -1, &Record, &control);
  EXPECT_EQ(ECANCELED, e.Code()) << e.Text();
  EXPECT_EQ(3u, seen.paths.size());
}

// Past the bound the walk fails naming the setting; a bound the entries fit
// in lists them all.
TEST_P(WalkBounds, MoreEntriesThanTheBoundFailTheWalk) {
  if (GetParam().image && !volumetest::HaveTool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4";
  const std::string root = Make();
  for (uint64_t bound : {29u, 30u}) {
    Seen seen;
    platform::WalkControl control;
    control.maxEntries = bound;
    CZuError e = platform::WalkDirectoryBelow(root, "many", &seen, -1, &Record, &control);
    EXPECT_EQ(bound, seen.paths.size());
    if (bound < 30) {
      EXPECT_EQ(E2BIG, e.Code()) << e.Text();
      EXPECT_NE(std::string::npos, e.Text().find("setting nMaxListedEntries of section FileBackup")) << e.Text();
    } else {
      EXPECT_TRUE(e.IsSuccess()) << e.Text();
    }
  }
  machine_.Reload(R"(<section name="FileBackup"><value name="nMaxListedEntries">7</value></section>)");
  Seen seen;
  platform::WalkControl control;
  EXPECT_EQ(E2BIG, platform::WalkDirectoryBelow(root, "many", &seen, -1, &Record, &control).Code());
  EXPECT_EQ(7u, seen.paths.size());
}

INSTANTIATE_TEST_SUITE_P(Roots, WalkBounds, ::testing::Values(Root{"HostFolder", false}, Root{"ExtImage", true}),
                         [](const ::testing::TestParamInfo<Root>& info) { return std::string(info.param.name); });

}  // namespace
