// Change ids: what one session reads is recorded under the disk's current
// change id; a later session given that id as its previous one returns
// unchanged extents empty, extents that lost their data as zeros, and skips
// extents without data both times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiskTestHelpers.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "records/ReaderRecords.h"
#include "records/VMInfoStructs.h"
#include "support/TestSupport.h"

namespace {

using vdisktest::kMiB;
using vdisktest::Returned;

// What GetNextBlock returned for one extent: its number and either "empty",
// "zeros" or "data".
struct Seen {
  uint64_t number;
  std::string kind;
  bool operator==(const Seen& o) const { return number == o.number && kind == o.kind; }
};
// Lets gtest print a mismatch as "4:zeros" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.number << ":" << s.kind; }

// Reduces each returned extent to its number and kind, keeping the order, so that a whole pass can
// be compared with one literal list.
std::vector<Seen> Kinds(const std::vector<Returned>& extents) {
  std::vector<Seen> out;
  for (const Returned& r : extents) {
    // Emptiness is tested first because find_first_not_of also gives npos for an empty string,
    // which would turn "empty" into "zeros".
    std::string kind = r.data.empty()                                        ? "empty"
                       : r.data.find_first_not_of('\0') == std::string::npos ? "zeros"
                                                                             : "data";
    out.push_back(Seen{r.number, kind});
  }
  return out;
}

class ChangeIdTest : public ::testing::Test {
 protected:
  // Lays out one extent per case the tests need. Extents 2 and 6 are left as holes, 5 is allocated
  // but reads as zeros, and 3 and 4 hold data in just a part of their range. The size of 6 MiB +
  // 512 bytes makes extent 7 a short one.
  void SetUp() override {
    image_ = machine_.root() + "/vm/disk.raw";
    ASSERT_TRUE(vdisktest::Sh("mkdir -p " + machine_.root() + "/vm"));
    vdisktest::MakeSparseFile(image_, 6 * kMiB + 512);   // 7 extents, the last short
    vdisktest::Fill(image_, 0, kMiB, 0x01);              // 1
    vdisktest::Fill(image_, 2 * kMiB, 4096, 0x03);       // 3
    vdisktest::Fill(image_, 3 * kMiB + 100, 100, 0x04);  // 4
    vdisktest::Fill(image_, 4 * kMiB, kMiB, 0);          // 5: allocated zeros
    vdisktest::Fill(image_, 6 * kMiB, 512, 0x07);        // 7
  }

  // One session over the disk: mounted with `currentId`, reading relative to
  // `previousId` (none when empty), a full pass unless `readOnly` names the
  // only extents to read with ReadBlock.
  std::vector<Returned> Session(const std::string& currentId, const std::string& previousId,
                                const std::vector<uint64_t>& readOnly = {}, uint64_t* count = nullptr) {
    // Declared before the disk, which is given its address, so it is destroyed after the disk.
    MountCtx ctx;
    VMInfoStructs::SDisk entry(VMInfoStructs::kByService);
    entry.sPath = "disk.raw";  // as the service reports it: relative to the VM's mount
    entry.sChangeId = currentId;
    ctx.vmInfo.vDisks.push_back(entry);
    const std::string mount = machine_.root() + "/vm";
    CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
    disk.SetVMInfo(nullptr, "vm1", mount.c_str(), &ctx, nullptr);
    // The previous id has to be set before Open: the extent count taken right after Open already
    // depends on it.
    if (!previousId.empty()) disk.SetChangeId(previousId);
    CZuError e = disk.Open("disk.raw", static_cast<DiskType_t>(0));
    EXPECT_FALSE(e.IsError()) << e.Text();
    if (count) *count = disk.GetAllocatedExtentCount();
    std::vector<Returned> out;
    CArchiveVirtualDiskFile::Context_t context;
    if (readOnly.empty()) {
      CZuError end;
      out = vdisktest::ReadAll(disk, context, &end);
      EXPECT_TRUE(CArchiveVirtualDiskFile::IsErrorEOF(end)) << end.Text();
      // The count announced after Open must match what a full pass returns, with the empty extents
      // included.
      EXPECT_EQ(out.size(), disk.GetAllocatedExtentCount());
    } else {
      CAutoMemory<char> buffer;
      std::vector<bool> bits;
      for (uint64_t n : readOnly) {
        EXPECT_FALSE(disk.ReadBlock(buffer, n, bits, context).IsError());
        // The bytes are copied out because the same buffer is filled again by the next ReadBlock.
        out.push_back(Returned{n, std::string(buffer.data(), buffer.size())});
      }
    }
    // The record of what was read is completed by Close, so a session that failed to write it
    // would show here.
    e = disk.Close();
    EXPECT_FALSE(e.IsError()) << e.Text();
    return out;
  }

  std::string RecordPath(const std::string& id) const { return machine_.jobResultsDir() + "/changeids/" + id + ".cbt"; }

  testsupport::TestMachine machine_;
  std::string image_;
};

TEST_F(ChangeIdTest, ChangedExtentsComeBackAndUnchangedOnesEmpty) {
  // Without a previous id the holes 2 and 6 are skipped, while the allocated zeros of extent 5 are
  // returned.
  EXPECT_EQ((std::vector<Seen>{{1, "data"}, {3, "data"}, {4, "data"}, {5, "zeros"}, {7, "data"}}),
            Kinds(Session("idA", "")));
  ASSERT_TRUE(testsupport::Exists(RecordPath("idA")));

  vdisktest::Fill(image_, 2 * kMiB + 10, 1, 0x33);  // 3 modified
  vdisktest::PunchHole(image_, 3 * kMiB, kMiB);     // 4 discarded
  vdisktest::PunchHole(image_, 4 * kMiB, kMiB);     // 5 discarded (held allocated zeros)
  vdisktest::Fill(image_, 5 * kMiB, 10, 0x06);      // 6 newly written
  uint64_t count = 0;
  // Extent 2 had no data either time and is left out. Extent 5 reads as zeros before and after,
  // but it went from allocated to a hole, so it comes back as zeros and not as empty.
  std::vector<Returned> second = Session("idB", "idA", {}, &count);
  EXPECT_EQ((std::vector<Seen>{{1, "empty"}, {3, "data"}, {4, "zeros"}, {5, "zeros"}, {6, "data"}, {7, "empty"}}),
            Kinds(second));
  // Extents 1 and 7 count although they come back empty: 1, 3, 4, 5, 6 and 7 make six.
  EXPECT_EQ(6u, count);
  for (const Returned& r : second) {
    if (r.number == 4 || r.number == 5) {
      EXPECT_EQ(kMiB, r.data.size()) << "a discarded extent is full length";
    }
  }

  // Nothing changed since idB: extents 4 and 5 had no data then and now.
  EXPECT_EQ((std::vector<Seen>{{1, "empty"}, {3, "empty"}, {6, "empty"}, {7, "empty"}}), Kinds(Session("idC", "idB")));
}

TEST_F(ChangeIdTest, AnUnknownPreviousIdSendsEveryExtentAndLogsOnce) {
  uint64_t count = 0;
  // With an id that has no record nothing is known about the earlier contents. Even the holes 2
  // and 6 must then be sent, as zeros, because they may have held data before.
  std::vector<Returned> all = Session("idA", "neverRecorded", {}, &count);
  EXPECT_EQ(
      (std::vector<Seen>{{1, "data"}, {2, "zeros"}, {3, "data"}, {4, "data"}, {5, "zeros"}, {6, "zeros"}, {7, "data"}}),
      Kinds(all));
  EXPECT_EQ(7u, count);
  EXPECT_EQ(512u, all.back().data.size());
  // One message for the whole session, not one for each of the seven extents.
  EXPECT_EQ(1, testsupport::CountOf(machine_.Log("DM_VDISK"), "Change id [neverRecorded]"));
}

TEST_F(ChangeIdTest, ExtentsNotReadInASessionCountAsChanged) {
  Session("idA", "", {1, 2});  // reads only extents 1 (data) and 2 (no data)
  // 3, 4, 5 and 7 held data that idA never read: unknown, so sent again.
  EXPECT_EQ((std::vector<Seen>{{1, "empty"}, {3, "data"}, {4, "data"}, {5, "zeros"}, {7, "data"}}),
            Kinds(Session("idB", "idA")));
}

TEST_F(ChangeIdTest, HandlesOfTheSameChangeIdAddUpTheirReads) {
  Session("idA", "", {1});
  // A second session under the same current id adds to the record the first one left instead of
  // replacing it. Extents 1, 3 and 7 are therefore known afterwards, while 4 and 5 were read by
  // neither session and are sent again.
  Session("idA", "", {3, 7});
  EXPECT_EQ((std::vector<Seen>{{1, "empty"}, {3, "empty"}, {4, "data"}, {5, "zeros"}, {7, "empty"}}),
            Kinds(Session("idB", "idA")));
}

TEST_F(ChangeIdTest, AnUnknownPreviousStateOfADiscardedExtentComesBackAsZeros) {
  // Extent 3 is recorded as holding data of unknown content, so its discard must be passed on as
  // zeros. Extents 2 and 6 stay out of the result although idA did not read them either: that an
  // extent holds no data is recorded without reading it.
  Session("idA", "", {1});
  vdisktest::PunchHole(image_, 2 * kMiB, kMiB);  // 3 held data that idA did not read
  EXPECT_EQ((std::vector<Seen>{{1, "empty"}, {3, "zeros"}, {4, "data"}, {5, "zeros"}, {7, "data"}}),
            Kinds(Session("idB", "idA")));
}

// One way to make the record of idA unusable: `damage` alters the record file itself, and
// `extraSettings` changes the settings under which the next session reads it.
struct BadRecord {
  const char* name;
  void (*damage)(const std::string& record);
  const char* extraSettings;
};

class UnusableRecordTest : public ChangeIdTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(UnusableRecordTest, CountsEveryExtentAsChanged) {
  Session("idA", "");
  GetParam().damage(RecordPath("idA"));
  // Reloading between the sessions lets the OtherExtentSize case record with one extent size and
  // read with another; in the other cases the settings stay as they were.
  machine_.Reload(GetParam().extraSettings);
  std::vector<Returned> all = Session("idB", "idA");
  // Non-empty extra settings mean extents of 64 KiB: 6291968 / 65536 is 96 with 512 bytes left
  // over, so 97 extents. Otherwise there are the usual 7.
  size_t expected = std::string(GetParam().extraSettings).empty() ? 7 : (6 * kMiB + 512) / 65536 + 1;
  EXPECT_EQ(expected, all.size());
  for (const Returned& r : all) {
    // An empty extent would mean that the damaged record was still believed for it.
    EXPECT_FALSE(r.data.empty()) << "extent " << r.number;
  }
  EXPECT_EQ(1, testsupport::CountOf(machine_.Log("DM_VDISK"), "Change id [idA]")) << machine_.Log("DM_VDISK");
}

// The intact record takes 201 bytes: 44 of header, 8 for the key "disk.raw", 8 for the entry
// count, five entries of 25 and a checksum of 16. Byte 60 is thus the first byte of the first
// entry, and a cut at 100 falls inside the second one. OtherExtentSize leaves the record intact
// and relies on the changed setting alone.
INSTANTIATE_TEST_SUITE_P(
    Damage, UnusableRecordTest,
    ::testing::Values(BadRecord{"FlippedByte", [](const std::string& r) { vdisktest::Fill(r, 60, 1, 0x5a); }, ""},
                      BadRecord{"Truncated", [](const std::string& r) { ASSERT_EQ(0, truncate(r.c_str(), 100)); }, ""},
                      BadRecord{"Empty", [](const std::string& r) { ASSERT_EQ(0, truncate(r.c_str(), 0)); }, ""},
                      BadRecord{"OtherMagic", [](const std::string& r) { vdisktest::Fill(r, 0, 4, 'X'); }, ""},
                      BadRecord{"OtherExtentSize", [](const std::string&) {},
                                "<section name=\"VirtualDisk\"><value name=\"nExtentSize\">65536</value></section>"}),
    [](const ::testing::TestParamInfo<BadRecord>& info) { return std::string(info.param.name); });

TEST_F(ChangeIdTest, ARecordOfAnotherDiskIsNotUsed) {
  Session("idA", "");
  // The same change id handed for another disk of the VM.
  const std::string other = machine_.root() + "/vm/other.raw";
  // The copy has the same size and the same bytes, so apart from the disk's name nothing in the
  // record would tell the two disks apart.
  ASSERT_TRUE(vdisktest::Sh("cp --sparse=always " + image_ + " " + other));
  MountCtx ctx;
  VMInfoStructs::SDisk entry(VMInfoStructs::kByService);
  entry.sPath = other;
  entry.sChangeId = "idB";
  ctx.vmInfo.vDisks.push_back(entry);
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  const std::string mount = machine_.root() + "/vm";
  disk.SetVMInfo(nullptr, "vm1", mount.c_str(), &ctx, nullptr);
  disk.SetChangeId("idA");
  ASSERT_FALSE(disk.Open(other, static_cast<DiskType_t>(0)).IsError());
  // All seven extents count as changed, so the record of disk.raw was not applied to other.raw.
  EXPECT_EQ(7u, disk.GetAllocatedExtentCount());
  EXPECT_NE(std::string::npos, machine_.Log("DM_VDISK").find("records disk [disk.raw]"));
}

TEST_F(ChangeIdTest, ChangeIdsThatCouldNameAPathAreNotUsedAsFileNames) {
  // Each id serves as both the current and the previous one, so neither writing nor looking up a
  // record may turn it into a path. Session also expects Close to succeed, so such an id must not
  // fail the session.
  for (const char* bad : {"../escaped", "a/b", ".hidden", "with space"}) {
    std::vector<Returned> all = Session(bad, bad);
    EXPECT_EQ(7u, all.size()) << bad;
  }
  // The scan covers the whole root because "../escaped" would land beside the changeids folder,
  // not in it.
  std::vector<std::string> files = testsupport::ListFiles(machine_.root());
  for (const std::string& f : files) {
    EXPECT_EQ(std::string::npos, f.find("escaped")) << f;
    EXPECT_EQ(std::string::npos, f.find(".cbt")) << f;
  }
}

TEST_F(ChangeIdTest, RecordsGoToTheConfiguredFolderAndLeaveNoTemporaryFile) {
  // Neither level of this folder exists beforehand, so recording has to create both.
  const std::string dir = machine_.root() + "/state/deeper";
  machine_.Reload("<section name=\"ChangeTracking\"><value name=\"sStateDir\">" + dir + "</value></section>");
  Session("idA", "");
  // Comparing the complete listing also shows that no temporary file stayed behind.
  EXPECT_EQ(std::vector<std::string>{dir + "/idA.cbt"}, testsupport::ListFiles(machine_.root() + "/state"));
  EXPECT_FALSE(testsupport::Exists(RecordPath("idA")));
}

TEST_F(ChangeIdTest, AVmdkSparseDiskTracksChangesByGrain) {
  const std::string dir = machine_.root() + "/vm";
  ASSERT_TRUE(vdisktest::Sh("cd " + dir +
                            " && qemu-img create -q -f vmdk -o subformat=monolithicSparse,zeroed_grain=on disk.vmdk 8M"
                            " && qemu-io -f vmdk -c 'write -P 1 0 64k' -c 'write -P 2 1M 64k' -c 'write -P 3 2M 1M'"
                            " -c 'write -P 4 3M 64k' disk.vmdk"));
  // Does what Session does for the VMDK, which is named by its full path both in the mount data
  // and at Open.
  auto session = [&](const std::string& current, const std::string& previous) {
    MountCtx ctx;
    VMInfoStructs::SDisk entry(VMInfoStructs::kByService);
    entry.sPath = dir + "/disk.vmdk";
    entry.sChangeId = current;
    ctx.vmInfo.vDisks.push_back(entry);
    CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
    disk.SetVMInfo(nullptr, "vm1", dir.c_str(), &ctx, nullptr);
    if (!previous.empty()) disk.SetChangeId(previous);
    EXPECT_FALSE(disk.Open(dir + "/disk.vmdk", static_cast<DiskType_t>(0)).IsError());
    CArchiveVirtualDiskFile::Context_t context;
    CZuError end;
    std::vector<Returned> out = vdisktest::ReadAll(disk, context, &end);
    EXPECT_EQ(out.size(), disk.GetAllocatedExtentCount());
    EXPECT_FALSE(disk.Close().IsError());
    return Kinds(out);
  };
  // The disk has eight extents of 1 MiB. The writes touch the first four, and an extent with a
  // single 64 KiB grain written still counts as data; extents 5 to 8 were never written and are
  // skipped.
  EXPECT_EQ((std::vector<Seen>{{1, "data"}, {2, "data"}, {3, "data"}, {4, "data"}}), session("v1", ""));
  // The 4 KiB write changes part of extent 2, so that extent is sent again. The zero write covers
  // all of extent 3, which then holds no data and returns as zeros, while 1 and 4 are untouched
  // and come back empty.
  ASSERT_TRUE(vdisktest::Sh("cd " + dir + " && qemu-io -f vmdk -c 'write -P 9 1M 4k' -c 'write -z 2M 1M' disk.vmdk"));
  EXPECT_EQ((std::vector<Seen>{{1, "empty"}, {2, "data"}, {3, "zeros"}, {4, "empty"}}), session("v2", "v1"));
}

}  // namespace
