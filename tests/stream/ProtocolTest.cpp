// Order rules: sends out of order are refused and the stream stays
// decodable; items left open are ended implicitly; close and the host's
// Close behave as documented; the observer sees the progress.
#include "StreamFixture.h"

using namespace streamtest;
using vsstream::RecordType;

namespace {

// Fills the arguments that these tests don't look at with zeros and fixed flags, and returns the
// writer's status. On 0 an item is open, and the caller decides how it ends. The declared size
// need not match what follows: one test declares 10 bytes and sends 3.
int Header(vsArchive& a, const std::string& name, unsigned long long size = 0) {
  return a.sendFileHeader(name, size, 0, false, false, false, 0, 0, 0, 0, false, true, false);
}

// Reduces a stream to the order of its record types. The start and end records are included, so in
// a plain stream the first file header is at index 1.
std::vector<RecordType> Types(const std::string& bytes) {
  std::vector<RecordType> types;
  for (const RecordSpan& s : Spans(bytes)) types.push_back(s.type);
  return types;
}

// The end-of-file records of a stream, in order.
std::vector<vsstream::EndOfItem> Ends(const std::string& bytes) {
  std::vector<vsstream::EndOfItem> ends;
  int fd = MemoryFd(bytes);
  vsstream::RecordReader reader(fd);
  vsstream::Record r;
  // Next returns false both after the end record and on a stream it can't read further, and the
  // two are not told apart here. Callers judge the stream itself with Check.
  while (reader.Next(&r)) {
    if (r.type == RecordType::kEndOfItem) ends.push_back(r.endOfItem);
  }
  ::close(fd);
  return ends;
}

TEST(StreamProtocol, ItemBodyOutsideAnItemIsRefusedAndNotWritten) {
  StreamFile f;
  vsArchive& a = f.archive();
  const char data[4] = {1, 2, 3, 4};
  EXPECT_EQ(VSARCHIVE_ERR_ORDER, a.allocateAndSendDataBuffer(data, 4));
  EXPECT_EQ(VSARCHIVE_ERR_ORDER, a.sendHole(10));
  EXPECT_EQ(VSARCHIVE_ERR_ORDER, a.sendEOF(true, 0));
  // lastError describes the latest refusal, here that of sendEOF.
  EXPECT_NE(std::string::npos, a.lastError().find("outside an item")) << a.lastError();
  ASSERT_EQ(0, Header(a, "\\f"));
  ASSERT_EQ(0, a.sendEOF(true, 0));
  // sendEOF puts the writer back to the state before the header, so the same hole is refused
  // again.
  EXPECT_EQ(VSARCHIVE_ERR_ORDER, a.sendHole(10)) << "after the item's end";
  // A refused call is the caller's mistake and not a failure of the pipeline, so the endpoint
  // stays usable and Finish can still write a proper end.
  EXPECT_FALSE(f.pipe().HasError());

  const std::string bytes = f.Finish();
  // Four body sends were refused, three before the item and one after it. The exact list shows
  // that none of them left a record behind.
  EXPECT_EQ(
      (std::vector<RecordType>{RecordType::kStart, RecordType::kFileHeader, RecordType::kEndOfItem, RecordType::kEnd}),
      Types(bytes));
  EXPECT_TRUE(Check(bytes).itemsOk);
}

// Pairs a send with the record type it must produce. The lambdas in the table convert to plain
// function pointers, which works only while they capture nothing.
struct LeftOpenCase {
  const char* what;
  int (*next)(vsArchive&);  // what comes while the item is open
  RecordType nextType;
};

TEST(StreamProtocol, AnItemLeftOpenIsEndedImplicitly) {
  const LeftOpenCase cases[] = {
      {"a new item", [](vsArchive& a) { return Header(a, "\\next"); }, RecordType::kFileHeader},
      {"a file-collection item",
       [](vsArchive& a) {
         return a.sendFCFileHeader("\\fc", 0, 0, false, false, 1, 0, 0, 0, false, true, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
       },
       RecordType::kFCFileHeader},
      {"a disk info", [](vsArchive& a) { return a.sendDiskInfo("vm", "d", "v", 3, 0, 0, 1, 1, 1); },
       RecordType::kDiskInfo},
      {"a volume header", [](vsArchive& a) { return a.sendVolHeaderInfo("vm", "d", "xy", 2); }, RecordType::kVolHeader},
      {"a disk notice", [](vsArchive& a) { return a.sendDiskReadCompleted("vm", "d", ""); },
       RecordType::kDiskReadCompleted},
      {"a VM notice", [](vsArchive& a) { return a.sendVMReadCompleted("vm"); }, RecordType::kVMReadCompleted},
  };
  for (const LeftOpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    StreamFile f;
    vsArchive& a = f.archive();
    // The item declares 10 bytes and gets 3, so it is unfinished when the next send arrives.
    ASSERT_EQ(0, Header(a, "\\open", 10));
    ASSERT_EQ(0, a.allocateAndSendDataBuffer("abc", 3));
    ASSERT_EQ(0, c.next(a));
    const std::string bytes = f.Finish();
    std::vector<RecordType> types = Types(bytes);
    // Start, file header and data take indexes 0 to 2, so the implicit end must be at 3 and the
    // new record at 4. The check on the size comes first because both are indexed directly.
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(RecordType::kEndOfItem, types[3]);
    EXPECT_EQ(c.nextType, types[4]);
    std::vector<vsstream::EndOfItem> ends = Ends(bytes);
    // The first two cases open an item of their own, which Finish has to end too. The number of
    // ends therefore differs by case, and only the first belongs to the item left open.
    ASSERT_GE(ends.size(), 1u);
    // The two flags let a reader tell this end from one the writer sent with sendEOF(true, 0).
    EXPECT_FALSE(ends[0].complete);
    EXPECT_TRUE(ends[0].implicit);
    Verdict v = Check(bytes);
    EXPECT_TRUE(v.itemsOk) << v.itemError;
  }
}

TEST(StreamProtocol, CloseOfTheWriterEndsAnOpenItemAndDetaches) {
  StreamFile f;
  vsArchive& a = f.archive();
  ASSERT_EQ(0, Header(a, "\\open"));
  EXPECT_EQ(0, a.close(true));
  // Asked before the host closes, so it must be the writer's close that ended the item.
  EXPECT_FALSE(f.pipe().ItemOpen());
  // A writer that was attached and then closed reports CLOSED, whereas one that was never attached
  // reports NOT_ATTACHED.
  EXPECT_EQ(VSARCHIVE_ERR_CLOSED, Header(a, "\\late"));
  EXPECT_EQ(VSARCHIVE_ERR_CLOSED, a.sendVMReadCompleted("vm"));
  EXPECT_EQ(0, a.close(true)) << "a second close does nothing";
  // The writer's close never ends the stream: the host does.
  EXPECT_FALSE(f.pipe().IsClosed());
  // The file stops on a record boundary, so the reader reports the cut at the offset equal to the
  // file's size, not inside a record.
  EXPECT_EQ("offset " + std::to_string(f.Bytes().size()) + ": the stream ends without an end record (cut stream)",
            Check(f.Bytes()).recordError);
  ASSERT_TRUE(f.pipe().Close(true));
  const std::string bytes = testsupport::ReadFile(f.path());
  EXPECT_TRUE(Check(bytes).itemsOk);
  // Exactly one end: the host's Close must not end again the item that the writer's close had
  // already ended.
  ASSERT_EQ(1u, Ends(bytes).size());
  EXPECT_TRUE(Ends(bytes)[0].implicit);
}

TEST(StreamProtocol, HostCloseEndsAnItemTheWriterLeftOpen) {
  StreamFile f;
  ASSERT_EQ(0, Header(f.archive(), "\\open"));
  // The writer is not closed first, so the endpoint itself has to add the item's end before the
  // end record. Passing false still gives a stream with an end record.
  ASSERT_TRUE(f.pipe().Close(false));
  const std::string bytes = testsupport::ReadFile(f.path());
  EXPECT_EQ(
      (std::vector<RecordType>{RecordType::kStart, RecordType::kFileHeader, RecordType::kEndOfItem, RecordType::kEnd}),
      Types(bytes));
  EXPECT_TRUE(Check(bytes).itemsOk);
}

TEST(StreamProtocol, SendsAfterTheHostClosedArePipelineClosedErrors) {
  StreamFile f;
  ASSERT_TRUE(f.pipe().Close(true));
  // Taken after the first Close and compared at the end of the test, so a byte added by the late
  // sends or by the second Close would show.
  const std::string bytes = testsupport::ReadFile(f.path());
  vsArchive& a = f.archive();
  // The writer was not closed itself; it learns from the endpoint that the stream is over.
  EXPECT_EQ(VSARCHIVE_ERR_CLOSED, Header(a, "\\late"));
  EXPECT_TRUE(a.isError(a.sendVMReadCompleted("vm")));
  // Unlike the writer's close, which returns 0 when repeated, a second Close of the host returns
  // false. It sets LastError but not HasError, because the finished stream is unharmed.
  EXPECT_FALSE(f.pipe().Close(true)) << "a second Close";
  EXPECT_EQ("the pipeline is already closed", f.pipe().LastError());
  EXPECT_FALSE(f.pipe().HasError());
  EXPECT_EQ(bytes, testsupport::ReadFile(f.path())) << "nothing was added";
  EXPECT_TRUE(Check(bytes).itemsOk);
}

TEST(StreamProtocol, AWriterNotAttachedRefusesEverySend) {
  vsSim sim;
  vsArchive a(nullptr, nullptr, &sim, "");
  EXPECT_EQ(VSARCHIVE_ERR_NOT_ATTACHED, a.init(nullptr, nullptr, ""));
  EXPECT_EQ(VSARCHIVE_ERR_NOT_ATTACHED, Header(a, "\\x"));
  EXPECT_EQ(VSARCHIVE_ERR_NOT_ATTACHED, a.sendHole(1));
  // Both outputs start with values other than zero and null, so the null buffer below must have
  // been set by the refused call.
  unsigned long granted = 1;
  void* buffer = &granted;
  EXPECT_EQ(VSARCHIVE_ERR_NOT_ATTACHED, a.allocateBuffer(10, &granted, &buffer));
  EXPECT_EQ(nullptr, buffer);
  // Closing succeeds even though nothing was ever attached.
  EXPECT_EQ(0, a.close(true));
}

TEST(StreamProtocol, BadArgumentsAreRefused) {
  StreamFile f;
  vsArchive& a = f.archive();
  // A volume header needs no open item, so the null pointer with a length of 10 is the reason for
  // this refusal.
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT, a.sendVolHeaderInfo("vm", "d", nullptr, 10));
  // An item must be open for the data checks below, or they would fail with ERR_ORDER instead.
  ASSERT_EQ(0, Header(a, "\\f"));
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT, a.allocateAndSendDataBuffer(nullptr, 10));
  char one = 1;
  // Refused before the memory is looked at.
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT,
            a.allocateAndSendDataBuffer(&one, static_cast<unsigned long>(vsstream::kMaxPayload) + 1));
  EXPECT_NE(std::string::npos, a.lastError().find("above the limit")) << a.lastError();
  EXPECT_EQ(0, a.allocateAndSendDataBuffer(nullptr, 0)) << "an empty block needs no memory";
  EXPECT_EQ(0, a.sendEOF(true, 0));
  EXPECT_FALSE(f.pipe().HasError());
  EXPECT_TRUE(Check(f.Finish()).itemsOk);
}

TEST(StreamProtocol, EndpointRefusesRecordsAWriterMayNotSend) {
  StreamFile f;
  // These calls go past vsArchive straight to the endpoint, to show that it checks records on its
  // own.
  CPipelayer& p = f.pipe();
  std::string start;
  // The start and end bodies are properly encoded, so those two records are refused for their type
  // and not for a malformed body.
  vsstream::EncodeStart(vsstream::StartInfo(), &start);
  std::string end;
  vsstream::EncodeEnd(vsstream::EndInfo(), &end);
  const struct {
    uint16_t type;
    std::string body;
  } cases[] = {
      {vsstream::TypeCode(RecordType::kStart), start},      {vsstream::TypeCode(RecordType::kEnd), end},
      {vsstream::TypeCode(RecordType::kIdentity), ""},      {0x0777, "x"},
      {vsstream::TypeCode(RecordType::kDiskInfo), "short"}, {vsstream::TypeCode(RecordType::kFileHeader), "xx"},
  };
  // The table mixes types reserved for the endpoint, an unknown code, and permitted types whose
  // bodies are too short to decode.
  for (const auto& c : cases) {
    EXPECT_EQ(CPipelayer::kWriteInvalid, p.WriteRecord(c.type, c.body.data(), c.body.size()))
        << vsstream::TypeName(c.type);
  }
  // Hole and data records need an open item, so with one open the next two refusals come from
  // their contents: a hole body of 3 bytes, and a null second piece said to hold 5.
  ASSERT_EQ(0, Header(f.archive(), "\\f"));
  EXPECT_EQ(CPipelayer::kWriteInvalid, p.WriteRecord(vsstream::TypeCode(RecordType::kHole), "abc", 3));
  EXPECT_EQ(CPipelayer::kWriteInvalid, p.WriteRecord(vsstream::TypeCode(RecordType::kData), nullptr, 0, nullptr, 5));
  EXPECT_FALSE(p.HasError());
  EXPECT_TRUE(Check(f.Finish()).itemsOk);
}

TEST(StreamProtocol, IsErrorRecognisesEveryStatus) {
  vsSim sim;
  vsArchive a(nullptr, nullptr, &sim, "");
  EXPECT_FALSE(a.isError(VSARCHIVE_OK));
  for (int status : {VSARCHIVE_ERR_PIPELINE, VSARCHIVE_ERR_NOT_ATTACHED, VSARCHIVE_ERR_ORDER, VSARCHIVE_ERR_ARGUMENT,
                     VSARCHIVE_ERR_CLOSED, VSARCHIVE_ERR_NO_MEMORY}) {
    EXPECT_TRUE(a.isError(status)) << status;
    // Also catches a status that falls back to the text for success.
    EXPECT_STRNE("ok", vsArchive::statusText(status));
  }
}

// Keeps names and sizes as text in the order of the calls and adds up the byte counts, so that a
// test can compare them after the stream is finished.
class Progress : public PipelineObserver {
 public:
  std::vector<std::string> disks;
  std::vector<std::string> items;
  unsigned long long data = 0;
  unsigned long long holes = 0;
  void OnDiskInfo(const std::string& vm, const std::string& name, unsigned long long size) override {
    disks.push_back(vm + "/" + name + " " + std::to_string(size));
  }
  void OnItem(const std::string& name, unsigned long long size, bool) override {
    items.push_back(name + " " + std::to_string(size));
  }
  void OnData(unsigned long long bytes) override { data += bytes; }
  void OnHole(unsigned long long bytes) override { holes += bytes; }
};

TEST(StreamProtocol, ObserverSeesDisksItemsDataAndHoles) {
  StreamFile f;
  Progress progress;
  f.pipe().SetObserver(&progress);
  vsArchive& a = f.archive();
  ASSERT_EQ(0, a.sendDiskInfo("vm", "disk1", "", 3, 0, 0, 5000, 1000, 5));
  ASSERT_EQ(0, Header(a, "\\vm\\disk1\\Extent0", 1000));
  ASSERT_EQ(0, a.allocateAndSendDataBuffer(std::string(1000, 'a').data(), 1000));
  ASSERT_EQ(0, a.sendEOF(true, 0));
  ASSERT_EQ(0, Header(a, "\\vm\\disk1\\Extent1", 1000));
  ASSERT_EQ(0, a.sendHole(1000));
  ASSERT_EQ(0, a.sendEOF(true, 0));
  // Had the refused hole been reported, the sum would be 1007 and not 1000.
  EXPECT_EQ(VSARCHIVE_ERR_ORDER, a.sendHole(7)) << "refused records are not counted";
  // Detaching has two uses: the next header must not be reported, and progress, declared after f,
  // is destroyed before it, so the endpoint must not keep the pointer.
  f.pipe().SetObserver(nullptr);
  ASSERT_EQ(0, Header(a, "\\unseen"));
  f.Finish();

  EXPECT_EQ(std::vector<std::string>{"vm/disk1 5000"}, progress.disks);
  EXPECT_EQ((std::vector<std::string>{"\\vm\\disk1\\Extent0 1000", "\\vm\\disk1\\Extent1 1000"}), progress.items);
  EXPECT_EQ(1000u, progress.data);
  EXPECT_EQ(1000u, progress.holes);
}

TEST(StreamProtocol, UnchangedIdentityWritesNoRecordAndAChangeWritesOne) {
  StreamFile f;
  vsArchive& a = f.archive();
  // Identity set before the first record goes into the start record, which is why the expected
  // list has no identity record ahead of the first notice.
  a.SetArchiveFileId(1, 2, 3);
  a.SetJobId(4);
  a.SetJobToken("t");
  ASSERT_EQ(0, a.sendVMReadCompleted("a"));
  for (int i = 0; i < 3; ++i) {  // every OpenArchiveFile sets the same values again
    a.SetArchiveFileId(1, 2, 3);
    a.SetJobId(4);
    a.SetJobToken("t");
  }
  ASSERT_EQ(0, a.sendVMReadCompleted("b"));
  // Two setters change the identity before the next send. The expected list holds a single
  // identity record for both, placed just before the record that follows.
  a.SetJobToken("u");
  a.SetArchiveFileId(1, 2, 6);
  ASSERT_EQ(0, a.sendVMReadCompleted("c"));
  EXPECT_EQ((std::vector<RecordType>{RecordType::kStart, RecordType::kVMReadCompleted, RecordType::kVMReadCompleted,
                                     RecordType::kIdentity, RecordType::kVMReadCompleted, RecordType::kEnd}),
            Types(f.Finish()));
}

}  // namespace
