// XFS is recognised, not read: a volume holding it is named with its kind,
// label and size, and every way in says "XFS is not readable here" rather
// than leaving the volume silently absent.
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "VolumeImages.h"
#include "platform/volumes/Volumes.h"

using namespace volumes;
using namespace volumetest;

namespace {

TEST(XfsProbe, AnXfsVolumeIsNamedAndRefusedWithItsReason) {
  if (!HaveTool("mkfs.xfs") || !HaveTool("sgdisk")) GTEST_SKIP() << "mkfs.xfs or sgdisk is not installed";
  testsupport::TempDir dir;
  // mkfs.xfs needs at least 300 MB; the images stay sparse.
  Shell("truncate -s 300M " + dir / "fs.xfs" + " && mkfs.xfs -q -L guestxfs " + dir / "fs.xfs");
  Shell("truncate -s 310M " + dir / "disk.img" + " && sgdisk -o -n 1:2048:+300M " + dir / "disk.img" + " >/dev/null");
  PlaceImage(dir / "disk.img", dir / "fs.xfs", 2048 * 512);
  struct Case {
    std::string image;
    int index;
  };
  for (const Case& c : {Case{dir / "fs.xfs", 0}, Case{dir / "disk.img", 1}}) {
    SCOPED_TRACE(c.image);
    std::string error;
    std::unique_ptr<FileByteSource> disk = FileByteSource::Open(c.image, &error);
    ASSERT_TRUE(disk) << error;
    DiskVolumes found;
    ASSERT_TRUE(FindVolumes(disk.get(), &found, &error)) << error;
    ASSERT_EQ(found.volumes.size(), 1u);
    const Volume& v = found.volumes[0];
    EXPECT_EQ(v.partition.index, c.index);
    EXPECT_STREQ(FsKindName(v.fileSystem.kind), "xfs");
    EXPECT_EQ(v.fileSystem.label, "guestxfs");
    EXPECT_EQ(v.fileSystem.size, 300u << 20);
    std::string why;
    EXPECT_FALSE(CanReadFiles(disk.get(), v, &why));
    EXPECT_EQ(why, "XFS is not readable here");
    RangeByteSource range(disk.get(), v.partition.start, v.partition.length, "xfs volume");
    EXPECT_FALSE(OpenFileSystem(&range, v.fileSystem.kind, &error));
    EXPECT_EQ(error, "xfs volume: XFS is not readable here");
  }
}

}  // namespace
