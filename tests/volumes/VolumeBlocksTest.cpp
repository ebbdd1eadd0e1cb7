// The block reader opening a guest volume ("<disk>#p<N>") as its
// partition's bytes, with and without setting bUsedBlocksOnly: which
// extents it offers, what they read, and when it keeps every allocated
// block (bitmaps it cannot trust, a file system it cannot read, a bad
// setting).
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "VolumeImages.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "platform/volumes/VolumeImage.h"

namespace {

using volumetest::Shell;

constexpr uint64_t kStart = 2048 * 512;
constexpr uint64_t kVolumeBytes = 8 << 20;
constexpr uint64_t kExtent = 65536;

// A raw disk with a GPT: partition 1 an ext4 file system over random bytes
// (a disk that held data before), partition 2 random bytes and no file
// system.
class VolumeBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sgdisk", "mkfs.ext4", "debugfs"}) {
      if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
    }
    disk_ = machine_.root() + "/disk.img";
    const std::string tree = machine_.root() + "/tree";
    testsupport::MakeDirs(tree);
    Shell("head -c 700000 /dev/urandom > " + tree + "/blob && echo hi > " + tree + "/small");
    Shell("truncate -s 20M " + disk_ + " && sgdisk -o -n 1:2048:+8M -n 2:0:+4M " + disk_ + " >/dev/null");
    Shell("head -c 16M /dev/urandom | dd of=" + disk_ + " bs=1M seek=1 conv=notrunc status=none");
    Shell("head -c 8M /dev/urandom > " + machine_.root() + "/p1.img && mkfs.ext4 -q -F -E nodiscard -d " + tree + " " +
          machine_.root() + "/p1.img");
    volumetest::PlaceImage(disk_, machine_.root() + "/p1.img", kStart);
  }

  void UseSetting(const std::string& value) {
    machine_.Reload("<section name=\"VirtualDisk\"><value name=\"nExtentSize\">65536</value>" +
                    (value.empty() ? std::string() : "<value name=\"bUsedBlocksOnly\">" + value + "</value>") +
                    "</section>");
  }

  // Every extent the reader offers in one pass, laid over zeros.
  std::string ReadVolume(int partition, unsigned long long* offered) {
    CArchiveVirtualDiskFile reader(static_cast<ProductType_t>(3));
    CZuError e = reader.Open(disk_ + "#p" + std::to_string(partition), static_cast<DiskType_t>(16));
    EXPECT_FALSE(e.IsError()) << e.c_str();
    CArchiveVirtualDiskFile::Context_t ctx;
    CAutoMemory<char> buffer;
    EXPECT_FALSE(reader.GetFirstBlock(buffer, 65536, ctx).IsError());
    *offered = reader.GetAllocatedExtentCount();
    std::string image;
    std::vector<bool> bits;
    unsigned long long n = 0;
    while (!(e = reader.GetNextBlock(buffer, n, bits, ctx)).IsError()) {
      if (image.size() < n * kExtent) image.resize(n * kExtent, '\0');
      image.replace((n - 1) * kExtent, buffer.size(), buffer.data(), buffer.size());
    }
    EXPECT_TRUE(CArchiveVirtualDiskFile::IsErrorEOF(e)) << e.c_str();
    return image;
  }

  testsupport::TestMachine machine_;
  std::string disk_;
};

TEST_F(VolumeBlocks, UsedBlocksOnlyLeavesOutFreeBlocksAndKeepsTheFiles) {
  UseSetting("");
  unsigned long long all = 0;
  std::string whole = ReadVolume(1, &all);
  EXPECT_EQ(kVolumeBytes / kExtent, all) << "every extent holds the random bytes";
  EXPECT_TRUE(whole == volumetest::GetBytes(disk_, kStart, kVolumeBytes));

  UseSetting("true");
  unsigned long long used = 0;
  std::string image = ReadVolume(1, &used);
  EXPECT_LT(used * 2, all) << "free blocks are left out";
  image.resize(kVolumeBytes, '\0');
  const std::string path = machine_.root() + "/used.img";
  testsupport::WriteFile(path, image);
  Shell("e2fsck -fn " + path + " >/dev/null 2>&1");
  Shell("debugfs -R 'dump /blob " + path + ".blob' " + path + " 2>/dev/null && cmp " + path + ".blob " +
        machine_.root() + "/tree/blob");
  EXPECT_NE(std::string::npos, machine_.Log("DM_VDISK").find("free blocks left out [yes]"));
}

// Where the bitmaps cannot be trusted or there is none, every allocated
// block is copied and the log says why; a setting that is no boolean fails
// the open naming it.
TEST_F(VolumeBlocks, EveryAllocatedBlockWhenTheBitmapsCannotBeTrusted) {
  Shell("debugfs -w -R 'feature needs_recovery' " + machine_.root() + "/p1.img >/dev/null 2>&1");
  volumetest::PlaceImage(disk_, machine_.root() + "/p1.img", kStart);
  struct Case {
    int partition;
    std::string log;
  };
  for (const Case& c : {Case{1, "the journal holds transactions that were not replayed"},
                        Case{2, "whose free blocks this platform cannot tell"}}) {
    SCOPED_TRACE(c.partition);
    UseSetting("yes");
    unsigned long long offered = 0;
    ReadVolume(c.partition, &offered);
    EXPECT_EQ((c.partition == 1 ? kVolumeBytes : 4 << 20) / kExtent, offered);
    EXPECT_NE(std::string::npos, machine_.Log("DM_VDISK").find(c.log)) << machine_.Log("DM_VDISK");
  }

  UseSetting("maybe");
  CArchiveVirtualDiskFile reader(static_cast<ProductType_t>(3));
  CZuError e = reader.Open(disk_ + "#p1", static_cast<DiskType_t>(16));
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, std::string(e.c_str()).find("setting bUsedBlocksOnly of section VirtualDisk is [maybe]"))
      << e.c_str();
  UseSetting("");
  e = reader.Open(disk_ + "#p7", static_cast<DiskType_t>(16));
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, std::string(e.c_str()).find("the disk has no partition 7")) << e.c_str();
}

}  // namespace
