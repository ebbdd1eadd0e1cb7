// Compressed streams (setting "sCompression"): the decoder gives back
// exactly what the writer was sent, whatever the compression threads did;
// the stream says version 2.x, stores data that does not shrink as plain
// data records, and refuses any damaged byte of a compressed record.
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "StreamFixture.h"
#include "interfaces/CAutoMemory.h"

using namespace streamtest;
using vsstream::RecordType;

namespace {

// Each item's bytes (data and holes, in place) and how it ended.
class ContentVisitor : public vsstream::ItemVisitor {
 public:
  // Starts one text per item, which the later callbacks extend through items.back(), so they rely
  // on this call coming first.
  bool OnItemBegin(const vsstream::Item& item) override {
    items.push_back(item.Name() + ":");
    return true;
  }
  bool OnItemData(const vsstream::Item&, uint64_t offset, const char* data, size_t size) override {
    std::string& text = items.back();
    // Every call adds its own offset, so two streams compare equal only if their data also arrives
    // in the same pieces, not merely with the same bytes.
    text += " @" + std::to_string(offset) + " data " + std::string(data, size);
    return true;
  }
  bool OnItemHole(const vsstream::Item&, uint64_t offset, uint64_t size) override {
    items.back() += " @" + std::to_string(offset) + " hole " + std::to_string(size);
    return true;
  }
  bool OnItemEnd(const vsstream::Item& item, const vsstream::EndOfItem& end) override {
    items.back() += end.complete ? " complete" : " failed";
    // The totals are taken at the item's end, when its counts are complete: the bytes as they lie
    // in the stream and the bytes they stand for. The two are equal when nothing is compressed.
    stored += item.storedDataBytes;
    original += item.dataBytes;
    return true;
  }
  std::vector<std::string> items;
  uint64_t stored = 0;
  uint64_t original = 0;
};

struct Decoded {
  bool ok = false;
  std::string error;
  ContentVisitor content;
  vsstream::StartInfo start;
};

// Decodes a whole stream held in memory. The error and the start information are copied out
// because reader and decoder end with this function, and they are filled in for a refused stream
// too.
Decoded Decode(const std::string& bytes) {
  Decoded d;
  int fd = MemoryFd(bytes);
  vsstream::RecordReader reader(fd);
  vsstream::ItemDecoder decoder(&reader);
  d.ok = decoder.Run(&d.content);
  d.error = decoder.Error();
  d.start = reader.Start();
  ::close(fd);
  return d;
}

// The same size and seed give the same bytes on each call, which lets one run be compared with
// another. Seven short words repeated at random compress well; the last one is cut to fit the
// size.
std::string TextLike(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"extent ", "disk ", "vm ", "snapshot ", "change ", "id\n", "0042 "};
  std::string out;
  while (out.size() < n) out += kWords[rng() % 7];
  out.resize(n);
  return out;
}

// Takes the low byte of each random number, leaving the compressor no repetition to use.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A disk of compressible, incompressible and tiny extents, holes, a failed
// extent and many small records of a file collection's node.
std::string WriteSample() {
  StreamFile f;
  vsArchive& a = f.archive();
  a.SetArchiveFileId(1, 2, 3);
  // One extent for each case: 1 MiB of text, 256 KiB that do not shrink, 64 KiB of zeros, 300
  // bytes of text and 16 KiB of text. The record counts in the test below depend on this list.
  const std::string extents[] = {TextLike(1 << 20, 1), Random(256 << 10, 2), std::string(64 << 10, '\0'),
                                 TextLike(300, 3), TextLike(16 << 10, 4)};
  EXPECT_EQ(0, a.sendFileHeader("\\vm\\d", 8 << 20, 0, true, false, false, 0, 1 << 20, 0, 0, false, true, false));
  EXPECT_EQ(0, a.sendEOF(true, 0));
  int n = 1;
  for (const std::string& e : extents) {
    std::string name = "\\vm\\d\\Extent" + std::to_string(n++);
    // The declared size covers the data and the 4096 byte hole that follows it.
    EXPECT_EQ(0, a.sendFileHeader(name, e.size() + 4096, 0, false, false, false, 0, 0, 0, 0, false, true, false));
    EXPECT_EQ(0, a.allocateAndSendDataBuffer(e.data(), e.size()));
    EXPECT_EQ(0, a.sendHole(4096));
    // n was already raised when the name was built, so it is 4 for Extent3: the extent of zeros is
    // the one that ends as failed.
    EXPECT_EQ(0, a.sendEOF(n != 4, 0));
  }
  EXPECT_EQ(0, a.sendFCFileHeader("\\vm\\fc\\node", 40 * 4096, 1, false, false, 1, 0, 0, 0, false, true, 0, 0, 16384, 0,
                                  0, 0, 0, 0, 0, 0));
  for (int i = 0; i < 40; ++i) {
    // Seeds 10 to 49 make each piece differ, so pieces that changed places would show in the
    // decoded text.
    std::string piece = TextLike(4096, 10 + static_cast<unsigned>(i));
    EXPECT_EQ(0, a.allocateAndSendDataBuffer(piece.data(), piece.size()));
  }
  EXPECT_EQ(0, a.sendEOF(true, 0));
  EXPECT_EQ(0, a.sendDiskReadCompleted("vm", "d", "c1"));
  return f.Finish(true);
}

int CountOf(const std::vector<RecordSpan>& spans, RecordType type) {
  int n = 0;
  for (const RecordSpan& s : spans) n += s.type == type;
  return n;
}

// The same calls must give the same content with several compression threads, with one, and with
// writes made synchronously. The modes also differ in level: the default, 1 and 9.
const WriteMode kCompressedModes[] = {
    {"four threads", true, "<value name=\"sCompression\">zstd</value><value name=\"nCompressThreads\">4</value>"},
    {"one thread", true, "<value name=\"sCompression\">zstd:1</value><value name=\"nCompressThreads\">1</value>"},
    {"caller's thread", false, "<value name=\"sCompression\">zstd:9</value><value name=\"bSyncWrites\">1</value>"},
};

TEST(CompressedStream, DecodesToExactlyWhatWasSentInEveryMode) {
  std::string plain;
  {
    // Each mode lives in a scope of its own, so its settings are gone before the next stream is
    // written.
    ScopedWriteMode mode(kWriteModes[0]);
    plain = WriteSample();
  }
  Decoded expected = Decode(plain);
  ASSERT_TRUE(expected.ok) << expected.error;
  EXPECT_EQ(vsstream::kVersionMajor, expected.start.versionMajor);
  EXPECT_EQ(0, CountOf(Spans(plain), RecordType::kCompressedData));
  EXPECT_EQ(expected.content.stored, expected.content.original);

  for (const WriteMode& m : kCompressedModes) {
    SCOPED_TRACE(m.name);
    std::string packed;
    {
      ScopedWriteMode mode(m);
      packed = WriteSample();
    }
    Decoded got = Decode(packed);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(vsstream::kCompressedVersionMajor, got.start.versionMajor);
    EXPECT_EQ(vsstream::kVersionMinor, got.start.versionMinor);
    EXPECT_EQ(expected.content.items, got.content.items);
    EXPECT_EQ(expected.content.original, got.content.original);
    // Of the sample's 1,556,780 data bytes only the 262,144 random ones resist compression, which
    // leaves ample room below half, 778,390.
    EXPECT_LT(got.content.stored, expected.content.stored / 2);
    EXPECT_LT(packed.size(), plain.size() / 2);
    // The random extent and the records below the threshold stay plain.
    const std::vector<RecordSpan> spans = Spans(packed);
    // The three are the 1 MiB text, the zeros and the 16 KiB text; the 40 are the node's pieces of
    // 4096 bytes. The 300 byte extent is one of the two plain records, so the threshold lies above
    // 300 and not above 4096.
    EXPECT_EQ(1 + 2 + 40, CountOf(spans, RecordType::kCompressedData));
    EXPECT_EQ(2, CountOf(spans, RecordType::kData));
  }
}

// A large record that is not data, sent from a pooled buffer as a disk's
// volume header is, keeps its place behind the extents still being
// compressed.
TEST(CompressedStream, ALargeRecordFromAPooledBufferKeepsItsPlaceBehindTheExtents) {
  auto write = [](const WriteMode& m) {
    ScopedWriteMode mode(m);
    StreamFile f;
    vsArchive& a = f.archive();
    a.SetArchiveFileId(1, 2, 3);
    const std::string extent = TextLike(1 << 20, 7);
    CAutoMemory<char> header;
    for (int disk = 1; disk <= 3; ++disk) {
      const std::string name = "d" + std::to_string(disk);
      EXPECT_EQ(0, a.sendFileHeader("\\vm\\" + name + "\\Extent1", 8u << 20, 0, false, false, false, 0, 0, 0, 0, false,
                                    true, false));
      // Eight records of 1 MiB fill the declared 8 MiB and give the compression threads a backlog
      // when the volume header is sent.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(0, a.allocateAndSendDataBuffer(extent.data(), extent.size()));
      EXPECT_EQ(0, a.sendEOF(true, 0));
      header.Allocate(128 << 10);
      header.SetSize(128 << 10);
      std::memset(header.data(), 'a' + disk, 128 << 10);
      EXPECT_EQ(0, a.sendVolHeaderInfo("vm", name, header.data(), 128 << 10));
    }
    return f.Finish(true);
  };
  std::vector<RecordType> plain;
  for (const RecordSpan& span : Spans(write(kWriteModes[0]))) plain.push_back(span.type);
  const std::string packed = write(kCompressedModes[0]);
  std::vector<RecordType> got;
  for (const RecordSpan& span : Spans(packed)) {
    // Compressed and plain data count as the same type here, so the two lists can be compared for
    // order and number of records alone.
    got.push_back(span.type == RecordType::kCompressedData ? RecordType::kData : span.type);
  }
  EXPECT_EQ(plain, got);
  // The types say nothing about the content, so the stream must also decode.
  EXPECT_TRUE(Decode(packed).ok) << Decode(packed).error;
}

TEST(CompressedStream, EveryFlippedByteOfACompressedRecordIsRefusedAtIt) {
  std::string packed;
  {
    ScopedWriteMode mode(kCompressedModes[0]);
    StreamFile f;
    // The stream is decoded once for each byte of the record, so the extent is kept small, yet
    // large enough to be compressed.
    const std::string extent = TextLike(16 << 10, 4);
    EXPECT_EQ(0, f.archive().sendFileHeader("\\vm\\d\\Extent1", extent.size(), 0, false, false, false, 0, 0, 0, 0,
                                            false, true, false));
    EXPECT_EQ(0, f.archive().allocateAndSendDataBuffer(extent.data(), extent.size()));
    EXPECT_EQ(0, f.archive().sendEOF(true, 0));
    packed = f.Finish(true);
  }
  const std::vector<RecordSpan> spans = Spans(packed);
  ASSERT_EQ(1, CountOf(spans, RecordType::kCompressedData));
  // The start record and the file header come first, so the extent's data is the third record; the
  // next check confirms it.
  const RecordSpan& record = spans[2];
  ASSERT_EQ(RecordType::kCompressedData, record.type);
  // The error must name the offset where the record begins, not that of the damaged byte. The
  // colon keeps a longer number with the same first digits from matching.
  const std::string at = "offset " + std::to_string(record.offset) + ": ";
  for (uint64_t i = record.offset; i < record.offset + record.size; ++i) {
    std::string bad = packed;
    // Flipping one bit always changes the byte, whatever its value was.
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    Decoded d = Decode(bad);
    ASSERT_FALSE(d.ok) << "byte " << i;
    ASSERT_TRUE(StartsWith(d.error, at)) << "byte " << i << ": " << d.error;
  }
}

// Records wait in the compression stage as well as in the writer's queue,
// so the failure comes a few extents later than without compression, and
// it stays.
TEST(CompressedStream, AWriteErrorReachesTheSenderAndStays) {
  const std::string extent = TextLike(1 << 20, 5);
  for (const WriteMode& m : kCompressedModes) {
    SCOPED_TRACE(m.name);
    ScopedWriteMode mode(m);
    // There is no file behind descriptor -1, so each write to it fails with EBADF.
    CPipelayer pipe(-1);
    vsSim sim;
    vsArchive a(nullptr, nullptr, &sim, "");
    ASSERT_EQ(0, a.init(&pipe, nullptr, ""));
    ASSERT_EQ(0, a.sendFileHeader("\\e", 0, 0, false, false, false, 0, 0, 0, 0, false, true, false));
    int failedAt = -1;
    // Sending may only queue a record, so the failure can show up some calls later. The loop stops
    // at the first call that reports it; 64 records of 1 MiB must be more than the stages can
    // hold, or the test would fail.
    for (int i = 0; i < 64 && failedAt < 0; ++i) {
      if (a.allocateAndSendDataBuffer(extent.data(), extent.size()) != 0) failedAt = i;
    }
    EXPECT_GE(failedAt, 0);
    EXPECT_NE(std::string::npos, pipe.LastError().find("EBADF")) << pipe.LastError();
    // A later call of another kind must fail as well, and closing must not report success.
    EXPECT_TRUE(a.isError(a.sendVMReadCompleted("vm")));
    EXPECT_FALSE(pipe.Close(false));
    EXPECT_EQ(0u, pipe.BytesWritten());
  }
}

// A record that claims far more than it stores (zeros compress about
// 30 000 to 1) reaches the visitor in bounded pieces at their places, so
// reading it costs one piece of memory, not its claim.
TEST(CompressedStream, ARecordIsHandedOnInBoundedPiecesWhateverItClaims) {
  const uint64_t claim = uint64_t(256) << 20;
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // Announcing the size lets zstd write it into the frame's header, and the compressor refuses to
  // end a frame whose input does not add up to it.
  ZSTD_CCtx_setPledgedSrcSize(ctx, claim);
  const std::string zeros(1 << 20, '\0');
  std::string frame;
  std::string out(ZSTD_CStreamOutSize(), '\0');
  for (uint64_t sent = 0; sent < claim; sent += zeros.size()) {
    ZSTD_inBuffer in = {zeros.data(), zeros.size(), 0};
    // Only the last of the 256 rounds ends the frame. This needs the claim to be a whole multiple
    // of the 1 MiB buffer, otherwise the sum would never equal it.
    const ZSTD_EndDirective mode = sent + zeros.size() == claim ? ZSTD_e_end : ZSTD_e_continue;
    size_t pending = 0;
    // One call may fill the output before it has taken all the input, and at the end zstd may
    // still hold bytes back. The loop therefore runs until the input is used up and, in the last
    // round, until nothing is pending.
    do {
      ZSTD_outBuffer o = {&out[0], out.size(), 0};
      pending = ZSTD_compressStream2(ctx, &o, &in, mode);
      ASSERT_FALSE(ZSTD_isError(pending));
      frame.append(out.data(), o.pos);
    } while (in.pos < in.size || (mode == ZSTD_e_end && pending != 0));
  }
  ZSTD_freeCCtx(ctx);
  // Checks the premise: the frame must be under 268,435 bytes for its claim of 256 MiB to be out
  // of proportion.
  ASSERT_LT(frame.size(), claim / 1000);

  vsstream::FileHeader h;
  h.name = "\\vm\\d\\Extent1";
  // The three extra bytes are the plain record "abc", which follows the compressed one and shows
  // that positions go on correctly behind it.
  h.size = claim + 3;
  std::string header;
  vsstream::EncodeFileHeader(h, &header);
  unsigned char fields[vsstream::kCompressedDataFieldsSize];
  vsstream::EncodeCompressedDataFields(vsstream::CompressionMethod::kZstd, claim, fields);
  vsstream::EndOfItem e;
  e.complete = true;
  std::string eof;
  vsstream::EncodeEndOfItem(e, &eof);
  vsstream::EndInfo end;
  end.jobSucceeded = true;
  end.records = 5;
  end.items = 1;
  // Counts the bytes after decompression, not those stored in the frame.
  end.dataBytes = claim + 3;
  const std::string stream = FrameBuilder()
                                 .Start(vsstream::kCompressedVersionMajor, vsstream::kVersionMinor)
                                 .Frame(RecordType::kFileHeader, header)
                                 .Frame(RecordType::kCompressedData,
                                        std::string(reinterpret_cast<const char*>(fields), sizeof(fields)) + frame)
                                 .Frame(RecordType::kData, "abc")
                                 .Frame(RecordType::kEndOfItem, eof)
                                 .End(end)
                                 .bytes();

  struct Pieces : vsstream::ItemVisitor {
    bool OnItemData(const vsstream::Item& item, uint64_t offset, const char* data, size_t size) override {
      // Each piece must begin where the previous one ended and agree with the item's own position.
      // The flag stays false after one mismatch, so a single check after the run is enough.
      placed = placed && offset == next && item.position == offset;
      next += size;
      largest = std::max(largest, size);
      // Only pieces that begin below the claim must be zeros; what comes at or after it belongs to
      // the plain record and is kept as the tail.
      zeros = zeros && (offset >= claim || std::all_of(data, data + size, [](char c) { return c == 0; }));
      tail = offset >= claim ? std::string(data, size) : tail;
      return true;
    }
    uint64_t claim = 0;
    uint64_t next = 0;
    size_t largest = 0;
    bool placed = true;
    bool zeros = true;
    std::string tail;
  } pieces;
  // Must be set before the run: with 0 every piece would count as tail and the zeros would go
  // unchecked.
  pieces.claim = claim;
  int fd = MemoryFd(stream);
  vsstream::RecordReader reader(fd);
  vsstream::ItemDecoder decoder(&reader);
  EXPECT_TRUE(decoder.Run(&pieces)) << decoder.Error();
  ::close(fd);
  // The pieces must add up to the whole claim and the three bytes, so nothing was dropped to keep
  // them small.
  EXPECT_EQ(claim + 3, pieces.next);
  EXPECT_LE(pieces.largest, vsstream::kInflatePieceBytes);
  EXPECT_TRUE(pieces.placed);
  EXPECT_TRUE(pieces.zeros);
  EXPECT_EQ("abc", pieces.tail);
}

TEST(CompressedStream, AnUnknownCompressionSettingFailsTheEndpoint) {
  ScopedWriteMode mode(kWriteModes[0], "<value name=\"sCompression\">lz4</value>");
  StreamFile f;
  // The bad setting shows as a failure of the first send, and the pipeline's error gives the
  // reason.
  EXPECT_NE(0, f.archive().sendVMReadCompleted("vm"));
  EXPECT_EQ("setting sCompression of section Pipeline: unknown compression 'lz4' (none, zstd or zstd:LEVEL)",
            f.pipe().LastError());
  // Not even a start record may be written, so no stream is left that looks begun.
  EXPECT_EQ("", f.Bytes());
}

TEST(CompressedStream, CompressionSettingsAreParsedStrictly) {
  // Levels 1 to 19 are accepted; 0, 20, a sign, a missing number and trailing letters are refused.
  // Without a level it is 3, even when compression is off.
  struct Case {
    const char* text;
    bool ok;
    bool on;
    int level;
  } cases[] = {{"", true, false, 3},         {"none", true, false, 3},    {"zstd", true, true, 3},
               {"zstd:1", true, true, 1},    {"zstd:19", true, true, 19}, {"zstd:0", false, false, 0},
               {"zstd:20", false, false, 0}, {"zstd:", false, false, 0},  {"zstd:3x", false, false, 0},
               {"zstd:-1", false, false, 0}, {"gzip", false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vsstream::CompressionSetting s;
    std::string why;
    EXPECT_EQ(c.ok, vsstream::ParseCompressionSetting(c.text, &s, &why)) << why;
    // The output of a refused text is not checked, so the last two values in those rows have no
    // meaning.
    if (!c.ok) continue;
    EXPECT_EQ(c.on, s.on);
    EXPECT_EQ(c.level, s.level);
  }
}

}  // namespace
