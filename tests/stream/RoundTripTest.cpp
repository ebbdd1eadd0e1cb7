// Writer -> stream -> decoder: every record type with every value it carries.
#include <climits>
#include <cstdint>
#include <random>

#include "StreamFixture.h"

using namespace streamtest;
using vsstream::RecordType;

namespace {

// The standard fixes the output of mt19937 for a given seed, so each run gets the same bytes and a
// failure can be repeated.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

const size_t kExtent = 3 * 1024 * 1024;  // larger than any buffer: sent whole

// Payloads for one stream, each from its own seed, so that a payload delivered in another's place
// is noticed. Tests keep the object to compare it with what the decoder returns.
struct Sample {
  std::string block = RandomBytes(65536, 1);
  std::string extent = RandomBytes(kExtent, 2);
  std::string tail = RandomBytes(1000, 3);
  std::string node = RandomBytes(4000, 4);
};

// One of everything, with values at the edges of their types.
void WriteSample(vsArchive& a, const Sample& s) {
  // The ASSERT macros below leave only this helper when they fail; the calling test goes on. These
  // first values are set before any record and so belong in the start record.
  a.SetArchiveFileId(7, 8, 9);
  a.SetJobId(1234567890123LL);
  a.SetJobToken("token-abc");

  // An item without data: its end follows the header directly.
  ASSERT_EQ(0, a.sendFileHeader("\\vm-1", 0, 0, true, false, false, 0, 0, 0, 0, false, true, false));
  ASSERT_EQ(0, a.sendEOF(true, 0));
  // A size of 1ULL << 40 does not fit in 32 bits, so a narrowed field would show.
  ASSERT_EQ(0, a.sendDiskInfo("vm-1", "disk1", "vol-a", 3, 1, 16, 1ULL << 40, 1 << 20, 12));
  ASSERT_EQ(0, a.sendVolHeaderInfo("vm-1", "disk1", s.block.data(), s.block.size()));

  // The declared size is the sum of the three pieces sent below: 3145728 + 4096 + 1000 = 3150824.
  // The extreme values show lost signs or widths, and the alternating flags show a swap of
  // neighbours.
  ASSERT_EQ(0, a.sendFileHeader("\\vm-1\\disk1\\Extent5", kExtent + 4096 + 1000, -42L, true, false, true, INT_MIN,
                                0xFFFFFFFFu, INT_MAX, ULLONG_MAX, true, false, true));
  ASSERT_EQ(0, a.allocateAndSendDataBuffer(s.extent.data(), s.extent.size()));
  ASSERT_EQ(0, a.sendHole(4096));
  unsigned long granted = 0;
  void* buffer = nullptr;
  // The second way to send data: the writer lends a buffer, the caller fills it, and
  // writeDataBuffer sends it. The extent above went through allocateAndSendDataBuffer from the
  // caller's own memory.
  ASSERT_EQ(0, a.allocateBuffer(s.tail.size(), &granted, &buffer));
  ASSERT_EQ(s.tail.size(), granted);
  memcpy(buffer, s.tail.data(), s.tail.size());
  ASSERT_EQ(0, a.writeDataBuffer(buffer, s.tail.size()));
  // Ended as incomplete with a nonzero value on purpose, to show that both reach the reader
  // although the item's data is all there.
  ASSERT_EQ(0, a.sendEOF(false, 0x12345678u));

  // The last ten arguments are the attributes. Their values all differ, so a shift by one position
  // can't go unnoticed.
  ASSERT_EQ(0, a.sendFCFileHeader("\\vm-1\\fc\\node.txt", s.node.size(), LONG_MIN, true, false, -7, 99, -100,
                                  1ULL << 63, true, false, 1, 2, 16384, 0xFFFFFFFFULL, 5, 6, 7, 8, 9, ULLONG_MAX));
  ASSERT_EQ(0, a.allocateBuffer(s.node.size(), &granted, &buffer));
  memcpy(buffer, s.node.data(), granted);
  ASSERT_EQ(0, a.writeDataBuffer(buffer, granted));
  ASSERT_EQ(0, a.sendEOF(true, 0));

  ASSERT_EQ(0, a.sendDiskReadCompleted("vm-1", "disk1", "change-42"));
  ASSERT_EQ(0, a.sendVMReadCompleted("vm-1"));

  // Only the file id changes, from 9 to 10. The identity record this causes is expected before the
  // header of the next item.
  a.SetArchiveFileId(7, 8, 10);
  a.SetJobId(1234567890123LL);  // unchanged values alone write nothing
  ASSERT_EQ(0, a.sendFileHeader("\\vm-2", 0, 0, true, false, false, 0, 0, 0, 0, false, true, false));
  ASSERT_EQ(0, a.sendEOF(true, 0));
}

TEST(StreamRoundTrip, EveryRecordTypeKeepsEveryValue) {
  Sample s;
  StreamFile f;
  WriteSample(f.archive(), s);
  const std::string bytes = f.Finish(true);

  int fd = MemoryFd(bytes);
  vsstream::RecordReader reader(fd);
  vsstream::Record r;
  std::vector<RecordType> types;
  // Reads the next record into the shared r and notes its type. Each call overwrites r, so the
  // checks on a record must come before the next call.
  auto next = [&]() {
    EXPECT_TRUE(reader.Next(&r)) << reader.Error();
    types.push_back(r.type);
    return r.type;
  };

  ASSERT_EQ(RecordType::kStart, next());
  EXPECT_EQ(0u, r.offset);
  EXPECT_EQ(vsstream::kVersionMajor, r.start.versionMajor);
  EXPECT_EQ(vsstream::kVersionMinor, r.start.versionMinor);
  EXPECT_EQ(7u, r.start.identity.realmId);
  EXPECT_EQ(8u, r.start.identity.archiveGroupId);
  EXPECT_EQ(9u, r.start.identity.archiveFileId);
  EXPECT_EQ(1234567890123LL, r.start.identity.jobId);
  EXPECT_EQ("token-abc", r.start.identity.jobToken);

  ASSERT_EQ(RecordType::kFileHeader, next());
  // The numbered fields follow the argument positions of sendFileHeader: the fourth and the
  // twelfth were true for this item.
  EXPECT_EQ("\\vm-1", r.fileHeader.name);
  EXPECT_TRUE(r.fileHeader.p4);
  EXPECT_TRUE(r.fileHeader.p12);
  ASSERT_EQ(RecordType::kEndOfItem, next());
  EXPECT_TRUE(r.endOfItem.complete);
  EXPECT_FALSE(r.endOfItem.implicit);

  ASSERT_EQ(RecordType::kDiskInfo, next());
  EXPECT_EQ("vm-1", r.diskInfo.vm);
  EXPECT_EQ("disk1", r.diskInfo.name);
  EXPECT_EQ("vol-a", r.diskInfo.volumeName);
  EXPECT_EQ(3u, r.diskInfo.kind);
  EXPECT_EQ(1u, r.diskInfo.productType);
  EXPECT_EQ(16u, r.diskInfo.diskType);
  EXPECT_EQ(1ULL << 40, r.diskInfo.size);
  EXPECT_EQ(1u << 20, r.diskInfo.a);
  EXPECT_EQ(12u, r.diskInfo.b);

  ASSERT_EQ(RecordType::kVolHeader, next());
  EXPECT_EQ("vm-1", r.volHeader.vm);
  EXPECT_EQ("disk1", r.volHeader.name);
  // The size is asserted before a string is built from the pointer, so a wrong size ends the test
  // instead of being used for the copy.
  ASSERT_EQ(s.block.size(), r.volHeader.size);
  EXPECT_EQ(s.block, std::string(r.volHeader.data, r.volHeader.size));

  ASSERT_EQ(RecordType::kFileHeader, next());
  // A reference into r and not a copy, so it describes this header only until next() is called
  // again.
  const vsstream::FileHeader& h = r.fileHeader;
  EXPECT_EQ("\\vm-1\\disk1\\Extent5", h.name);
  EXPECT_EQ(kExtent + 4096 + 1000, h.size);
  EXPECT_EQ(-42, h.p3);
  EXPECT_TRUE(h.p4);
  EXPECT_FALSE(h.p5);
  EXPECT_TRUE(h.p6);
  EXPECT_EQ(INT_MIN, h.p7);
  EXPECT_EQ(0xFFFFFFFFu, h.p8);
  EXPECT_EQ(INT_MAX, h.p9);
  EXPECT_EQ(ULLONG_MAX, h.p10);
  EXPECT_TRUE(h.p11);
  EXPECT_FALSE(h.p12);
  EXPECT_TRUE(h.p13);

  ASSERT_EQ(RecordType::kData, next());
  ASSERT_EQ(kExtent, r.dataSize);  // one record, never split
  EXPECT_EQ(s.extent, std::string(r.data, r.dataSize));
  ASSERT_EQ(RecordType::kHole, next());
  EXPECT_EQ(4096u, r.holeSize);
  ASSERT_EQ(RecordType::kData, next());
  EXPECT_EQ(s.tail, std::string(r.data, r.dataSize));
  // This end was sent as incomplete, while the ends of the other items were sent as complete.
  ASSERT_EQ(RecordType::kEndOfItem, next());
  EXPECT_FALSE(r.endOfItem.complete);
  EXPECT_EQ(0x12345678u, r.endOfItem.value);

  ASSERT_EQ(RecordType::kFCFileHeader, next());
  const vsstream::FCFileHeader& c = r.fcFileHeader;
  EXPECT_EQ("\\vm-1\\fc\\node.txt", c.name);
  EXPECT_EQ(s.node.size(), c.size);
  EXPECT_EQ(LONG_MIN, c.p3);
  EXPECT_TRUE(c.p4);
  EXPECT_FALSE(c.p5);
  EXPECT_EQ(-7, c.p6);
  EXPECT_EQ(99u, c.p7);
  EXPECT_EQ(-100, c.p8);
  EXPECT_EQ(1ULL << 63, c.p9);
  EXPECT_TRUE(c.p10);
  EXPECT_FALSE(c.p11);
  // Entry i is argument 12 + i of sendFCFileHeader: 16384, for example, is entry 2 and so argument
  // 14.
  const uint64_t attributes[10] = {1, 2, 16384, 0xFFFFFFFFULL, 5, 6, 7, 8, 9, ULLONG_MAX};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attributes[i], c.attributes[i]) << "parameter " << (12 + i);
  ASSERT_EQ(RecordType::kData, next());
  EXPECT_EQ(s.node, std::string(r.data, r.dataSize));
  ASSERT_EQ(RecordType::kEndOfItem, next());

  ASSERT_EQ(RecordType::kDiskReadCompleted, next());
  EXPECT_EQ("vm-1", r.diskReadCompleted.vm);
  EXPECT_EQ("disk1", r.diskReadCompleted.diskName);
  EXPECT_EQ("change-42", r.diskReadCompleted.changeId);
  ASSERT_EQ(RecordType::kVMReadCompleted, next());
  EXPECT_EQ("vm-1", r.vmReadCompleted.vm);

  // The record carries the whole identity and not just the changed field, so the realm id and the
  // token are checked along with the new file id.
  ASSERT_EQ(RecordType::kIdentity, next());
  EXPECT_EQ(10u, r.identity.archiveFileId);
  EXPECT_EQ(7u, r.identity.realmId);
  EXPECT_EQ("token-abc", r.identity.jobToken);
  // The reader also keeps the identity in force, which has moved from the start record's values to
  // these.
  EXPECT_EQ(10u, reader.CurrentIdentity().archiveFileId);
  ASSERT_EQ(RecordType::kFileHeader, next());
  EXPECT_EQ("\\vm-2", r.fileHeader.name);
  ASSERT_EQ(RecordType::kEndOfItem, next());

  ASSERT_EQ(RecordType::kEnd, next());
  EXPECT_TRUE(r.end.jobSucceeded);
  // types already includes the end record, which does not count itself. Here 19 records were read,
  // so the field must be 18, with the start record included.
  EXPECT_EQ(types.size() - 1, r.end.records);
  // Three file headers and one file-collection header; the disk info and the volume header are not
  // items.
  EXPECT_EQ(4u, r.end.items);
  // 3145728 + 1000 + 4000 = 3150728. The 65536 bytes of the volume header are not part of this
  // sum, and holes have a total of their own.
  EXPECT_EQ(kExtent + s.tail.size() + s.node.size(), r.end.dataBytes);
  EXPECT_EQ(4096u, r.end.holeBytes);
  // The reader has consumed the file to its last byte, so nothing follows the end record.
  EXPECT_EQ(bytes.size(), reader.Offset());

  // After the end record Next returns false as it does on an error; Done and Failed tell the two
  // apart.
  EXPECT_FALSE(reader.Next(&r));
  EXPECT_TRUE(reader.Done());
  EXPECT_FALSE(reader.Failed());
  ::close(fd);
}

TEST(StreamRoundTrip, TotalsAndCountersMatchTheEndRecord) {
  Sample s;
  StreamFile f;
  WriteSample(f.archive(), s);
  // Taken before Finish. Each item has been ended by then, so the item and byte totals are already
  // final, whereas BytesWritten is compared after Finish, which adds the end record.
  PipelineTotals t = f.pipe().Totals();
  const std::string bytes = f.Finish(true);
  EXPECT_EQ(bytes.size(), f.pipe().BytesWritten());
  EXPECT_EQ(4u, t.items);
  EXPECT_EQ(4096u, t.holeBytes);
  EXPECT_EQ(kExtent + s.tail.size() + s.node.size(), t.dataBytes);
}

// Item level: what a restore or a listing sees, in order.
class EventLog : public vsstream::ItemVisitor {
 public:
  std::vector<std::string> events;
  std::string data;  // all data of all items, in order
  bool OnStart(const vsstream::StartInfo& s) override {
    return Add("start afile=" + std::to_string(s.identity.archiveFileId));
  }
  bool OnIdentity(const vsstream::Identity& i) override {
    return Add("identity afile=" + std::to_string(i.archiveFileId));
  }
  bool OnDiskInfo(const vsstream::DiskInfo& d) override { return Add("diskinfo " + d.name); }
  bool OnVolHeader(const vsstream::VolHeader& h) override {
    return Add("volheader " + h.name + " " + std::to_string(h.size));
  }
  bool OnItemBegin(const vsstream::Item& i) override {
    // Both kinds of header arrive through this one callback; the prefix keeps them apart in the
    // log.
    return Add(std::string(i.fileCollection ? "fc " : "item ") + i.Name() + " " + std::to_string(i.Size()));
  }
  bool OnItemData(const vsstream::Item&, uint64_t offset, const char* p, size_t size) override {
    // Copies the bytes, so the log does not depend on how long the decoder keeps its buffer.
    data.append(p, size);
    return Add("data " + std::to_string(offset) + "+" + std::to_string(size));
  }
  bool OnItemHole(const vsstream::Item&, uint64_t offset, uint64_t size) override {
    return Add("hole " + std::to_string(offset) + "+" + std::to_string(size));
  }
  bool OnItemEnd(const vsstream::Item& i, const vsstream::EndOfItem& e) override {
    // The position counts holes as well as data, so the large item ends at 3150824 although only
    // 3146728 bytes of data were sent for it.
    return Add(std::string("eof ") + (e.complete ? "complete" : "incomplete") + (e.implicit ? " implicit" : "") +
               " at " + std::to_string(i.position));
  }
  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& d) override {
    return Add("disk done " + d.diskName + " " + d.changeId);
  }
  bool OnVMReadCompleted(const vsstream::VMReadCompleted& v) override { return Add("vm done " + v.vm); }
  bool OnEnd(const vsstream::EndInfo& e) override { return Add(e.jobSucceeded ? "end ok" : "end failed"); }

 private:
  // Returns true because a visitor that returns false stops the decoder, and the log needs the
  // stream to its end.
  bool Add(const std::string& e) {
    events.push_back(e);
    return true;
  }
};

TEST(StreamRoundTrip, ItemViewShowsItemsInOrderWithOffsets) {
  Sample s;
  StreamFile f;
  WriteSample(f.archive(), s);
  // A job reported as failed still gives a stream that decodes without error; the difference shows
  // only in the last event, "end failed".
  f.Finish(false);

  EventLog log;
  std::string error;
  ASSERT_TRUE(vsstream::DecodeFile(f.path(), &log, &error)) << error;
  const std::string extent = std::to_string(kExtent);
  // Offsets are relative to the item. The hole moves the position on like data does, so the second
  // piece starts at 3145728 + 4096 = 3149824, and the next item begins at 0 again.
  const std::vector<std::string> expected = {
      "start afile=9",
      "item \\vm-1 0",
      "eof complete at 0",
      "diskinfo disk1",
      "volheader disk1 65536",
      "item \\vm-1\\disk1\\Extent5 " + std::to_string(kExtent + 5096),
      "data 0+" + extent,
      "hole " + extent + "+4096",
      "data " + std::to_string(kExtent + 4096) + "+1000",
      "eof incomplete at " + std::to_string(kExtent + 5096),
      "fc \\vm-1\\fc\\node.txt 4000",
      "data 0+4000",
      "eof complete at 4000",
      "disk done disk1 change-42",
      "vm done vm-1",
      "identity afile=10",
      "item \\vm-2 0",
      "eof complete at 0",
      "end failed",
  };
  EXPECT_EQ(expected, log.events);
  // The hole adds no bytes to the collected data, and neither does the volume header, which has a
  // callback of its own.
  EXPECT_EQ(s.extent + s.tail + s.node, log.data);
}

TEST(StreamRoundTrip, StreamWithoutItemsHoldsIdentityAndEnd) {
  StreamFile f;
  f.archive().SetArchiveFileId(1, 2, 3);
  // A null token is accepted and must not spoil the stream.
  f.archive().SetJobToken(nullptr);
  const std::string bytes = f.Finish(true);
  std::vector<RecordSpan> spans = Spans(bytes);
  // Setting the identity sends nothing by itself: it is carried by the start record, so just that
  // and the end record are there.
  ASSERT_EQ(2u, spans.size());
  EXPECT_EQ(RecordType::kStart, spans[0].type);
  EXPECT_EQ(RecordType::kEnd, spans[1].type);
  EXPECT_TRUE(Check(bytes).itemsOk);
}

TEST(StreamRoundTrip, IdentitySetBeforeInitReachesTheStartRecord) {
  testsupport::TempDir dir;
  int fd = ::open((dir / "s").c_str(), O_CREAT | O_WRONLY, 0600);
  CPipelayer pipe(fd);
  vsSim sim;
  vsArchive a(nullptr, nullptr, &sim, "");
  // The endpoint and the writer are built by hand here, because these setters have to run before
  // init attaches the writer to the pipeline.
  a.SetArchiveFileId(11, 12, 13);
  a.SetJobId(99);
  a.SetJobToken("t");
  ASSERT_EQ(0, a.init(&pipe, nullptr, ""));
  ASSERT_EQ(0, a.sendVMReadCompleted("vm"));
  // The writer closes first, then the host ends the stream, and the descriptor is closed last.
  ASSERT_EQ(0, a.close(true));
  ASSERT_TRUE(pipe.Close(true));
  ::close(fd);

  std::unique_ptr<vsstream::RecordReader> reader = vsstream::RecordReader::Open(dir / "s", nullptr);
  ASSERT_TRUE(reader);
  vsstream::Record r;
  ASSERT_TRUE(reader->Next(&r));
  EXPECT_EQ(11u, r.start.identity.realmId);
  EXPECT_EQ(12u, r.start.identity.archiveGroupId);
  EXPECT_EQ(13u, r.start.identity.archiveFileId);
  EXPECT_EQ(99, r.start.identity.jobId);
  EXPECT_EQ("t", r.start.identity.jobToken);
}

TEST(StreamRoundTrip, FileLevelArchiveFileIdKeepsTheOtherIdentityValues) {
  testsupport::TempDir dir;
  int fd = ::open((dir / "s").c_str(), O_CREAT | O_WRONLY, 0600);
  {
    // The block destroys the endpoint before the descriptor it writes to is closed.
    CPipelayer pipe(fd);
    pipe.SetArchiveFileId(1, 2, 3);
    // The overload with one argument replaces the file id alone: 3 becomes 44, while 1 and 2 stay.
    pipe.SetArchiveFileId(44u);
    pipe.SetJobId(-1);
    // No record was sent, yet Close gives a stream with a start record, which carries the identity
    // as it stands now.
    ASSERT_TRUE(pipe.Close(true));
  }
  ::close(fd);
  std::unique_ptr<vsstream::RecordReader> reader = vsstream::RecordReader::Open(dir / "s", nullptr);
  vsstream::Record r;
  ASSERT_TRUE(reader->Next(&r));
  EXPECT_EQ(1u, r.start.identity.realmId);
  EXPECT_EQ(2u, r.start.identity.archiveGroupId);
  EXPECT_EQ(44u, r.start.identity.archiveFileId);
  // The job id is signed, so -1 must come back as -1 and not as a large positive number.
  EXPECT_EQ(-1, r.start.identity.jobId);
}

TEST(StreamRoundTrip, OpenOfAMissingFileNamesIt) {
  std::string error;
  EXPECT_FALSE(vsstream::RecordReader::Open("/nonexistent/stream.bin", &error));
  // The message must name both the path and the error, since the caller gets no reader object to
  // ask.
  EXPECT_NE(std::string::npos, error.find("/nonexistent/stream.bin")) << error;
  EXPECT_NE(std::string::npos, error.find("ENOENT")) << error;
}

}  // namespace
