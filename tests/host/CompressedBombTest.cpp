// A small stream whose compressed records claim gigabytes of zeros costs
// what it holds: list, verify and restore stay within a modest address
// space, and the restored image keeps the zeros as holes, not as written
// blocks.
#include <sys/resource.h>
#include <sys/stat.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "HostFixture.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"

namespace hosttest {
namespace {

const uint64_t kClaim = uint64_t(1) << 30;  // what each record decompresses to
// Four records of 1 GiB make a 4 GiB image, while a single one is already larger than the address
// space allowed below.
const int kRecords = 4;
// Far below what one record would need if it were decompressed whole.
const uint64_t kAddressSpace = 768ull << 20;

// One zstd frame of `size` zero bytes that says its content size.
std::string ZeroFrame(uint64_t size) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1);
  // The pledged size is what zstd writes into the frame as its content size. It also holds the
  // caller to it: ending the frame after a different number of bytes is an error, so the loop must
  // feed exactly `size` bytes.
  ZSTD_CCtx_setPledgedSrcSize(ctx, size);
  // The same 1 MiB block is fed again and again, 1024 times for 1 GiB, so the test itself never
  // holds the full data.
  const std::string zeros(1 << 20, '\0');
  std::string frame;
  std::string out(ZSTD_CStreamOutSize(), '\0');
  // The loop has no condition and ends at the break, so a size of 0 still makes one pass, with
  // ZSTD_e_end, and gives a complete empty frame.
  for (uint64_t left = size;;) {
    const size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
    left -= n;
    ZSTD_inBuffer in = {zeros.data(), n, 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    size_t pending = 0;
    // One call may not take all the input or write out all it holds. While continuing, the loop
    // ends once the input is used up; on the last block it goes on until zstd reports nothing left
    // to flush, or the frame would be cut short.
    do {
      ZSTD_outBuffer o = {&out[0], out.size(), 0};
      pending = ZSTD_compressStream2(ctx, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(pending));
      frame.append(out.data(), o.pos);
    } while (in.pos < in.size || (mode == ZSTD_e_end && pending != 0));
    if (left == 0) break;
  }
  ZSTD_freeCCtx(ctx);
  return frame;
}

// Builds a stream in memory, record by record, and keeps the totals that the end record must
// state. Callers write an item as Header, then its data if it has some, then EndItem, and call
// Finish once at the end, because it puts the start record in front of everything gathered so far.
class StreamBytes {
 public:
  void Frame(vsstream::RecordType type, const std::string& payload) {
    unsigned char h[vsstream::kFrameHeaderSize];
    vsstream::EncodeFrameHeader(vsstream::TypeCode(type), payload.size(), h);
    // The checksum is computed with the header as input, so the header has to be encoded first.
    // The result is then stored into it at byte 24.
    vsstream::PutLE64(h + 24, vsstream::RecordChecksum(h, payload.data(), payload.size(), nullptr, 0));
    bytes_.append(reinterpret_cast<const char*>(h), sizeof(h));
    bytes_.append(payload);
    ++records_;
  }
  void Header(const std::string& name, uint64_t size, bool container, uint32_t extentSize) {
    vsstream::FileHeader h;
    h.name = name;
    h.size = size;
    h.p4 = container;
    h.p8 = extentSize;
    h.p12 = true;
    std::string p;
    vsstream::EncodeFileHeader(h, &p);
    Frame(vsstream::RecordType::kFileHeader, p);
    // Items are counted by their headers, so the disk counts as one next to its extents: five
    // items for four extents.
    ++items_;
  }
  void EndItem() {
    vsstream::EndOfItem e;
    e.complete = true;
    std::string p;
    vsstream::EncodeEndOfItem(e, &p);
    Frame(vsstream::RecordType::kEndOfItem, p);
  }
  void Compressed(uint64_t originalSize, const std::string& frame) {
    unsigned char fields[vsstream::kCompressedDataFieldsSize];
    vsstream::EncodeCompressedDataFields(vsstream::CompressionMethod::kZstd, originalSize, fields);
    Frame(vsstream::RecordType::kCompressedData,
          std::string(reinterpret_cast<const char*>(fields), sizeof(fields)) + frame);
    // Counts what the record claims to hold, not the length of the frame: four records add up to 4
    // GiB although the stream stays tiny.
    dataBytes_ += originalSize;
  }
  std::string Finish() {
    vsstream::EndInfo e;
    e.jobSucceeded = true;
    // The start record is framed only further down, so records_ does not include it yet. In this
    // test the disk gives 2 records and each extent 3, so 2 + 4 * 3 + 1 = 15; the end record is
    // not in that number.
    e.records = records_ + 1;  // the start record
    e.items = items_;
    e.dataBytes = dataBytes_;
    std::string p;
    vsstream::EncodeEnd(e, &p);
    vsstream::StartInfo s;
    s.versionMajor = vsstream::kCompressedVersionMajor;
    s.versionMinor = vsstream::kVersionMinor;
    s.identity.jobId = 5;
    std::string start;
    vsstream::EncodeStart(s, &start);
    // The body is set aside and bytes_ emptied so that Frame can write the start record at the
    // front; the body and the end record follow.
    std::string body = bytes_;
    bytes_.clear();
    Frame(vsstream::RecordType::kStart, start);
    bytes_ += body;
    Frame(vsstream::RecordType::kEnd, p);
    return bytes_;
  }

 private:
  std::string bytes_;
  uint64_t records_ = 0;
  uint64_t items_ = 0;
  uint64_t dataBytes_ = 0;
};

class CompressedBombTest : public HostFixture {
 protected:
  void SetUp() override {
#ifdef VS_SHADOW_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  }
};

TEST_F(CompressedBombTest, RecordsClaimingGigabytesOfZerosCostWhatTheyHold) {
  const std::string frame = ZeroFrame(kClaim);
  // Makes sure the premise holds: 1 GiB of zeros has to shrink below 64 KiB, or the stream would
  // not be small for what it claims.
  ASSERT_LT(frame.size(), 64u << 10);
  StreamBytes s;
  // The disk's item is complete before the first extent begins. Its size is the sum of the
  // extents, which follow as items of their own, named below it and numbered from 1.
  s.Header("\\vm\\d", kClaim * kRecords, true, static_cast<uint32_t>(kClaim));
  s.EndItem();
  for (int n = 1; n <= kRecords; ++n) {
    s.Header("\\vm\\d\\Extent" + std::to_string(n), kClaim, false, 0);
    s.Compressed(kClaim, frame);
    s.EndItem();
  }
  testsupport::WriteFile(Path("bomb.stream"), s.Finish());

  // RLIMIT_AS counts all address space a process maps, not just memory it touches, so even
  // reserving a 1 GiB buffer without using it would fail under 768 MiB.
  const std::vector<Limit> limits = {{RLIMIT_AS, kAddressSpace, kAddressSpace}};
  for (const char* command : {"list", "verify"}) {
    RunResult r = DmhostLimited(limits, {command, Path("bomb.stream")});
    EXPECT_EQ(0, r.exitCode) << command << ": " << r.err;
  }
  // In one pass, then in two (a stream file with --force is verified first).
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "two passes" : "one pass");
    // Each pass restores into its own folder, so the second does not find the image of the first.
    const std::string to = force ? "two" : "one";
    std::vector<std::string> args = {"restore", Path("bomb.stream"), "--to", Path(to), "--progress", "never"};
    if (force) args.push_back("--force");
    RunResult r = DmhostLimited(limits, args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::string image = Path(to + "/vm/d.raw");
    struct stat st;
    ASSERT_EQ(0, stat(image.c_str(), &st));
    // The image must have its full length of 4 GiB, while less than 1 MiB of it may be allocated.
    // The two checks belong together: an image cut short would also take little space.
    EXPECT_EQ(kClaim * kRecords, static_cast<uint64_t>(st.st_size));
    EXPECT_LT(Allocated(image), 1u << 20) << "zeros were written as data";
  }
}

}  // namespace
}  // namespace hosttest
