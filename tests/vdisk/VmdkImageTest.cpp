// VMDK images written by qemu-img and qemu-io, read back through the block
// reader and compared with qemu-img's own raw conversion, so the reader is
// checked on files it did not write.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DiskTestHelpers.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "platform/vdisk/DiskImage.h"
#include "support/TestSupport.h"

namespace {

using vdisktest::kMiB;

struct VmdkCase {
  const char* name;
  const char* createOptions;  // after -o
  uint64_t size;
  std::vector<std::string> steps;   // shell, run in the image's folder with IMG=disk.vmdk
  std::set<uint64_t> expected;      // extents (1 MiB) holding data afterwards
  const char* format;               // ProbeImage's format
  size_t files;                     // ProbeImage's file count
  std::string image = "disk.vmdk";  // what is opened after the steps
};

// A disk over 4 GiB whose size is not a multiple of the extent size, written
// at the start, across the first 2 GiB extent file boundary, with allocated
// zeros, a partial grain and the short last extent.
const uint64_t kBigSize = 4300 * kMiB + 3584;
const std::vector<std::string> kBigWrites = {
    "qemu-io -f vmdk -c 'write -P 0xab 1M 64k' -c 'write -P 0xcd 2047M 2M' -c 'write -P 0 10M 64k' "
    "-c 'write -P 0x77 100M 4k' -c 'write -P 0x5e 4300M 3584' $IMG"};
const std::set<uint64_t> kBigExpected = {2, 11, 101, 2048, 2049, 4301};
// qemu-img allocates the first block of every flat file it creates (at
// extents 1, 2049 and 4097): data as far as the file system can tell.
const std::set<uint64_t> kMonolithicFlatExpected = {1, 2, 11, 101, 2048, 2049, 4301};
const std::set<uint64_t> kSplitFlatExpected = {1, 2, 11, 101, 2048, 2049, 4097, 4301};

void PrintTo(const VmdkCase& c, std::ostream* os) { *os << c.name; }

class VmdkImageTest : public ::testing::TestWithParam<VmdkCase> {
 protected:
  testsupport::TestMachine machine_;
};

TEST_P(VmdkImageTest, ReadsWhatQemuWrote) {
  const VmdkCase& c = GetParam();
  const std::string dir = machine_.root() + "/vm";
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + dir + " && cd " + dir + " && qemu-img create -q -f vmdk -o " +
                            c.createOptions + " disk.vmdk " + std::to_string(c.size)));
  for (const std::string& step : c.steps) ASSERT_TRUE(vdisktest::Sh("cd " + dir + " && IMG=disk.vmdk && " + step));
  const std::string image = dir + "/" + c.image;
  const std::string reference = vdisktest::ConvertToRaw(image);
  ASSERT_EQ(c.size, vdisktest::FileSize(reference));

  vdisk::ImageInfo info;
  std::string error;
  ASSERT_TRUE(vdisk::ProbeImage("", image, &info, &error)) << error;
  EXPECT_EQ(c.size, info.size);
  EXPECT_EQ(c.format, info.format);
  EXPECT_EQ(c.files, info.files.size());
  ASSERT_FALSE(info.files.empty());
  EXPECT_EQ(image, info.files.front());

  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  CZuError e = disk.Open(image, static_cast<DiskType_t>(3));
  ASSERT_FALSE(e.IsError()) << e.Text();
  vdisktest::ExpectRoundTrip(disk, reference, kMiB, c.expected);

  // Every extent read whole, allocated or not, equals the reference too.
  CArchiveVirtualDiskFile::Context_t ctx;
  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  const uint64_t count = (c.size + kMiB - 1) / kMiB;
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{2048}, uint64_t{2049}, count}) {
    if (n > count) continue;
    ASSERT_FALSE(disk.ReadBlock(buffer, n, bits, ctx).IsError()) << n;
    EXPECT_TRUE(vdisktest::ReadRange(reference, (n - 1) * kMiB, kMiB) == std::string(buffer.data(), buffer.size()))
        << "extent " << n;
  }
  EXPECT_FALSE(disk.Close().IsError());
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, VmdkImageTest,
    ::testing::Values(VmdkCase{"MonolithicSparse", "subformat=monolithicSparse", kBigSize, kBigWrites, kBigExpected,
                               "vmdk-sparse", 1},
                      VmdkCase{"MonolithicFlat", "subformat=monolithicFlat", kBigSize, kBigWrites,
                               kMonolithicFlatExpected, "vmdk-flat", 2},
                      VmdkCase{"TwoGbMaxExtentSparse", "subformat=twoGbMaxExtentSparse", kBigSize, kBigWrites,
                               kBigExpected, "vmdk-sparse", 4},
                      VmdkCase{"TwoGbMaxExtentFlat", "subformat=twoGbMaxExtentFlat", kBigSize, kBigWrites,
                               kSplitFlatExpected, "vmdk-flat", 4},
                      // Whole grains written as zeros become zeroed-grain entries: no data.
                      VmdkCase{
                          "ZeroedGrains",
                          "subformat=monolithicSparse,zeroed_grain=on",
                          64 * kMiB,
                          {"qemu-io -f vmdk -c 'write -P 0xab 1M 64k' -c 'write -z 1M 64k' -c 'write -P 0x33 3M 128k' "
                           "-c 'write -z 3M 64k' $IMG"},
                          {4},
                          "vmdk-sparse",
                          1},
                      // The embedded descriptor still names the old file; the file is its own extent.
                      VmdkCase{"RenamedMonolithicSparse",
                               "subformat=monolithicSparse",
                               8 * kMiB,
                               {"qemu-io -f vmdk -c 'write -P 0x42 5M 1M' $IMG", "mv disk.vmdk renamed.vmdk"},
                               {6},
                               "vmdk-sparse",
                               1,
                               "renamed.vmdk"},
                      VmdkCase{"VmfsDescriptor",
                               "subformat=monolithicFlat",
                               8 * kMiB,
                               {"qemu-io -f vmdk -c 'write -P 0x42 0 1k' $IMG",
                                "sed -i -e 's/createType=\"monolithicFlat\"/createType=\"vmfs\"/' "
                                "-e 's/^RW 16384 FLAT \"disk-flat.vmdk\" 0$/RW 16384 VMFS \"disk-flat.vmdk\"/' $IMG",
                                "grep -q '^RW 16384 VMFS' $IMG"},
                               {1},
                               "vmdk-flat",
                               2},
                      VmdkCase{"EmptySparse", "subformat=monolithicSparse", 3 * kMiB, {}, {}, "vmdk-sparse", 1}),
    [](const ::testing::TestParamInfo<VmdkCase>& info) { return std::string(info.param.name); });

// A hand-written descriptor: a flat extent at an offset into a shared file,
// a ZERO extent, and a flat extent in a sub-folder.
TEST(VmdkDescriptorTest, FlatExtentsWithOffsetsZeroExtentsAndSubFolders) {
  testsupport::TestMachine machine;
  const std::string dir = machine.root() + "/vm";
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + dir + "/sub"));
  const std::string shared = dir + "/shared.bin", other = dir + "/sub/other.bin";
  vdisktest::MakeSparseFile(shared, 5 * kMiB);
  vdisktest::Fill(shared, 3 * kMiB, kMiB, 0x31);  // disk extent 1 (file offset 3 MiB)
  vdisktest::MakeSparseFile(other, 2 * kMiB);
  vdisktest::Fill(other, kMiB + 7, 1, 0x32);  // disk extent 5
  testsupport::WriteFile(dir + "/disk.vmdk",
                         "# Disk DescriptorFile\r\nversion=1\r\nCID=12345678\r\nparentCID=ffffffff\r\n"
                         "createType=\"monolithicFlat\"\r\n\r\n"
                         "RW 2048 FLAT \"shared.bin\" 6144\r\n"
                         "RDONLY 4096 ZERO\r\n"
                         "RW 4096 FLAT \"sub/other.bin\"\r\n"
                         "ddb.adapterType = \"lsilogic\"\r\n");
  // The reference: what the disk should read as.
  const std::string reference = machine.root() + "/reference.raw";
  vdisktest::MakeSparseFile(reference, 5 * kMiB);
  vdisktest::Fill(reference, 0, kMiB, 0x31);
  vdisktest::Fill(reference, 4 * kMiB + 7, 1, 0x32);

  vdisk::ImageInfo info;
  std::string error;
  ASSERT_TRUE(vdisk::ProbeImage("", dir + "/disk.vmdk", &info, &error)) << error;
  EXPECT_EQ(5 * kMiB, info.size);
  EXPECT_EQ((std::vector<std::string>{dir + "/disk.vmdk", shared, other}), info.files);

  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  CZuError e = disk.Open(dir + "/disk.vmdk", static_cast<DiskType_t>(0));
  ASSERT_FALSE(e.IsError()) << e.Text();
  vdisktest::ExpectRoundTrip(disk, reference, kMiB, {1, 5});
}

// qemu rewrites a descriptor in place when it changes the CID; a shorter
// new text leaves the old text's tail after the terminating NUL.
TEST(VmdkDescriptorTest, TextEndsAtTheFirstNulWhateverFollows) {
  testsupport::TestMachine machine;
  const std::string dir = machine.root() + "/vm";
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + dir));
  vdisktest::MakeSparseFile(dir + "/flat.bin", kMiB);
  vdisktest::Fill(dir + "/flat.bin", 0, 1, 0x41);
  std::string text =
      "# Disk DescriptorFile\nversion=1\nCID=1234567\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
      "RW 2048 FLAT \"flat.bin\" 0\n";
  testsupport::WriteFile(dir + "/disk.vmdk", text + std::string(1, '\0') + "b\"\n" + std::string(100, '\0'));
  vdisk::ImageInfo info;
  std::string error;
  ASSERT_TRUE(vdisk::ProbeImage("", dir + "/disk.vmdk", &info, &error)) << error;
  EXPECT_EQ(kMiB, info.size);
}

// A descriptor naming one sparse file 200 times opens it once: one file,
// one grain directory, whatever the number of lines.
TEST(VmdkDescriptorTest, AnExtentFileNamedManyTimesIsOpenedOnce) {
  testsupport::TestMachine machine;
  const std::string dir = machine.root() + "/vm";
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + dir + " && cd " + dir +
                            " && qemu-img create -q -f vmdk -o subformat=monolithicSparse s.vmdk 1M"
                            " && qemu-io -f vmdk -c 'write -P 0xab 0 64k' s.vmdk"));
  std::string text = "createType=\"twoGbMaxExtentSparse\"\n";
  for (int i = 0; i < 200; ++i) text += "RW 2048 SPARSE \"s.vmdk\"\n";
  testsupport::WriteFile(dir + "/disk.vmdk", text);
  const size_t before = testsupport::ListFiles("/proc/self/fd").size();

  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  CZuError e = disk.Open(dir + "/disk.vmdk", static_cast<DiskType_t>(0));
  ASSERT_FALSE(e.IsError()) << e.Text();
  EXPECT_LE(testsupport::ListFiles("/proc/self/fd").size(), before + 2) << "one descriptor for the shared file";
  EXPECT_EQ(200u, disk.GetAllocatedExtentCount());
  CArchiveVirtualDiskFile::Context_t ctx;
  CZuError end;
  const std::vector<vdisktest::Returned> extents = vdisktest::ReadAll(disk, ctx, &end);
  ASSERT_EQ(200u, extents.size()) << end.Text();
  const std::string expected = std::string(64 << 10, '\xab') + std::string(kMiB - (64 << 10), '\0');
  for (const vdisktest::Returned& r : extents) EXPECT_TRUE(expected == r.data) << "extent " << r.number;
}

}  // namespace
