// Damaged streams: every flipped byte, every cut, spliced records and
// hand-made bad records are rejected with the offset of the record at fault.
#include <zstd.h>

#include <set>

#include "StreamFixture.h"
#include "platform/stream/DataCompression.h"

using namespace streamtest;
using vsstream::RecordType;

namespace {

// A small stream with every record type, so every byte can be tried.
std::string SmallStream(bool jobSucceeded = true) {
  // The helper behind most tests here, which rely on its layout as well as its contents: one data
  // record, preceded by its file header and followed by a hole and an end-of-item. Changing the
  // order or number of sends means checking the tests that step through the spans.
  StreamFile f;
  vsArchive& a = f.archive();
  a.SetArchiveFileId(1, 2, 3);
  a.SetJobId(4);
  a.SetJobToken("tok");
  const std::string block(40, 'b');
  // The tests below flip payload byte 100 and cut after payload byte 120, and one message names
  // 300 payload bytes, so this length cannot change on its own.
  const std::string data(300, 'd');
  EXPECT_EQ(0, a.sendFileHeader("\\vm", 0, 0, true, false, false, 0, 0, 0, 0, false, true, false));
  EXPECT_EQ(0, a.sendEOF(true, 0));
  // Sent between two items. The removal test depends on this, because taking out a record that
  // belongs to no item leaves every item intact.
  EXPECT_EQ(0, a.sendDiskInfo("vm", "d", "v", 3, 0, 16, 1000, 300, 1));
  EXPECT_EQ(0, a.sendVolHeaderInfo("vm", "d", block.data(), block.size()));
  // The declared 600 is the 300 data bytes plus the 300-byte hole that follow. Both must come
  // before the sendEOF that ends this item.
  EXPECT_EQ(0, a.sendFileHeader("\\vm\\d\\Extent0", 600, 0, false, false, false, 0, 0, 0, 0, false, true, false));
  EXPECT_EQ(0, a.allocateAndSendDataBuffer(data.data(), data.size()));
  EXPECT_EQ(0, a.sendHole(300));
  EXPECT_EQ(0, a.sendEOF(true, 0));
  EXPECT_EQ(0, a.sendFCFileHeader("\\vm\\fc\\n", 0, 0, false, false, 1, 0, 0, 0, false, true, 0, 0, 16384, 0, 0, 0, 0,
                                  0, 0, 0));
  EXPECT_EQ(0, a.sendEOF(true, 0));
  EXPECT_EQ(0, a.sendDiskReadCompleted("vm", "d", "c1"));
  a.SetArchiveFileId(1, 2, 5);
  EXPECT_EQ(0, a.sendVMReadCompleted("vm"));
  // The flag ends up in the end record, where the closed-as-failed test reads it back as
  // end.jobSucceeded.
  return f.Finish(jobSucceeded);
}

// Finds the record whose half-open range holds the byte, so a byte equal to offset + size belongs
// to the next record. A byte beyond the last range gets the last record. The spans must not be
// empty, and the result refers into the caller's vector, which has to outlive it.
const RecordSpan& SpanOf(const std::vector<RecordSpan>& spans, uint64_t byte) {
  for (const RecordSpan& s : spans) {
    if (byte >= s.offset && byte < s.offset + s.size) return s;
  }
  return spans.back();
}

// Guards the flip and cut tests, which exercise just the record types that the sample contains.
// The set folds repeats together, such as the three end-of-item records, so 12 counts distinct
// types and not records.
TEST(StreamCorruption, TheSampleCoversEveryRecordType) {
  std::vector<RecordSpan> spans = Spans(SmallStream());
  std::set<RecordType> seen;
  for (const RecordSpan& s : spans) seen.insert(s.type);
  EXPECT_EQ(12u, seen.size());
}

TEST(StreamCorruption, EveryFlippedByteIsRejectedAtItsRecord) {
  const std::string good = SmallStream();
  const std::vector<RecordSpan> spans = Spans(good);
  // Without this check a sample that is already broken would make every flip below look detected.
  ASSERT_TRUE(Check(good).itemsOk);
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with 1 changes the byte whatever its value, for example 0x64 to 0x65, so no round of the
    // loop tests an undamaged stream by accident.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    Verdict v = Check(bad);
    const RecordSpan& at = SpanOf(spans, i);
    // The colon and space belong to the comparison: without them the prefix for offset 12 would
    // also match a message about offset 120.
    const std::string prefix = "offset " + std::to_string(at.offset) + ": ";
    ASSERT_FALSE(v.recordsOk) << "byte " << i << " flipped was not noticed";
    ASSERT_FALSE(v.itemsOk) << "byte " << i;
    EXPECT_TRUE(StartsWith(v.recordError, prefix)) << "byte " << i << ": " << v.recordError;
    // The item decoder has to hand on the record reader's message unchanged, not wrap it or
    // replace it with one of its own.
    EXPECT_EQ(v.recordError, v.itemError);
    // For the first 24 bytes of a record the wording may vary with the field that was hit, so just
    // the offset is compared. From byte 24 on the whole message is fixed, including the type name,
    // which is still intact there.
    if (i - at.offset >= 24) {
      // Past the header check: only the record checksum can see it.
      EXPECT_EQ(prefix + "checksum mismatch in " + vsstream::TypeName(vsstream::TypeCode(at.type)) + " record",
                v.recordError);
    }
  }
}

TEST(StreamCorruption, AFlippedDataByteNamesTheDataRecord) {
  const std::string good = SmallStream();
  const std::vector<RecordSpan> spans = Spans(good);
  for (const RecordSpan& s : spans) {
    if (s.type != RecordType::kData) continue;
    std::string bad = good;
    // The index skips the frame header and lands on byte 100 of the 300-byte payload, so the
    // header still reads correctly and can supply the type name for the message.
    bad[s.offset + vsstream::kFrameHeaderSize + 100] ^= 0x40;
    EXPECT_EQ("offset " + std::to_string(s.offset) + ": checksum mismatch in data record", Check(bad).recordError);
  }
}

TEST(StreamCorruption, EveryCutIsRejected) {
  const std::string good = SmallStream();
  const std::vector<RecordSpan> spans = Spans(good);
  const uint64_t endOffset = spans.back().offset;
  // Length is the number of bytes kept. It stops one short of the full size, because the uncut
  // stream is valid.
  for (size_t length = 0; length < good.size(); ++length) {
    Verdict v = Check(good.substr(0, length));
    ASSERT_FALSE(v.recordsOk) << "cut at " << length << " was not noticed";
    ASSERT_FALSE(v.itemsOk) << "cut at " << length;
    // The byte at index length is the first one lost, so its record is the one the reader was in
    // or about to start. With a record at 50 to 89, keeping 50 bytes reports offset 50 as a
    // missing record, and keeping 51 reports offset 50 as a cut one.
    const RecordSpan& at = SpanOf(spans, length);
    EXPECT_TRUE(StartsWith(v.recordError, "offset " + std::to_string(at.offset) + ": ")) << v.recordError;
    // Must be tested before the boundary case: length 0 is also the offset of the first record,
    // but an empty stream has its own message.
    if (length == 0) {
      EXPECT_EQ("offset 0: empty stream: no start record", v.recordError);
    } else if (length == at.offset) {
      EXPECT_EQ("offset " + std::to_string(length) + ": the stream ends without an end record (cut stream)",
                v.recordError);
    } else {
      // The text stops after "a" so that it matches both "a data record" and "an end record".
      EXPECT_NE(std::string::npos, v.recordError.find("the stream is cut inside a")) << v.recordError;
    }
  }
  // The hardest cut to notice: each remaining record is whole and each item is ended, and the
  // missing end record is the sole sign of the loss.
  EXPECT_EQ("offset " + std::to_string(endOffset) + ": the stream ends without an end record (cut stream)",
            Check(good.substr(0, endOffset)).recordError);
}

TEST(StreamCorruption, ACutInsideADataRecordSaysHowMuchIsThere) {
  const std::string good = SmallStream();
  for (const RecordSpan& s : Spans(good)) {
    if (s.type != RecordType::kData) continue;
    // Keeps the frame header and 120 payload bytes, so the reader knows the full length of 300 and
    // can report both numbers.
    std::string cut = good.substr(0, s.offset + vsstream::kFrameHeaderSize + 120);
    EXPECT_EQ(
        "offset " + std::to_string(s.offset) + ": the stream is cut inside a data record (120 of 300 payload bytes)",
        Check(cut).recordError);
  }
}

// Each record that remains after a splice is undamaged and passes its own checksum. What betrays
// the loss is the end record, which still states the totals of the full stream.
TEST(StreamCorruption, ARemovedRecordIsFoundByTheEndTotals) {
  const std::string good = SmallStream();
  const std::vector<RecordSpan> spans = Spans(good);
  struct Case {
    RecordType removed;
    const char* total;  // the first total that no longer matches
  } cases[] = {{RecordType::kDiskInfo, "records"}, {RecordType::kVMReadCompleted, "records"}};
  for (const Case& c : cases) {
    for (const RecordSpan& s : spans) {
      if (s.type != c.removed) continue;
      std::string spliced = good;
      // Cuts out the frame header and payload together, so the next record begins exactly where
      // the removed one did.
      spliced.erase(s.offset, s.size);
      Verdict v = Check(spliced);
      EXPECT_FALSE(v.recordsOk);
      EXPECT_NE(std::string::npos, v.recordError.find(std::string(" ") + c.total + " but the stream holds"))
          << v.recordError;
    }
  }
  // Removing a whole item (header, data, hole, end) keeps the item rules
  // but not the totals.
  std::string spliced = good;
  // Becomes the byte range of the item around the data record. With the data at index i, its
  // header is at i - 1, the hole at i + 1 and the end-of-item at i + 2, so the range runs from the
  // start of i - 1 to the end of i + 2.
  uint64_t from = 0, to = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].type == RecordType::kData) {
      from = spans[i - 1].offset;
      to = spans[i + 2].offset + spans[i + 2].size;
    }
  }
  spliced.erase(from, to - from);
  Verdict v = Check(spliced);
  EXPECT_FALSE(v.itemsOk);
  // Several totals change when an item goes, so this accepts whichever one the message names.
  EXPECT_NE(std::string::npos, v.recordError.find("the end record counts")) << v.recordError;
}

TEST(StreamCorruption, BytesAfterTheEndRecordAreRejected) {
  const std::string good = SmallStream();
  Verdict v = Check(good + "x");
  EXPECT_FALSE(v.recordsOk);
  // The offset is that of the first surplus byte, which equals the length of the valid stream.
  EXPECT_EQ("offset " + std::to_string(good.size()) + ": unexpected bytes after the end record", v.recordError);
  // Even a second complete and valid stream is surplus: streams cannot be joined end to end.
  Verdict twice = Check(good + good);
  EXPECT_FALSE(twice.recordsOk);
}

TEST(StreamCorruption, AStreamClosedAsFailedIsCompleteAndSaysSo) {
  const std::string bytes = SmallStream(false);
  int fd = MemoryFd(bytes);
  vsstream::RecordReader reader(fd);
  vsstream::Record r;
  // Next returns false both at the proper end and on an error, so Done is needed afterwards to
  // tell them apart. The record keeps what was read last, here the end record.
  while (reader.Next(&r)) {
  }
  EXPECT_TRUE(reader.Done()) << reader.Error();
  EXPECT_EQ(RecordType::kEnd, r.type);
  EXPECT_FALSE(r.end.jobSucceeded);
  ::close(fd);
}

// Takes a plain function pointer, so the lambda passed in must not capture anything.
std::string Payload(void (*encode)(std::string*)) {
  std::string p;
  encode(&p);
  return p;
}

// The count includes the start record but not the end record itself: a start, one record and an
// end need Totals(2), as the accepted stream in the last test shows. The other fields keep their
// defaults, so a stream that holds an item must set them itself.
vsstream::EndInfo Totals(uint64_t records) {
  vsstream::EndInfo e;
  e.jobSucceeded = true;
  e.records = records;
  return e;
}

struct BadStream {
  const char* what;
  std::string bytes;
  std::string error;  // the whole message
};

TEST(StreamCorruption, HandMadeBadRecordsAreRejectedByName) {
  const std::string vmDone = Payload([](std::string* p) { vsstream::EncodeVMReadCompleted({"vm"}, p); });
  std::string diskInfo;
  vsstream::EncodeDiskInfo(vsstream::DiskInfo(), &diskInfo);
  std::string hole;
  vsstream::EncodeHole(5, &hole);
  std::string eof;
  vsstream::EncodeEndOfItem(vsstream::EndOfItem(), &eof);
  std::string header;
  vsstream::FileHeader fh;
  fh.name = "\\x";
  vsstream::EncodeFileHeader(fh, &header);

  // Measured from a built start record instead of written as a number, so the expected offsets
  // follow if that record's size changes.
  const uint64_t second = FrameBuilder().Start().bytes().size();  // offset of the record after the start
  auto at = [&](const std::string& text) { return "offset " + std::to_string(second) + ": " + text; };

  // A record with a huge length but a correct header check.
  unsigned char huge[vsstream::kFrameHeaderSize];
  // One byte above the limit, and no payload is ever supplied. The expected message is about the
  // claimed length and not about a cut, so the length must be judged from the header before the
  // payload is read.
  vsstream::EncodeFrameHeader(vsstream::TypeCode(RecordType::kData), vsstream::kMaxPayload + 1, huge);
  // The size is passed explicitly because a frame header may hold zero bytes, at which a plain C
  // string would stop.
  const std::string hugeFrame(reinterpret_cast<const char*>(huge), sizeof(huge));

  std::string flagged = header;
  flagged[flagged.size() - 1] = 2;  // p13 is neither 0 nor 1

  // Two records, the start and the file header, and one item, so that the totals give no other
  // ground for rejection than the item left open.
  vsstream::EndInfo oneItem = Totals(2);
  oneItem.items = 1;

  // Compressed data records: fields that cannot be, and frames whose
  // checksum is right but whose bytes do not decompress to what they claim.
  const std::string original(100, 'o');
  // Builds the payload of a compressed data record: the encoded fields, then the frame bytes as
  // given, with no check that they agree. The method is a raw number so that a case can pass 7,
  // which is no known method.
  auto packed = [&](uint8_t method, uint64_t originalSize, const std::string& frame) {
    unsigned char fields[vsstream::kCompressedDataFieldsSize];
    vsstream::EncodeCompressedDataFields(static_cast<vsstream::CompressionMethod>(method), originalSize, fields);
    return std::string(reinterpret_cast<const char*>(fields), sizeof(fields)) + frame;
  };
  vsstream::DataCompressor compressor(3);
  std::string frame(vsstream::DataCompressor::Bound(original.size()), '\0');
  std::string why;
  // Shrinks the buffer from the worst-case bound to the size really written. A result of 0 leaves
  // it empty, which the next line turns into a failure with the reason.
  frame.resize(compressor.Compress(original.data(), original.size(), &frame[0], frame.size(), &why));
  ASSERT_FALSE(frame.empty()) << why;
  std::string unsized(ZSTD_compressBound(original.size()), '\0');
  {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    // zstd writes the content size by default when it knows it, so it has to be switched off to
    // get a frame without one.
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
    unsized.resize(ZSTD_compress2(ctx, &unsized[0], unsized.size(), original.data(), original.size()));
    ZSTD_freeCCtx(ctx);
  }
  ASSERT_EQ(ZSTD_CONTENTSIZE_UNKNOWN, ZSTD_getFrameContentSize(unsized.data(), unsized.size()));
  // The frame with another content size in its header: zstd's one-byte
  // size field follows the magic number and the descriptor.
  auto resized = [&](uint8_t size) {
    std::string f = frame;
    // Index 5 follows four magic bytes and one descriptor byte. Reading 100 there confirms the
    // layout before the byte is overwritten; if zstd laid the header out differently, this would
    // report it.
    EXPECT_EQ(100u, static_cast<unsigned char>(f[5]));
    // Only the claim changes, the blocks still hold 100 bytes. The cases pass the same number as
    // the original size, 101 or 99, so both claims agree and the mismatch can be found just by
    // decompressing.
    f[5] = static_cast<char>(size);
    return f;
  };
  // Skips the start record and the whole file header record, frame header plus payload. The start
  // record is the default one, so this holds as long as its size is the same for 1.x and 2.x.
  const uint64_t compressedAt = second + vsstream::kFrameHeaderSize + header.size();
  // Puts the payload inside an open item, since data outside an item would be rejected for that
  // reason instead. The item and stream are left unended because decoding should stop at the
  // compressed record.
  auto inItem = [&](const std::string& payload, uint16_t major) {
    return FrameBuilder()
        .Start(major, vsstream::kVersionMinor)
        .Frame(RecordType::kFileHeader, header)
        .Frame(RecordType::kCompressedData, payload)
        .bytes();
  };
  // For faults found in the zstd frame, where the message names the item. Faults in the fields
  // before it are reported as a malformed record without the item name, so those cases spell out
  // their text.
  auto compressedAtItem = [&](const std::string& text) {
    return "offset " + std::to_string(compressedAt) + ": compressed data record of item \"\\x\": " + text;
  };
  const uint16_t v2 = vsstream::kCompressedVersionMajor;

  // Each stream has one intended defect, with correct checksums and, where an end record is
  // present, totals that fit. Otherwise an earlier check could reject it and the case would pass
  // for the wrong reason or fail on the message.
  const BadStream cases[] = {
      {"unknown type", FrameBuilder().Start().Frame(0x0777, "abc").End(Totals(2)).bytes(),
       at("unknown record type 0x0777")},
      {"file-level type", FrameBuilder().Start().Frame(0x0105, "abc").End(Totals(2)).bytes(),
       at("record type 0x0105 is reserved for file-level records, which this decoder does not read")},
      {"unknown flags",
       FrameBuilder().Start().Frame(vsstream::TypeCode(RecordType::kVMReadCompleted), vmDone, 4).End(Totals(2)).bytes(),
       at("unknown flags 0x0004 in VM-completed record")},
      {"no start", FrameBuilder().Frame(RecordType::kVMReadCompleted, vmDone).End(Totals(1)).bytes(),
       "offset 0: the stream does not begin with a start record (found a VM-completed record)"},
      {"second start", FrameBuilder().Start().Start().End(Totals(2)).bytes(), at("a second start record")},
      {"newer major version", FrameBuilder().Start(3, 0).End(Totals(1)).bytes(),
       "offset 0: stream version 3.0 is not supported (this decoder reads 1.x and 2.x)"},
      {"not a stream", std::string(64, 'x'), "offset 0: no record starts here (bad frame magic)"},
      {"over the limit", FrameBuilder().Start().Raw(hugeFrame).bytes(),
       at("data record claims 1073741825 payload bytes, above the limit of 1073741824")},
      {"short payload",
       FrameBuilder().Start().Frame(RecordType::kDiskInfo, diskInfo.substr(0, 10)).End(Totals(2)).bytes(),
       at("malformed disk info record: record ends inside field volumeName")},
      {"extra bytes", FrameBuilder().Start().Frame(RecordType::kVMReadCompleted, vmDone + "zz").End(Totals(2)).bytes(),
       at("malformed VM-completed record: 2 unexpected bytes after the last field")},
      {"bad flag value", FrameBuilder().Start().Frame(RecordType::kFileHeader, flagged).bytes(),
       at("malformed file header record: flag p13 is 2, not 0 or 1")},
      {"data outside an item", FrameBuilder().Start().Frame(RecordType::kHole, hole).End(Totals(2)).bytes(),
       at("hole record outside an item")},
      {"end-of-file outside an item", FrameBuilder().Start().Frame(RecordType::kEndOfItem, eof).End(Totals(2)).bytes(),
       at("end-of-file record outside an item")},
      {"complete implicit end",
       FrameBuilder()
           .Start()
           .Frame(RecordType::kFileHeader, header)
           .Frame(RecordType::kEndOfItem, std::string("\x01\x01\0\0\0\0", 6))
           .bytes(),
       "offset " + std::to_string(second + vsstream::kFrameHeaderSize + header.size()) +
           ": malformed end-of-file record: an implicit end-of-file cannot be complete"},
      {"item without end", FrameBuilder().Start().Frame(RecordType::kFileHeader, header).End(oneItem).bytes(),
       "offset " + std::to_string(second + vsstream::kFrameHeaderSize + header.size()) +
           ": end record inside item \"\\x\", which has no end-of-file record"},
      {"compressed data in a 1.x stream", inItem(packed(1, 100, frame), vsstream::kVersionMajor),
       "offset " + std::to_string(compressedAt) +
           ": compressed data record in a stream of version 1.1 (compressed data needs version 2.x)"},
      {"unknown compression method", inItem(packed(7, 100, frame), v2),
       "offset " + std::to_string(compressedAt) +
           ": malformed compressed data record: compression method 7 is unknown (1 = zstd)"},
      {"original size 0", inItem(packed(1, 0, frame), v2),
       "offset " + std::to_string(compressedAt) +
           ": malformed compressed data record: original size 0 is not within 1 to 1073741824"},
      {"original size above the limit", inItem(packed(1, vsstream::kMaxPayload + 1, frame), v2),
       "offset " + std::to_string(compressedAt) +
           ": malformed compressed data record: original size 1073741825 is not within 1 to 1073741824"},
      {"fields only", inItem(packed(1, 100, ""), v2),
       "offset " + std::to_string(compressedAt) + ": malformed compressed data record: no compressed bytes"},
      {"not a zstd frame", inItem(packed(1, 100, "not zstd at all"), v2),
       compressedAtItem("the zstd frame is damaged: Unknown frame descriptor")},
      {"more than its original size", inItem(packed(1, 99, frame), v2),
       compressedAtItem("the zstd frame says it holds 100 bytes, not the original size of 99")},
      {"less than its original size", inItem(packed(1, vsstream::kMaxPayload, frame), v2),
       compressedAtItem("the zstd frame says it holds 100 bytes, not the original size of 1073741824")},
      // The writer always records the content size; without it a frame
      // could claim anything up to the record's limit.
      {"frame without its content size", inItem(packed(1, 100, unsized), v2),
       compressedAtItem("the zstd frame does not say its content size, which every record of this format carries")},
      // The header says 100 bytes, the blocks hold fewer or more.
      {"content size larger than its blocks", inItem(packed(1, 101, resized(101)), v2),
       compressedAtItem("the zstd frame is damaged: Data corruption detected")},
      {"content size smaller than its blocks", inItem(packed(1, 99, resized(99)), v2),
       compressedAtItem("the zstd frame is damaged: Destination buffer is too small")},
      {"cut frame", inItem(packed(1, 100, frame.substr(0, frame.size() - 1)), v2),
       compressedAtItem("the compressed bytes end inside their zstd frame")},
      {"bytes after the frame", inItem(packed(1, 100, frame + "xy"), v2),
       compressedAtItem("2 bytes follow the zstd frame")},
  };
  for (const BadStream& c : cases) {
    SCOPED_TRACE(c.what);
    Verdict v = Check(c.bytes);
    EXPECT_FALSE(v.itemsOk);
    // Compares the item decoder's message, since it covers both levels: its own findings and the
    // record errors it passes on.
    EXPECT_EQ(c.error, v.itemError);
  }
}

TEST(StreamCorruption, ANewerMinorVersionMayAppendFields) {
  const std::string vmDone = Payload([](std::string* p) { vsstream::EncodeVMReadCompleted({"vm"}, p); });
  // The same kind of surplus that the "extra bytes" case rejects, here nine bytes after the last
  // known field. The higher minor version in the start record is what makes it acceptable.
  std::string bytes = FrameBuilder()
                          .Start(vsstream::kVersionMajor, vsstream::kVersionMinor + 1)
                          .Frame(RecordType::kVMReadCompleted, vmDone + "new field")
                          .End(Totals(2))
                          .bytes();
  Verdict v = Check(bytes);
  EXPECT_TRUE(v.itemsOk) << v.itemError;
}

}  // namespace
