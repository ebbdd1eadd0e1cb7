// Stream-optimized disks: compressed grains behind grain markers, made by
// qemu-img (directory in the header) and by DeltaImageWriter (directory in
// the footer, as exported disks have it), read as qemu reads them; damaged
// compressed grains are errors naming the grain and its offset.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DeltaImageWriter.h"
#include "DiskTestHelpers.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "platform/vdisk/DiskImage.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TestGrain;
using vdisktest::kMiB;
using vdisktest::Sh;

// A grain is 128 sectors of 512 bytes, and 16 grains make up one 1 MiB extent.
constexpr uint64_t kGrain = 64 << 10;

// The bytes repeat every 251 positions, a length that shares no factor with the sector or grain
// size, so data read from a wrong sector does not match. Different seeds tell grains apart.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// The offset should be a multiple of kGrain, since the division drops any remainder. The data need
// not be one grain long: the damage cases below pass longer and shorter strings on purpose.
TestGrain DataGrain(uint64_t offset, const std::string& data) {
  TestGrain g;
  g.index = offset / kGrain;
  g.data = data;
  return g;
}

class StreamOptimizedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = machine_.root() + "/vm";
    ASSERT_TRUE(Sh("mkdir -p " + dir_));
  }
  // Takes qemu-img's raw conversion as the truth for both size and content. A failed ASSERT ends
  // only this helper, not the test that called it.
  void ExpectReadsAsQemu(const std::string& image, const std::set<uint64_t>& expected) {
    const std::string reference = vdisktest::ConvertToRaw(image);
    vdisk::ImageInfo info;
    std::string error;
    ASSERT_TRUE(vdisk::ProbeImage("", image, &info, &error)) << error;
    EXPECT_EQ("vmdk-sparse", info.format);
    EXPECT_EQ(vdisktest::FileSize(reference), info.size);
    CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
    CZuError e = disk.Open(image, static_cast<DiskType_t>(3));
    ASSERT_FALSE(e.IsError()) << e.Text();
    vdisktest::ExpectRoundTrip(disk, reference, kMiB, expected);
  }
  // Opens `image` and reads extent `n`, which must fail; returns the error.
  std::string FailingRead(const std::string& image, uint64_t n) {
    // This helper returns a value, so it has to use EXPECT: GoogleTest's ASSERT macros work only
    // in functions returning void.
    CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
    CZuError e = disk.Open(image, static_cast<DiskType_t>(3));
    EXPECT_FALSE(e.IsError()) << e.Text();
    CArchiveVirtualDiskFile::Context_t ctx;
    CAutoMemory<char> buffer;
    std::vector<bool> bits;
    e = disk.ReadBlock(buffer, n, bits, ctx);
    EXPECT_TRUE(e.IsError());
    // The other extents still read.
    EXPECT_FALSE(disk.ReadBlock(buffer, n == 1 ? 2 : 1, bits, ctx).IsError());
    return e.Text();
  }
  testsupport::TestMachine machine_;
  std::string dir_;
};

TEST_F(StreamOptimizedTest, QemuImgConvertedDiskReadsAsQemuReadsIt) {
  // A disk whose size is no whole number of grains: the last grain is short.
  ASSERT_TRUE(Sh("cd " + dir_ +
                 " && qemu-img create -q -f vmdk -o subformat=monolithicSparse src.vmdk 8388096"
                 " && qemu-io -f vmdk -c 'write -P 0x5a 0 100k' -c 'write -P 0 1M 64k' -c 'write -P 0xc3 2500k 7k'"
                 " -c 'write -P 0x71 8387584 512' src.vmdk >/dev/null"
                 " && qemu-img convert -f vmdk -O vmdk -o subformat=streamOptimized src.vmdk stream.vmdk"));
  // The zeros written at 1 MiB are not expected as data after the conversion, so extent 2 is
  // absent. The write at 2500k falls in extent 3. The disk is 512 bytes short of 8 MiB, and the
  // last write fills its final sector, in extent 8.
  ExpectReadsAsQemu(dir_ + "/stream.vmdk", {1, 3, 8});
}

TEST_F(StreamOptimizedTest, QemuImgCreatedEmptyDiskHasNoData) {
  ASSERT_TRUE(Sh("cd " + dir_ + " && qemu-img create -q -f vmdk -o subformat=streamOptimized stream.vmdk 16M"));
  ExpectReadsAsQemu(dir_ + "/stream.vmdk", {});
}

TEST_F(StreamOptimizedTest, DirectoryInTheFooterReadsAsQemuReadsIt) {
  const std::string image = dir_ + "/export.vmdk";
  // The first two grains share extent 1, the third starts extent 6, and the fourth is the very
  // last grain of the disk, in extent 16.
  testsupport::WriteStreamOptimized(
      image, 16 * kMiB / 512,
      {DataGrain(0, Pattern(kGrain, 1)), DataGrain(kGrain, std::string(kGrain, 'x')),
       DataGrain(5 * kMiB, Pattern(kGrain, 3)), DataGrain(15 * kMiB + 15 * kGrain, Pattern(kGrain, 4))});
  ExpectReadsAsQemu(image, {1, 6, 16});
}

// Each case harms only the grain at 2 MiB. That is grain 32 (2 MiB / 64 KiB) and the first of
// extent 3, so extent 1 stays intact and FailingRead can check that it still reads.
TEST_F(StreamOptimizedTest, DamagedCompressedGrainsAreErrorsNamingTheirOffset) {
  const std::string image = dir_ + "/export.vmdk";
  struct Damage {
    const char* name;
    std::vector<TestGrain> grains;               // the grain of extent 3 is the second
    std::function<void(uint64_t marker)> patch;  // given that grain's marker offset
    const char* expected;
  };
  // The patches follow the marker's layout: 8 bytes of sector number, 4 bytes of compressed size
  // at offset 8, then the compressed data at offset 12. The true sector of grain 32 is 4096, so a
  // marker saying 0 contradicts the grain table. The last two cases need no patch, because the
  // wrong length is already in the data handed to the writer.
  std::vector<Damage> cases = {
      {"FlippedBytes",
       {DataGrain(0, Pattern(kGrain, 1)), DataGrain(2 * kMiB, Pattern(kGrain, 2))},
       [&](uint64_t m) { vdisktest::Patch32(image, m + 12 + 20, 0xdeadbeef); },
       "is damaged"},
      {"CutShort",
       {DataGrain(0, Pattern(kGrain, 1)), DataGrain(2 * kMiB, Pattern(kGrain, 2))},
       [&](uint64_t m) { vdisktest::Patch32(image, m + 8, 100); },
       "end before the grain does"},
      {"SizeBeyondTheFile",
       {DataGrain(0, Pattern(kGrain, 1)), DataGrain(2 * kMiB, Pattern(kGrain, 2))},
       [&](uint64_t m) { vdisktest::Patch32(image, m + 8, 0x7fffffff); },
       "compressed bytes"},
      {"MarkerOfAnotherGrain",
       {DataGrain(0, Pattern(kGrain, 1)), DataGrain(2 * kMiB, Pattern(kGrain, 2))},
       [&](uint64_t m) { vdisktest::Patch64(image, m, 0); },
       "is marked as sector 0"},
      // Four grains' worth of bytes behind one marker: inflating stops at the grain.
      {"InflatesPastItsGrain",
       {DataGrain(0, Pattern(kGrain, 1)), DataGrain(2 * kMiB, std::string(4 * kGrain, 'z'))},
       [&](uint64_t) {},
       "inflates past its grain size of 65536 bytes"},
      {"InflatesShort",
       {DataGrain(0, Pattern(kGrain, 1)), DataGrain(2 * kMiB, std::string(1000, 'z'))},
       [&](uint64_t) {},
       "inflates to 1000 bytes"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is written anew for each case, so one case's damage does not carry over. The patch
    // has to come after this and before the image is opened.
    const std::vector<uint64_t> markers = testsupport::WriteStreamOptimized(image, 4 * kMiB / 512, c.grains);
    c.patch(markers[1]);
    const std::string error = FailingRead(image, 3);
    EXPECT_NE(std::string::npos, error.find(c.expected)) << error;
    // The offset reported is that of the marker, not of the compressed bytes 12 further on.
    EXPECT_NE(std::string::npos, error.find("compressed grain 32 at offset " + std::to_string(markers[1]))) << error;
  }
}

}  // namespace
