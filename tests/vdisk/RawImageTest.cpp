// Raw images built with truncate and writes at offsets, read back extent by
// extent through the block reader.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DiskTestHelpers.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "support/TestSupport.h"

namespace {

using vdisktest::kMiB;

// One range of bytes to fill. A range may cross extent borders, and every extent it touches is
// then expected back from the reader.
struct Write {
  uint64_t offset;
  uint64_t length;
  unsigned char value;  // 0 writes allocated zeros
};

struct RawCase {
  const char* name;
  uint64_t size;
  uint64_t extentSize;  // 0: the default 1 MiB
  std::vector<Write> writes;
};

// GoogleTest picks this overload up to print a parameter, so a failure shows the case name instead
// of a dump of the struct's bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

// Zero means leaving the setting out altogether. Writing a literal 0 into the section would not
// select the default: Open refuses that value, as ExtentSizeSettingTest checks.
std::string ExtentSetting(uint64_t extentSize) {
  if (extentSize == 0) return "";
  return "<section name=\"VirtualDisk\"><value name=\"nExtentSize\">" + std::to_string(extentSize) +
         "</value></section>";
}

class RawImageTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawImageTest, EveryAllocatedExtentComesBackWithTheImageBytes) {
  const RawCase& c = GetParam();
  testsupport::TestMachine machine(ExtentSetting(c.extentSize));
  const std::string image = machine.root() + "/disk.raw";
  vdisktest::MakeSparseFile(image, c.size);
  // This fallback must match the size the reader uses when nExtentSize is absent, or the expected
  // numbers below would be counted in the wrong unit.
  const uint64_t extentSize = c.extentSize ? c.extentSize : kMiB;
  // Numbers of the extents that should come back, counted from 1. It is built from the same writes
  // that fill the file, so an extent filled with zeros is expected just like one holding data.
  std::set<uint64_t> expected;
  for (const Write& w : c.writes) {
    vdisktest::Fill(image, w.offset, w.length, w.value);
    vdisktest::AddTouched(&expected, w.offset, w.length, extentSize);
  }
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  CZuError e = disk.Open(image, static_cast<DiskType_t>(0));
  ASSERT_FALSE(e.IsError()) << e.Text();
  vdisktest::ExpectRoundTrip(disk, image, extentSize, expected);
  EXPECT_FALSE(disk.Close().IsError());
}

// In ShortLastExtent the second write runs from 2.5 to 3.5 MiB and so touches extents 3 and 4, and
// the last one lands in extent 6, which is only 512 KiB long. In ScatteredSmallExtents the two
// bytes at 65536 * 7 - 1 straddle a border and touch extents 7 and 8. EveryPageExtent has 16 full
// extents and a 17th of 100 bytes.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RawImageTest,
    ::testing::Values(
        RawCase{"ShortLastExtent",
                5 * kMiB + kMiB / 2,
                0,
                {{0, 4096, 0xa1},
                 {2 * kMiB + kMiB / 2, kMiB, 0xb2},
                 {4 * kMiB + 8192, 4096, 0},
                 {5 * kMiB + kMiB / 2 - 100, 100, 0xc3}}},
        RawCase{"NothingAllocated", 3 * kMiB, 0, {}}, RawCase{"EmptyDisk", 0, 0, {}},
        RawCase{"SmallerThanOneExtent", 70000, 0, {{69999, 1, 0x01}}},
        RawCase{"AllZerosButAllocated", 4 * kMiB, 0, {{kMiB, 2 * kMiB, 0}}},
        RawCase{"EveryPageExtent", 64 * 1024 + 100, 4096, {{0, 64 * 1024 + 100, 0x5a}}},
        RawCase{"ScatteredSmallExtents",
                8 * kMiB,
                64 * 1024,
                {{100, 1, 0x11}, {65536 * 7 - 1, 2, 0x22}, {3 * kMiB, 4096, 0}, {8 * kMiB - 4096, 4096, 0x33}}},
        RawCase{"LargeExtents", 130 * kMiB, 64 * kMiB, {{64 * kMiB + 123, 10, 0x44}}}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// Gives each test an image where odd extents hold data and even ones are holes, so a reader that
// fails to skip holes, or skips too much, returns visibly wrong numbers.
class RawDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = machine_.root() + "/disk.raw";
    vdisktest::MakeSparseFile(image_, 6 * kMiB + 1000);  // 7 extents, the last short
    vdisktest::Fill(image_, 0, 10, 0x01);                // extent 1
    vdisktest::Fill(image_, 2 * kMiB, kMiB, 0x03);       // extent 3
    vdisktest::Fill(image_, 4 * kMiB + 5, 5, 0x05);      // extent 5
    vdisktest::Fill(image_, 6 * kMiB, 1000, 0x07);       // extent 7
  }
  CZuError Open(CArchiveVirtualDiskFile& disk, const std::string& path) {
    return disk.Open(path, static_cast<DiskType_t>(0));
  }

  testsupport::TestMachine machine_;
  std::string image_;
};

// The context holds the number of the extent last returned, and the next read looks for the first
// allocated one after it. Starting from 4 therefore gives 5 and 7, while starting from 7 or beyond
// ends at once.
TEST_F(RawDiskTest, StartExtentViaContextMakesTheNextReadReturnIt) {
  struct Start {
    uint64_t before;
    std::set<uint64_t> expected;
  };
  for (const Start& s : {Start{0, {1, 3, 5, 7}}, Start{2, {3, 5, 7}}, Start{3, {5, 7}}, Start{4, {5, 7}}, Start{6, {7}},
                         Start{7, {}}, Start{100, {}}}) {
    CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
    ASSERT_FALSE(Open(disk, image_).IsError());
    // The count covers the whole disk, whatever extent the context starts from.
    EXPECT_EQ(4u, disk.GetAllocatedExtentCount());
    CArchiveVirtualDiskFile::Context_t ctx;
    ctx.nExtent = s.before;
    CZuError end;
    EXPECT_EQ(s.expected, vdisktest::Numbers(vdisktest::ReadAll(disk, ctx, &end))) << "from " << s.before;
    // Running out of extents is reported as an error too, so a caller has to ask IsErrorEOF before
    // treating an error as a failed read.
    EXPECT_TRUE(CArchiveVirtualDiskFile::IsErrorEOF(end)) << end.Text();
    EXPECT_EQ(CZuError::kVirtualServer, end.Family());
    EXPECT_EQ(10002, end.Code());
  }
}

// Unlike the sequential reads, ReadBlock does not skip holes: extent 2 was never written and still
// comes back as a full 1 MiB that matches the file.
TEST_F(RawDiskTest, ReadBlockReadsAnyExtentAndRefusesOutsideOnes) {
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(1));
  ASSERT_FALSE(Open(disk, image_).IsError());
  CArchiveVirtualDiskFile::Context_t ctx;
  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  struct Case {
    uint64_t number;
    uint64_t length;
  };
  // The order jumps forwards and then back to show that reads need no sequence. Extent 1 has to
  // stay last, because the refused reads below expect the context to be still at 1.
  for (const Case& c : {Case{2, kMiB}, Case{3, kMiB}, Case{7, 1000}, Case{1, kMiB}}) {
    CZuError e = disk.ReadBlock(buffer, c.number, bits, ctx);
    ASSERT_FALSE(e.IsError()) << e.Text();
    EXPECT_EQ(c.number, ctx.nExtent);
    ASSERT_EQ(c.length, buffer.size());
    EXPECT_TRUE(vdisktest::ReadRange(image_, (c.number - 1) * kMiB, c.length) ==
                std::string(buffer.data(), buffer.size()));
  }
  // Numbers start at 1 and the image has 7 extents, so 0 and 8 are the nearest values outside on
  // either side.
  for (uint64_t bad : {uint64_t{0}, uint64_t{8}, uint64_t{1} << 40}) {
    CZuError e = disk.ReadBlock(buffer, bad, bits, ctx);
    EXPECT_TRUE(e.IsError()) << bad;
    EXPECT_FALSE(CArchiveVirtualDiskFile::IsErrorEOF(e));
    EXPECT_EQ(1u, ctx.nExtent) << "a refused read leaves the context";
  }
}

TEST_F(RawDiskTest, RelativeDiskPathResolvesAgainstTheVmMountPath) {
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  // The third argument is the folder that the bare file name is joined to, so it has to be set
  // before Open. The other strings may be null here.
  disk.SetVMInfo(nullptr, "vm1", machine_.root().c_str(), nullptr, nullptr);
  ASSERT_FALSE(Open(disk, "disk.raw").IsError());
  vdisktest::ExpectRoundTrip(disk, image_, kMiB, {1, 3, 5, 7});
}

TEST_F(RawDiskTest, CallsOnAClosedDiskFailWithoutCrashing) {
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  CArchiveVirtualDiskFile::Context_t ctx;
  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  unsigned long long number = 0;
  EXPECT_TRUE(disk.GetFirstBlock(buffer, 65536, ctx).IsError());
  EXPECT_TRUE(disk.GetNextBlock(buffer, number, bits, ctx).IsError());
  // This must not look like the end of the disk, or a copy loop would take a disk that was never
  // opened for one without data.
  EXPECT_FALSE(CArchiveVirtualDiskFile::IsErrorEOF(disk.GetNextBlock(buffer, number, bits, ctx)));
  EXPECT_TRUE(disk.ReadBlock(buffer, 1, bits, ctx).IsError());
  EXPECT_EQ(0u, disk.GetAllocatedExtentCount());
  // Close succeeds on a disk that is not open, both before the first Open and when repeated after
  // it.
  EXPECT_FALSE(disk.Close().IsError());
  ASSERT_FALSE(Open(disk, image_).IsError());
  EXPECT_TRUE(Open(disk, image_).IsError()) << "a second Open without Close";
  EXPECT_FALSE(disk.Close().IsError());
  EXPECT_FALSE(disk.Close().IsError());
  EXPECT_TRUE(Open(disk, machine_.root() + "/missing.raw").IsError());
}

TEST_F(RawDiskTest, TheSameBufferIsReusedForEveryExtent) {
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  ASSERT_FALSE(Open(disk, image_).IsError());
  CArchiveVirtualDiskFile::Context_t ctx;
  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  unsigned long long number = 0;
  ASSERT_FALSE(disk.GetNextBlock(buffer, number, bits, ctx).IsError());
  // Extents 3 and 5 are as long as extent 1 and extent 7 is shorter, so the memory from the first
  // read is large enough for the rest.
  const char* memory = buffer.data();
  while (!disk.GetNextBlock(buffer, number, bits, ctx).IsError()) EXPECT_EQ(memory, buffer.data());
}

struct BadExtentSize {
  const char* value;
};

class ExtentSizeSettingTest : public ::testing::TestWithParam<BadExtentSize> {};

// The size is checked in Open, and the error text has to name the setting so that the user can
// find the bad value.
TEST_P(ExtentSizeSettingTest, IsRefusedAtOpen) {
  testsupport::TestMachine machine("<section name=\"VirtualDisk\"><value name=\"nExtentSize\">" +
                                   std::string(GetParam().value) + "</value></section>");
  const std::string image = machine.root() + "/disk.raw";
  vdisktest::MakeSparseFile(image, kMiB);
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  CZuError e = disk.Open(image, static_cast<DiskType_t>(0));
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, e.Text().find("nExtentSize")) << e.Text();
  EXPECT_EQ(0u, disk.GetAllocatedExtentCount());
}

// Sizes of 4096 and 64 MiB work in the layouts above, so these lie around them: 2048 is too small,
// 5000 is no multiple of 4096, and 67112960 is 64 MiB plus 4096.
INSTANTIATE_TEST_SUITE_P(Values, ExtentSizeSettingTest,
                         ::testing::Values(BadExtentSize{"0"}, BadExtentSize{"2048"}, BadExtentSize{"5000"},
                                           BadExtentSize{"-4096"}, BadExtentSize{"134217728"},
                                           BadExtentSize{"67112960"}, BadExtentSize{"big"}));

}  // namespace
