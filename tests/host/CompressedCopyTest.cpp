// Compressed copies through the real program: a full copy and an
// incremental compressed on top of a plain one restore byte for byte;
// list shows what the stream stores; a damaged compressed record is
// refused by verify and restore before anything is written.
#include "HostFixture.h"
#include "platform/stream/StreamDecoder.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7e1";

// Each disk is 32 extents of 64 KiB, 2 MiB in all. Extent 5 is allocated but zero, so it adds a
// hole and no data; SetUp then puts text on top of this layout.
DiskLayout Layout() {
  DiskLayout l;
  l.extentSize = 65536;
  l.extents = 32;
  l.data = {1, 2, 9, 17};
  l.zeroed = {5};
  return l;
}

// Offsets of the stream's compressed data records.
std::vector<uint64_t> CompressedRecords(const std::string& path) {
  std::vector<uint64_t> offsets;
  std::string error;
  std::unique_ptr<vsstream::RecordReader> reader = vsstream::RecordReader::Open(path, &error);
  EXPECT_TRUE(reader) << error;
  // The EXPECT above records the failure but does not stop the function, so a reader that could
  // not be opened must not be used below.
  if (!reader) return offsets;
  vsstream::Record r;
  while (reader->Next(&r)) {
    // The offset counts from the start of the file, which lets a test use it as an index into the
    // file's bytes.
    if (r.type == vsstream::RecordType::kCompressedData) offsets.push_back(r.offset);
  }
  // Next returns false at the end of the stream and on an error alike, and Done tells the two
  // apart. Without this check a damaged stream would just look like one with fewer records.
  EXPECT_TRUE(reader->Done()) << reader->Error();
  return offsets;
}

class CompressedCopyTest : public HostFixture {
 protected:
  void SetUp() override {
    vm_ = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}, {DiskKind::kVmdkFlat, Layout()}});
    for (const TestDisk& d : vm_.disks) {
      // Extent 2 held data already and extent 12 was unallocated, so each disk ends up with five
      // data extents: 1, 2, 9, 12 and 17. The text in two of them is what compression can shrink.
      ChangeExtent(d, 2, Change::kText, 7);
      ChangeExtent(d, 12, Change::kText, 8);
    }
  }
  TestVM vm_;
};

// Uses two restore folders: "restored" takes the compressed full copy alone, while "onto" takes
// the plain copy first and the compressed incremental over it.
TEST_F(CompressedCopyTest, AFullAndAnIncrementalOnAPlainCopyRestoreEqual) {
  RunResult full = Copy("full.stream", {"--extent-size", "65536", "--compress", "zstd"});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  // The summary gives the ratio of the data to the stream.
  EXPECT_EQ(LinesWith(full.out, " of data: ").size(), 1u) << full.out;
  ASSERT_EQ(Verify("full.stream").exitCode, 0);
  EXPECT_FALSE(CompressedRecords(Path("full.stream")).empty());
  uint64_t data = 0, stored = 0;
  for (const ListedItem& e : Extents("full.stream")) {
    data += e.data;
    stored += e.stored;
  }
  // Two disks with five data extents of 65536 bytes give 655360. The data column has to show this
  // size before compression, whatever the stream stores.
  EXPECT_EQ(data, 2 * 5 * 65536u) << List("full.stream").out;
  // Compression has to save more than one whole extent, so stored must stay below 589824. Small
  // savings spread over the stream would not be enough.
  EXPECT_LT(stored, data - 65536) << "the text extents are stored compressed: " << List("full.stream").out;
  ASSERT_EQ(Restore("full.stream", "restored").exitCode, 0);
  EXPECT_EQ(CompareVM(vm_, Path("restored"), tmp_.path()), "");

  // A plain base, then changes copied compressed, restored onto it.
  RunResult plain = Copy("plain.stream", {"--extent-size", "65536"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_TRUE(LinesWith(plain.out, " of data: ").empty()) << plain.out;
  // The base must be restored before the incremental, which carries only the changes and relies on
  // the rest being there already.
  ASSERT_EQ(Restore("plain.stream", "onto").exitCode, 0);
  for (const TestDisk& d : vm_.disks) {
    ChangeExtent(d, 2, Change::kText, 70);
    // The extent held data in the base and is now zero. It must still be sent, or the restored
    // image would keep the old data.
    ChangeExtent(d, 17, Change::kZeros, 0);
    ChangeExtent(d, 20, Change::kText, 71);
  }
  RunResult incr =
      Copy("incr.stream", {"--extent-size", "65536", "--since", Path("plain.stream"), "--compress", "zstd:5"});
  ASSERT_EQ(incr.exitCode, 0) << incr.err;
  // Three changed extents on each of two disks. The extents left alone since the plain copy must
  // not appear.
  EXPECT_EQ(Extents("incr.stream").size(), 6u) << List("incr.stream").out;
  // Extents 2 and 20 on both disks give the four. Extent 17 is all zeros now and is not counted on
  // for a compressed record.
  EXPECT_GE(CompressedRecords(Path("incr.stream")).size(), 4u) << "the text extents, and the .vmx";
  RunResult restore = Restore("incr.stream", "onto");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(vm_, Path("onto"), tmp_.path()), "");
}

TEST_F(CompressedCopyTest, AFlippedByteInACompressedRecordIsRefused) {
  ASSERT_EQ(Copy("good.stream", {"--extent-size", "65536", "--compress", "zstd"}).exitCode, 0);
  std::vector<uint64_t> records = CompressedRecords(Path("good.stream"));
  ASSERT_FALSE(records.empty());
  std::string bytes = testsupport::ReadFile(Path("good.stream"));
  // Flips a single bit and leaves the file's length alone, so the records still start where they
  // did. Byte 100 has to fall within the first compressed record, as the message expected below
  // names that record's offset.
  bytes[records[0] + 100] ^= 0x04;
  testsupport::WriteFile(Path("bad.stream"), bytes);

  RunResult verify = Verify("bad.stream");
  EXPECT_EQ(verify.exitCode, 1) << verify.out;
  const std::string expected = "offset " + std::to_string(records[0]) + ": checksum mismatch in compressed data record";
  // Both outputs are searched together, so the test does not depend on which of them carries the
  // message.
  EXPECT_NE((verify.out + verify.err).find(expected), std::string::npos) << verify.out << verify.err;
  RunResult restore = Restore("bad.stream", "restored");
  EXPECT_EQ(restore.exitCode, 1);
  EXPECT_NE(restore.err.find("fails verification"), std::string::npos) << restore.err;
  // A restore puts each VM in a folder named by its GUID, so the absence of that folder shows that
  // the VM was not even begun.
  EXPECT_FALSE(testsupport::Exists(Path("restored") + "/" + kGuid)) << "nothing restored";
}

TEST_F(CompressedCopyTest, AnUnknownCompressionIsAUsageError) {
  RunResult copy = Copy("x.stream", {"--compress", "zstd:99"});
  EXPECT_EQ(copy.exitCode, 2);
  EXPECT_NE(copy.err.find("--compress: compression level '99' of 'zstd:99' is not a whole number from 1 to 19"),
            std::string::npos)
      << copy.err;
  // The option has to be refused before the stream is created, so no empty file may be left at the
  // output path.
  EXPECT_FALSE(testsupport::Exists(Path("x.stream")));
}

}  // namespace
}  // namespace hosttest
