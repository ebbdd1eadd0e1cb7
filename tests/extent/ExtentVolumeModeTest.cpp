// The extent reader in its volume mode (mount types 1 and 3): the items are
// the VM's guest volumes from the service's file-mount information, and the
// block reader reads each one as its partition's byte range of the disk,
// only the allocated ranges. The disk is a sparse VMDK made with public
// tools from a GPT holding an ext4 partition.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "ExtentFixture.h"
#include "volumes/VolumeImages.h"

using namespace extenttest;

namespace {

const std::string kGuid = kVmGuid;
const char kPartitionGuid[] = "7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5";
const std::string kVolumeItem = "\\" + kGuid + "\\" + kPartitionGuid;
constexpr uint64_t kPartitionStart = 2048 * 512;
constexpr uint64_t kPartitionBytes = 4 << 20;

std::vector<int> ExtentNumbers(const DecodedStream& s) {
  const std::string prefix = "item " + kVolumeItem + "\\Extent";
  std::vector<int> numbers;
  for (const std::string& e : s.events) {
    if (e.compare(0, prefix.size(), prefix) == 0) numbers.push_back(std::stoi(e.substr(prefix.size())));
  }
  return numbers;
}

class ExtentVolumeModeTest : public ExtentJob {
 protected:
  void SetUp() override {
    for (const char* tool : {"sgdisk", "qemu-img", "mkfs.ext4"}) {
      if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
    }
    VmSpec vm;
    vm.disks = {"disk0.vmdk"};
    WriteVm(vm);
    const std::string work = machine_->root() + "/work";
    testsupport::MakeDirs(work + "/tree/etc");
    testsupport::WriteFile(work + "/tree/etc/hostname", "web01\n");
    volumetest::Shell("head -c 300000 /dev/urandom > " + work + "/tree/blob.bin");
    raw_ = work + "/disk.raw";
    volumetest::Shell("truncate -s 8M " + raw_ + " && sgdisk -o -n 1:2048:+4M -u 1:" + kPartitionGuid + " " + raw_ +
                      " >/dev/null");
    volumetest::MakeExtImage(work + "/p1.img", "mkfs.ext4", "", work + "/tree", 4);
    volumetest::PlaceImage(raw_, work + "/p1.img", kPartitionStart);
    volumetest::Shell("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " + raw_ + " " + vmDir() +
                      "/disk0.vmdk");
  }

  bool OpenVolumeMode(int mountType = 1) {
    if (!Open()) return false;
    reader_->setMountType(static_cast<MountType>(mountType));
    return true;
  }

  // The partition's bytes as dd reads them from the raw disk.
  std::string PartitionBytes() const { return volumetest::GetBytes(raw_, kPartitionStart, kPartitionBytes); }

  // The volume's extents in `s` laid over zeros.
  std::string Restored(const DecodedStream& s) const {
    std::string image(kPartitionBytes, '\0');
    ApplyExtents(s, kVolumeItem, &image);
    return image;
  }

  std::string raw_;
};

// Mount types 1 and 3 both describe the VM by its volumes: one item per
// partition volume, named by its GUID, sized as the partition, read as the
// partition's bytes (unallocated grains left out).
TEST_F(ExtentVolumeModeTest, EachMountTypeSendsThePartitionsBytes) {
  for (int mountType : {1, 3}) {
    SCOPED_TRACE("mount type " + std::to_string(mountType));
    ASSERT_TRUE(OpenVolumeMode(mountType));
    ASSERT_EQ(0, Request(kGuid)) << Log();
    DecodedStream s = Finish();
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(1, s.Count("item " + kVolumeItem + " size=" + std::to_string(kPartitionBytes))) << s.Joined();
    EXPECT_EQ(1, s.Count("diskdone " + std::string(kPartitionGuid))) << s.Joined();
    EXPECT_TRUE(PartitionBytes() == Restored(s));
    const std::vector<int> sent = ExtentNumbers(s);
    EXPECT_LT(sent.size(), kPartitionBytes / kExtent) << "unallocated grains are not read";
    EXPECT_NE(std::string::npos, Log().find("Mount Info: Name[" + std::string(kPartitionGuid) +
                                            "] Path[\\\\?\\Volume{" + kPartitionGuid + "}]"))
        << Log();
    EXPECT_NE(std::string::npos, machine_->Log("DM_VDISK").find("disk0.vmdk#p1] (disk0-p1) is partition [1] of disk ["))
        << machine_->Log("DM_VDISK");
  }
}

// What a data mover does on one reader: a single extent first (which opens
// the handles), the volume from a start extent, then the whole VM again; and
// then, on a second reader with a full mount, the whole disk of the same VM,
// whose bytes at the partition's offset are the volume's.
TEST_F(ExtentVolumeModeTest, RepeatedVolumeRequestsThenTheWholeDisk) {
  ASSERT_TRUE(OpenVolumeMode());
  ASSERT_EQ(0, Request(kGuid + "\\" + kPartitionGuid + "\\Extent1")) << Log();
  ASSERT_EQ(0, Request(kGuid + "\\" + kPartitionGuid, DiskOptions(kPartitionGuid, "", 17, false, "", false))) << Log();
  ASSERT_EQ(0, Request(kGuid)) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  const std::vector<int> sent = ExtentNumbers(s);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(1, sent.front());
  // The start-extent request sends only extents from 17 on, the VM request
  // the whole volume again, from its first allocated extent.
  size_t second = 1;
  while (second < sent.size() && sent[second] >= 17) ++second;
  EXPECT_GT(second, 1u) << "extents from 17 on";
  ASSERT_LT(second, sent.size());
  EXPECT_EQ(2, s.Count("diskdone " + std::string(kPartitionGuid))) << s.Joined();
  EXPECT_TRUE(PartitionBytes() == Restored(s));

  ASSERT_TRUE(Open());  // a full mount
  ASSERT_EQ(0, Request(kGuid)) << Log();
  DecodedStream disk = Finish();
  ASSERT_TRUE(disk.ok) << disk.error;
  std::string image(8 << 20, '\0');
  ApplyExtents(disk, "\\" + kGuid + "\\disk0.vmdk", &image);
  EXPECT_TRUE(volumetest::GetBytes(raw_, 0, 8 << 20) == image);
  EXPECT_TRUE(image.substr(kPartitionStart, kPartitionBytes) == PartitionBytes());
}

// A snapshot folder the settings name relatively is taken from the working
// folder once, when the snapshot is mounted: the volume's mount path the
// service hands over is absolute, so the reader finds and opens the
// partition in the VM's folder whatever folder the process works in later.
TEST_F(ExtentVolumeModeTest, ARelativelyNamedSnapshotFolderHandsAnAbsoluteMountPath) {
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string before = cwd;
  free(cwd);
  ASSERT_EQ(0, chdir(machine_->root().c_str()));
  snapshotDirInSettings_ = "snapshot";
  WriteSettings();
  const bool opened = OpenVolumeMode();
  testsupport::MakeDirs(machine_->root() + "/elsewhere");
  const bool moved = chdir((machine_->root() + "/elsewhere").c_str()) == 0;
  const int status = opened && moved ? Request(kGuid) : -2;
  EXPECT_EQ(0, chdir(before.c_str()));
  ASSERT_TRUE(opened && moved);
  ASSERT_EQ(0, status) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_TRUE(PartitionBytes() == Restored(s));
  EXPECT_NE(std::string::npos,
            machine_->Log("DM_VDISK").find("is partition [1] of disk [" + vmDir() + "/disk0.vmdk] at offset"))
      << machine_->Log("DM_VDISK");
}

// A folder volume holds files, not blocks: naming it to the block reader is
// a clear failure of that volume (a data mover marks it done instead), and
// a volume GUID the VM does not have is refused with its GUID.
TEST_F(ExtentVolumeModeTest, AFolderVolumeHasNoBlocksToCopy) {
  testsupport::WriteFile(vmDir() + "/volumes/C/readme.txt", "folder volume\n");
  ASSERT_TRUE(OpenVolumeMode());
  EXPECT_EQ(-1, Request(kGuid)) << Log();
  Finish();
  EXPECT_NE(std::string::npos, Log().find("is a folder of files on this machine")) << Log();

  // Marked done, the folder volume is passed over and the partition sent.
  ASSERT_TRUE(OpenVolumeMode());
  std::string folderGuid;
  const std::string log = Log();
  const std::string marker = "Mount Info: Name[";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    std::string name = log.substr(at + marker.size(), 36);
    if (name != kPartitionGuid) folderGuid = name;
  }
  ASSERT_EQ(36u, folderGuid.size()) << log;
  ASSERT_EQ(0, Request(kGuid, DiskOptions(folderGuid, "", 0, true, "", false))) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_TRUE(PartitionBytes() == Restored(s));
}

}  // namespace
