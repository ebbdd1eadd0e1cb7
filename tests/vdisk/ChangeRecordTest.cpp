// Change records of disks with thousands of extents (more entries than the
// reader's windows hold at once): the record on disk is the version 2 layout
// byte for byte whatever order extents are read in, a record in either
// layout steers a later pass from the start, from a start extent and
// through ReadBlock, and a damaged one is refused when the disk is opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "DiskTestHelpers.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "records/ReaderRecords.h"
#include "records/VMInfoStructs.h"
#include "support/TestSupport.h"

namespace {

using vdisktest::Returned;

constexpr uint64_t kExtent = 4096;
// 20500 extents, so the last run holds just 20 entries and the end of a record does not fall on a
// run boundary.
constexpr uint64_t kCount = 5 * 4096 + 20;  // five runs of 4096 entries and a bit
constexpr uint64_t kLastLength = 1000;
// The last extent has 1000 bytes instead of 4096, which makes the disk 20499 * 4096 + 1000 =
// 83964904 bytes long.
constexpr uint64_t kDiskSize = (kCount - 1) * kExtent + kLastLength;
// One byte of state and 16 bytes of digest; version 2 puts the 8-byte extent number in front,
// which gives 25.
constexpr size_t kDenseEntryBytes = 17;  // version 1
constexpr size_t kEntryBytes = 25;       // version 2

// Every third extent holds data, with extra ones where runs of 4096 entries meet: 4097, 8192 and
// 8193 are allocated by name alone, while 4096 and kCount also satisfy n % 3 == 1. That makes 6837
// allocated extents.
bool Allocated(uint64_t n) { return n % 3 == 1 || n == 4096 || n == 4097 || n == 8192 || n == 8193 || n == kCount; }
uint64_t Length(uint64_t n) { return n == kCount ? kLastLength : kExtent; }

// The bytes of allocated extent n: its number up front, then a value of
// its own; every 30th allocated extent is allocated zeros.
std::string Content(uint64_t n) {
  // The fill byte lies between 1 and 200, so an extent filled with it can never be mistaken for
  // zeros.
  std::string bytes(static_cast<size_t>(Length(n)), static_cast<char>(n % 200 + 1));
  // n % 30 == 1 implies n % 3 == 1, so extents such as 1 and 31 are allocated and still read as
  // zeros.
  if (n % 30 == 1) return std::string(bytes.size(), '\0');
  // The number, low byte first, tells apart extents that share a fill byte: 4 and 604 are both
  // filled with 5.
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  return bytes;
}

struct Entry {
  uint8_t state;  // 0 unallocated, 1 unknown, 2 digest
  // The two halves of the digest, meaningful just in state 2; Encode writes zeros for the other
  // states.
  uint64_t low, high;
};

Entry DigestEntry(const std::string& bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Entry{2, h.low64, h.high64};
}

// Appends the low `bytes` bytes of v, lowest first, so the layout does not depend on the byte
// order of the host.
void Put(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// A record laid out as `version` defines it (`entries` holds one entry per
// extent), written out in one piece: version 1 one entry per extent,
// version 2 an entry count and a numbered entry per extent not unallocated.
std::string Encode(const std::string& key, const std::vector<Entry>& entries, uint64_t diskSize = kDiskSize,
                   int version = 2) {
  // The fixed header takes 44 bytes: the magic at 0, the version at 8, a zero field at 12, the
  // extent size at 16, the disk size at 24, the extent count at 32 and the key length at 40. The
  // key follows at 44. The damage cases below change bytes at these offsets.
  std::string out("VDSKCBT\n");
  Put(&out, static_cast<uint64_t>(version), 4);
  Put(&out, 0, 4);
  Put(&out, kExtent, 8);
  Put(&out, diskSize, 8);
  Put(&out, entries.size(), 8);
  Put(&out, key.size(), 4);
  out += key;
  uint64_t recorded = 0;
  // The number of entries stands before the entries in version 2, so they have to be counted
  // first.
  for (const Entry& e : entries) recorded += e.state != 0 ? 1 : 0;
  if (version == 2) Put(&out, recorded, 8);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (version == 2 && e.state == 0) continue;
    // Extent numbers start at 1 while the vector starts at 0.
    if (version == 2) Put(&out, i + 1, 8);
    out.push_back(static_cast<char>(e.state));
    Put(&out, e.state == 2 ? e.low : 0, 8);
    Put(&out, e.state == 2 ? e.high : 0, 8);
  }
  // The checksum covers everything before it, header and key included, and takes the last 16
  // bytes.
  XXH128_hash_t sum = XXH3_128bits(out.data(), out.size());
  Put(&out, sum.low64, 8);
  Put(&out, sum.high64, 8);
  return out;
}

std::string FileText(const std::string& path) { return vdisktest::ReadRange(path, 0, vdisktest::FileSize(path)); }

// Does not create parent folders, so callers make the changeids folder first.
void WriteFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
  close(fd);
}

// One open handle of the disk, mounted with a current change id.
class Handle {
 public:
  Handle(const std::string& mount, const std::string& currentId, const std::string& previousId,
         const std::string& name = "disk.raw")
      : disk_(static_cast<ProductType_t>(0)) {
    VMInfoStructs::SDisk entry(VMInfoStructs::kByService);
    entry.sPath = name;
    entry.sChangeId = currentId;
    ctx_.vmInfo.vDisks.push_back(entry);
    // The mount data and the previous id must be in place before Open, which is when a previous
    // record is accepted or refused.
    disk_.SetVMInfo(nullptr, "vm1", mount.c_str(), &ctx_, nullptr);
    if (!previousId.empty()) disk_.SetChangeId(previousId);
    CZuError e = disk_.Open(name, static_cast<DiskType_t>(0));
    EXPECT_FALSE(e.IsError()) << e.Text();
  }
  CArchiveVirtualDiskFile& disk() { return disk_; }
  // A pass of GetNextBlock after extent `start` (0: the whole disk).
  std::vector<Returned> From(uint64_t start) {
    CArchiveVirtualDiskFile::Context_t context;
    // nExtent names the last extent already dealt with, so the first candidate is start + 1.
    context.nExtent = start;
    CZuError end;
    std::vector<Returned> out = vdisktest::ReadAll(disk_, context, &end);
    EXPECT_TRUE(CArchiveVirtualDiskFile::IsErrorEOF(end)) << end.Text();
    return out;
  }
  std::string Block(uint64_t n) {
    CArchiveVirtualDiskFile::Context_t context;
    CAutoMemory<char> buffer;
    std::vector<bool> bits;
    CZuError e = disk_.ReadBlock(buffer, n, bits, context);
    EXPECT_FALSE(e.IsError()) << e.Text();
    return std::string(buffer.data(), buffer.size());
  }
  // Reads for the side effect alone: each block read leaves its digest in the record of this
  // handle.
  void Read(const std::vector<uint64_t>& extents) {
    for (uint64_t n : extents) Block(n);
  }
  // Hands the error to the caller, because a record that cannot be written is reported here and
  // one test expects exactly that.
  CZuError Close() { return disk_.Close(); }

 private:
  // Declared before disk_, which is given its address, so it is destroyed after disk_.
  MountCtx ctx_;
  CArchiveVirtualDiskFile disk_;
};

class ChangeRecordTest : public ::testing::Test {
 protected:
  // Small extents give the disk more than 20000 of them while the sparse image stays at about 84
  // MB.
  ChangeRecordTest() : machine_("<section name=\"VirtualDisk\"><value name=\"nExtentSize\">4096</value></section>") {}

  void SetUp() override {
    mount_ = machine_.root() + "/vm";
    image_ = mount_ + "/disk.raw";
    ASSERT_TRUE(vdisktest::Sh("mkdir -p " + mount_));
    vdisktest::MakeSparseFile(image_, kDiskSize);
    int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (uint64_t n = 1; n <= kCount; ++n) {
      // Skipped extents remain holes. The all-zero ones are written like any other, which is what
      // makes them allocated.
      if (!Allocated(n)) continue;
      const std::string bytes = Content(n);
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), (n - 1) * kExtent));
    }
    close(fd);
  }

  std::string RecordPath(const std::string& id) const { return machine_.jobResultsDir() + "/changeids/" + id + ".cbt"; }

  // What a handle that read `read` records (extents it did not read that
  // hold data are unknown).
  std::vector<Entry> Expected(const std::vector<bool>& read) const {
    std::vector<Entry> out;
    for (uint64_t n = 1; n <= kCount; ++n) {
      // Tested before `read`, because an extent without data is recorded as unallocated whether or
      // not it was read.
      if (!Allocated(n)) {
        out.push_back(Entry{0, 0, 0});
      } else if (read[n - 1]) {
        out.push_back(DigestEntry(Content(n)));
      } else {
        out.push_back(Entry{1, 0, 0});
      }
    }
    return out;
  }

  testsupport::TestMachine machine_;
  std::string mount_, image_;
};

// ---- What the writer leaves on disk

struct ReadPattern {
  const char* name;
  uint64_t start;                // a GetNextBlock pass after this extent, unless `blocks` is given
  std::vector<uint64_t> blocks;  // ReadBlock calls, in this order
  bool pass;                     // whether to run the pass at all
};

// Gives gtest the case's name to print in place of the bytes of the struct.
void PrintTo(const ReadPattern& p, std::ostream* os) { *os << p.name; }

class RecordLayoutTest : public ChangeRecordTest, public ::testing::WithParamInterface<ReadPattern> {};

TEST_P(RecordLayoutTest, IsTheVersion2LayoutByteForByte) {
  const ReadPattern& p = GetParam();
  std::vector<bool> read(kCount, false);
  {
    Handle h(mount_, "idA", "");
    if (p.pass) {
      // Without a previous id the pass returns just the extents that hold data, and each one
      // returned gets a digest in the record.
      for (const Returned& r : h.From(p.start)) read[r.number - 1] = true;
    }
    h.Read(p.blocks);
    // Reading a hole through ReadBlock adds nothing to the record, so it is not marked.
    for (uint64_t n : p.blocks) read[n - 1] = read[n - 1] || Allocated(n);
    EXPECT_FALSE(h.Close().IsError());
  }
  const std::string expected = Encode("disk.raw", Expected(read));
  const std::string actual = FileText(RecordPath("idA"));
  // Equal sizes are required first, so the loop below can index both strings with i.
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Stops at the first differing byte instead of printing two strings of up to 171001 bytes. The
    // first 60 bytes are header, key and entry count and are reported as entry 0; byte 85 would
    // belong to entry 2.
    ASSERT_EQ(expected[i], actual[i]) << "first difference at byte " << i << " (entry "
                                      << (i < 60 ? 0 : (i - 60) / kEntryBytes + 1) << ")";
  }
  // The finished record is the sole file left, so the handle's working file is gone after Close.
  EXPECT_EQ(std::vector<std::string>{RecordPath("idA")},
            testsupport::ListFiles(machine_.jobResultsDir() + "/changeids"));
}

// The scattered case jumps back and forth between runs, reads extent 4 twice and includes the
// holes 3, 12288, 20000 and 2. StartExtentThenEarlierBlocks goes back to the first run after a
// pass has reached the end, so entries recorded late must still land in extent order.
INSTANTIATE_TEST_SUITE_P(
    Reads, RecordLayoutTest,
    ::testing::Values(ReadPattern{"WholeDisk", 0, {}, true}, ReadPattern{"FromAStartExtent", 6000, {}, true},
                      ReadPattern{"ScatteredReadBlocks",
                                  0,
                                  {kCount, 1, 4097, 4096, 8193, 3, 4, 4, 12289, 12288, 20000, 2, 8192},
                                  false},
                      ReadPattern{"StartExtentThenEarlierBlocks", 16000, {7, 10, 4096, 13}, true},
                      ReadPattern{"NothingRead", 0, {}, false}),
    [](const ::testing::TestParamInfo<ReadPattern>& info) { return std::string(info.param.name); });

TEST_F(ChangeRecordTest, HandlesOpenAtTheSameTimeAddUpTheirReads) {
  std::vector<bool> read(kCount, false);
  std::vector<uint64_t> first, second;
  // The first handle gets 1, 4 and so on up to 9997, the second 10000 and up. Neither reads 4097,
  // 8192 or 8193, so those stay unknown in the combined record.
  for (uint64_t n = 1; n <= kCount; n += 3) (n < 10000 ? first : second).push_back(n);
  second.push_back(kCount);
  {
    Handle a(mount_, "idA", "");
    Handle b(mount_, "idA", "");
    a.Read(first);
    b.Read(second);
    // Each handle lays its record out apart from the other until it closes.
    EXPECT_EQ(2u, testsupport::ListFiles(machine_.jobResultsDir() + "/changeids").size());
    EXPECT_FALSE(a.Close().IsError());
    // The handle that closes second must take in the entries the first has just recorded;
    // otherwise extents 1 to 9997 would be missing their digests.
    EXPECT_FALSE(b.Close().IsError());
  }
  for (uint64_t n : first) read[n - 1] = true;
  for (uint64_t n : second) read[n - 1] = true;
  // EXPECT_TRUE on the comparison keeps gtest from printing both records when they differ.
  EXPECT_TRUE(Encode("disk.raw", Expected(read)) == FileText(RecordPath("idA")));
  EXPECT_EQ(std::vector<std::string>{RecordPath("idA")},
            testsupport::ListFiles(machine_.jobResultsDir() + "/changeids"));
}

TEST_F(ChangeRecordTest, ARecordThatCannotBeWrittenFailsCloseNotTheCopy) {
  // A regular file stands where a parent folder would be needed, so the state folder cannot be
  // created whatever permissions the test runs with.
  const std::string blocker = machine_.root() + "/file";
  WriteFile(blocker, "x");
  // Reload replaces all extra sections, so the extent size has to be repeated here.
  machine_.Reload(
      "<section name=\"VirtualDisk\"><value name=\"nExtentSize\">4096</value></section>"
      "<section name=\"ChangeTracking\"><value name=\"sStateDir\">" +
      blocker + "/below</value></section>");
  Handle h(mount_, "idA", "");
  // The data is still delivered; the failure surfaces at Close.
  EXPECT_EQ(std::string(Content(1)), h.Block(1));
  CZuError e = h.Close();
  EXPECT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, e.Text().find("cannot record change id [idA]")) << e.Text();
  EXPECT_EQ(1, testsupport::CountOf(machine_.Log("DM_VDISK"), "Failed to record change id [idA]"));
}

// ---- Reading relative to a record in either layout

// What the previous record says of extent n, and what a pass must return.
struct Then {
  Entry entry;
  const char* kind;  // "empty", "data", "zeros" or nullptr (not returned)
};

// Picks an earlier state for each extent so that every pairing of then and now occurs. Of the
// allocated ones 4 is unchanged, 1 has another digest, 10 is unknown and 7 had no data. Of the
// holes 5 had a digest and 6 was unknown, so both return zeros, while 2 and 3 had no data then
// either and are skipped.
Then PreviousOf(uint64_t n, uint64_t recorded) {
  // These extents lie past the end of the earlier disk, so nothing is known of them and even holes
  // are returned. Callers write no entry for them.
  if (n > recorded) return Then{Entry{1, 0, 0}, Allocated(n) ? "data" : "zeros"};
  if (Allocated(n)) {
    switch (n % 4) {
      case 0:
        return Then{DigestEntry(Content(n)), "empty"};
      case 1:
        // A digest that does not match the content, so the extent counts as changed.
        return Then{Entry{2, n, ~n}, "data"};
      case 2:
        return Then{Entry{1, 0, 0}, "data"};
      default:
        return Then{Entry{0, 0, 0}, "data"};
    }
  }
  switch (n % 5) {
    case 0:
      return Then{Entry{2, n, n}, "zeros"};
    case 1:
      return Then{Entry{1, 0, 0}, "zeros"};
    default:
      return Then{Entry{0, 0, 0}, nullptr};
  }
}

struct PreviousCase {
  const char* name;
  uint64_t recorded;  // extents in the previous record (the disk grew since when fewer)
  uint64_t start;
};

class PreviousRecordTest : public ChangeRecordTest, public ::testing::WithParamInterface<PreviousCase> {};

TEST_P(PreviousRecordTest, SteersEveryPass) {
  const PreviousCase& c = GetParam();
  std::vector<Entry> entries;
  for (uint64_t n = 1; n <= c.recorded; ++n) entries.push_back(PreviousOf(n, c.recorded).entry);
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + machine_.jobResultsDir() + "/changeids"));
  for (int version : {1, 2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    // The recorded disk size follows the number of recorded extents: 5000 of them give 20480000
    // bytes, less than the disk has now.
    WriteFile(RecordPath("old"), Encode("disk.raw", entries, c.recorded * kExtent, version));

    Handle h(mount_, "new", "old");
    uint64_t total = 0;
    // The announced count covers the whole disk, also when the pass starts at a later extent.
    for (uint64_t n = 1; n <= kCount; ++n) total += PreviousOf(n, c.recorded).kind ? 1 : 0;
    EXPECT_EQ(total, h.disk().GetAllocatedExtentCount());

    std::vector<Returned> got = h.From(c.start);
    size_t i = 0;
    for (uint64_t n = c.start + 1; n <= kCount; ++n) {
      const char* kind = PreviousOf(n, c.recorded).kind;
      // Such an extent must not be returned, so `i` stays put and the next expected number is
      // compared with the same result.
      if (!kind) continue;
      ASSERT_LT(i, got.size()) << "pass ended before extent " << n;
      ASSERT_EQ(n, got[i].number);
      const std::string& data = got[i++].data;
      if (std::string(kind) == "empty") {
        EXPECT_TRUE(data.empty()) << "extent " << n;
      } else if (std::string(kind) == "zeros") {
        EXPECT_TRUE(std::string(static_cast<size_t>(Length(n)), '\0') == data) << "extent " << n;
      } else {
        EXPECT_TRUE(Content(n) == data) << "extent " << n;
      }
    }
    // Nothing may follow the last expected extent.
    EXPECT_EQ(i, got.size());

    // ReadBlock always returns the bytes, whatever the previous record says.
    for (uint64_t n : {uint64_t{4}, uint64_t{5}, uint64_t{4096}, uint64_t{8193}, kCount, kCount - 1}) {
      const std::string expected = Allocated(n) ? Content(n) : std::string(static_cast<size_t>(Length(n)), '\0');
      EXPECT_TRUE(expected == h.Block(n)) << "extent " << n;
    }
    EXPECT_FALSE(h.Close().IsError());
    // The log is shared by both rounds, so this also confirms that neither layout was turned down.
    EXPECT_EQ(0, testsupport::CountOf(machine_.Log("DM_VDISK"), "Change id [old]")) << machine_.Log("DM_VDISK");
  }
}

// Start 9000 lies within the third run of entries. FromTheLastExtent leaves a single extent to
// return, which is unchanged and comes back empty. With 5000 recorded extents, start 4990 makes
// the pass cross from recorded extents to unrecorded ones.
INSTANTIATE_TEST_SUITE_P(
    Records, PreviousRecordTest,
    ::testing::Values(PreviousCase{"WholeDisk", kCount, 0}, PreviousCase{"FromAStartExtent", kCount, 9000},
                      PreviousCase{"FromTheLastExtent", kCount, kCount - 1}, PreviousCase{"OfASmallerDisk", 5000, 0},
                      PreviousCase{"OfASmallerDiskFromAStartExtent", 5000, 4990}),
    [](const ::testing::TestParamInfo<PreviousCase>& info) { return std::string(info.param.name); });

// ---- Damaged records

struct Damage {
  const char* name;
  // Turns a good record into the damaged one.
  void (*apply)(std::string* record);
  // Cases that give no version damage the dense layout.
  int version = 1;
};

class DamagedRecordTest : public ChangeRecordTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedRecordTest, IsRefusedAtOpen) {
  std::vector<Entry> entries;
  for (uint64_t n = 1; n <= kCount; ++n) entries.push_back(PreviousOf(n, kCount).entry);
  std::string record = Encode("disk.raw", entries, kDiskSize, GetParam().version);
  GetParam().apply(&record);
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + machine_.jobResultsDir() + "/changeids"));
  WriteFile(RecordPath("old"), record);

  Handle h(mount_, "new", "old");
  // Checked before any extent is read: a refused record already shows in the count, because all
  // 20500 extents are then to be returned.
  EXPECT_EQ(kCount, h.disk().GetAllocatedExtentCount());
  EXPECT_EQ(1, testsupport::CountOf(machine_.Log("DM_VDISK"), "Change id [old] cannot be used"))
      << machine_.Log("DM_VDISK");
  std::vector<Returned> got = h.From(0);
  ASSERT_EQ(kCount, got.size());
  for (const Returned& r : got) {
    // Full length for each extent means that none was taken as unchanged, even where the entry
    // itself was intact.
    ASSERT_EQ(Length(r.number), r.data.size()) << "extent " << r.number;
  }
  // A refused previous record does not keep the new one from being written.
  EXPECT_FALSE(h.Close().IsError());
}

// Offset of extent n's entry in a version 1 record with the key "disk.raw",
// and of the i-th entry (from 0) of a version 2 one.
size_t EntryAt(uint64_t n) { return 44 + 8 + (n - 1) * kDenseEntryBytes; }
size_t EntryNumberAt(uint64_t i) { return 44 + 8 + 8 + i * kEntryBytes; }

// Replaces the checksum with one that matches the altered bytes, so that the record has to be
// refused for its content and not for a wrong checksum.
void Reseal(std::string* record) {
  record->resize(record->size() - 16);
  XXH128_hash_t sum = XXH3_128bits(record->data(), record->size());
  Put(record, sum.low64, 8);
  Put(record, sum.high64, 8);
}

// The cases without Reseal leave a checksum that no longer fits. The resealed ones pass that test
// and break a single rule of the layout each.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedRecordTest,
    ::testing::Values(Damage{"DigestBitInTheLastRun", [](std::string* r) { (*r)[EntryAt(kCount - 3) + 5] ^= 0x10; }},
                      Damage{"StateOfTheLastExtent", [](std::string* r) { (*r)[EntryAt(kCount)] ^= 0x01; }},
                      Damage{"ChecksumItself", [](std::string* r) { (*r)[r->size() - 1] ^= 0x01; }},
                      Damage{"UnknownStateWithAValidChecksum",
                             [](std::string* r) {
                               (*r)[EntryAt(12289)] = 7;
                               // The states in use are 0, 1 and 2, so 7 is invalid however good
                               // the checksum is.
                               Reseal(r);
                             }},
                      Damage{"OneEntryShortWithAValidChecksum",
                             [](std::string* r) {
                               r->erase(EntryAt(kCount), kDenseEntryBytes);
                               // The header still announces 20500 extents while 20499 entries
                               // follow.
                               Reseal(r);
                             }},
                      Damage{"ExtentCountOfAnotherSize",
                             [](std::string* r) {
                               (*r)[32] = static_cast<char>((*r)[32] + 1);
                               // Byte 32 is the low byte of the extent count, so 20500 becomes
                               // 20501, one more than the disk size calls for.
                               Reseal(r);
                             }},
                      Damage{"OtherVersion",
                             [](std::string* r) {
                               (*r)[8] = 3;
                               Reseal(r);
                             }},
                      Damage{"Version1ReadAsVersion2",
                             [](std::string* r) {
                               (*r)[8] = 2;
                               // The dense entries now stand where version 2 has its entry count
                               // and its numbered entries.
                               Reseal(r);
                             }},
                      Damage{"Version2ExtentsOutOfOrder",
                             [](std::string* r) {
                               (*r)[EntryNumberAt(5000)] = 1;
                               (*r)[EntryNumberAt(5000) + 1] = 0;
                               (*r)[EntryNumberAt(5000) + 2] = 0;
                               // The number of the entry at index 5000 becomes 1, lower than those
                               // before it, while version 2 requires ascending numbers.
                               Reseal(r);
                             },
                             2},
                      Damage{"Version2ExtentBeyondTheDisk",
                             [](std::string* r) {
                               (*r)[EntryNumberAt(0) + 7] = 1;
                               // Byte 7 is the highest byte of the first number, which turns 1
                               // into 2^56 + 1.
                               Reseal(r);
                             },
                             2},
                      Damage{"Version2EntryCountOfAnotherSize",
                             [](std::string* r) {
                               (*r)[52] = static_cast<char>((*r)[52] + 1);
                               // Byte 52 is the low byte of the entry count, which then disagrees
                               // with the entries that follow.
                               Reseal(r);
                             },
                             2},
                      Damage{"Version2StateOfTheLastEntry",
                             [](std::string* r) { (*r)[r->size() - 16 - kEntryBytes + 8] ^= 0x04; }, 2},
                      Damage{"CutInTheMiddle", [](std::string* r) { r->resize(EntryAt(9000) + 3); }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(ChangeRecordTest, APreviousRecordCutShortWhileInUseCountsTheRestAsChanged) {
  std::vector<Entry> entries;
  for (uint64_t n = 1; n <= kCount; ++n) entries.push_back(PreviousOf(n, kCount).entry);
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + machine_.jobResultsDir() + "/changeids"));
  WriteFile(RecordPath("old"), Encode("disk.raw", entries, kDiskSize, 1));

  Handle h(mount_, "new", "old");
  // Done after Open has accepted the record. The 1735 bytes kept hold the entries of extents 1 to
  // 99, so the loss can be noticed no earlier than during the pass.
  ASSERT_EQ(0, truncate(RecordPath("old").c_str(), static_cast<off_t>(EntryAt(100))));
  std::vector<Returned> got = h.From(0);
  for (const Returned& r : got) {
    if (Allocated(r.number)) {
      // An empty result is allowed for an extent whose entry could still be read and matched;
      // wrong bytes are not.
      EXPECT_TRUE(Content(r.number) == r.data || r.data.empty()) << "extent " << r.number;
    }
  }
  // Every extent with data is there, with its bytes unless the part of the
  // record still read says it is unchanged.
  size_t withData = 0;
  for (const Returned& r : got) withData += Allocated(r.number) ? 1 : 0;
  size_t allocated = 0;
  for (uint64_t n = 1; n <= kCount; ++n) allocated += Allocated(n) ? 1 : 0;
  // All 6837 allocated extents must be returned, because losing the record may add work but must
  // not drop data.
  EXPECT_EQ(allocated, withData);
  // The failure is logged once, not again for each extent after the cut.
  EXPECT_EQ(1, testsupport::CountOf(machine_.Log("DM_VDISK"), "can no longer be read")) << machine_.Log("DM_VDISK");
  EXPECT_FALSE(h.Close().IsError());
}

// ---- What a disk claims costs nothing beyond what it holds

struct ClaimCase {
  const char* name;
  const char* extents;  // descriptor extent lines; "flat.bin" is one extent of data
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class ClaimedSizeTest : public ::testing::TestWithParam<ClaimCase> {
 protected:
  ClaimedSizeTest() : machine_("<section name=\"VirtualDisk\"><value name=\"nExtentSize\">4096</value></section>") {}
  testsupport::TestMachine machine_;
};

// The allocation map, the pass, the count and the change record follow the
// one extent of data, not the claimed size: a map of one entry per extent
// of 2^62 bytes cannot even be allocated, and a record of one entry per
// extent of 16 TiB is 285 MB.
TEST_P(ClaimedSizeTest, CostsWhatTheDiskHolds) {
  const ClaimCase& c = GetParam();
  const std::string mount = machine_.root() + "/vm";
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + mount));
  vdisktest::MakeSparseFile(mount + "/flat.bin", kExtent);
  // Written with a non-zero byte, so the single 4096-byte extent (8 sectors of 512, as the
  // descriptor says) holds real data.
  vdisktest::Fill(mount + "/flat.bin", 0, kExtent, 0x5a);
  testsupport::WriteFile(mount + "/disk.vmdk", std::string("createType=\"monolithicFlat\"\n") + c.extents);
  // The second round reads relative to the record that the first one completed at Close, so the
  // order of the two matters.
  for (const char* previous : {"", "first"}) {
    SCOPED_TRACE(*previous ? "relative to the first record" : "first pass");
    Handle h(mount, *previous ? "second" : "first", previous, "disk.vmdk");
    EXPECT_EQ(1u, h.disk().GetAllocatedExtentCount());
    std::vector<Returned> got = h.From(0);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1u, got[0].number);
    // The first pass returns all 4096 bytes; the second finds the same digest and returns the
    // extent empty.
    EXPECT_EQ(*previous ? 0u : kExtent, got[0].data.size()) << "unchanged since the first record";
    EXPECT_FALSE(h.Close().IsError());
    const std::string record = machine_.jobResultsDir() + "/changeids/" + (*previous ? "second" : "first") + ".cbt";
    // Here 60 is the 44-byte header plus the 16-byte checksum. With 9 bytes for the key
    // "disk.vmdk", 8 for the entry count and 25 for one entry the record has 102 bytes, whatever
    // size the disk claims.
    EXPECT_EQ(60u + 9 + 8 + kEntryBytes, vdisktest::FileSize(record)) << "one entry, for the extent with data";
  }
  EXPECT_EQ(0, testsupport::CountOf(machine_.Log("DM_VDISK"), "cannot")) << machine_.Log("DM_VDISK");
}

// Sizes are in sectors of 512 bytes: 8 + 9007199254740984 is 2^53 sectors, which is 2^62 bytes. In
// the other two cases the 8 data sectors come on top of the size named.
INSTANTIATE_TEST_SUITE_P(
    Claims, ClaimedSizeTest,
    ::testing::Values(ClaimCase{"TwoToTheSixtyTwoBytes", "RW 8 FLAT \"flat.bin\" 0\nRW 9007199254740984 ZERO\n"},
                      ClaimCase{"FourHundredSixtySixTiB", "RW 8 FLAT \"flat.bin\" 0\nRW 1000727379968 ZERO\n"},
                      ClaimCase{"SixteenTiB", "RW 8 FLAT \"flat.bin\" 0\nRW 34359738368 ZERO\n"}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

}  // namespace
