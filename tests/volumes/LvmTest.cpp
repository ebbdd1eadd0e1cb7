// LVM2 volume groups read from images laid out by lvm2 itself
// (LvmImages.h): groups over two disks, linear LVs of several segments and
// striped LVs read back byte for byte, layouts this platform cannot map
// refused by name, hidden LVs never listed, the newest sound copy of the
// metadata chosen, a wrapped metadata area, and the bounds of the parsers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "LvmImages.h"
#include "TestSupport.h"
#include "VolumeImages.h"
#include "platform/util/LittleEndian.h"
#include "platform/volumes/Ext2FileSystem.h"
#include "platform/volumes/LvmVolumeSource.h"

using namespace volumes;
using namespace volumetest;
using namespace testsupport;

namespace {

// What one scan of some disk images found. Each entry of pvs points at a source owned by files;
// files is declared first and so destroyed last, and it has to live as long as any LV opened from
// these groups is read.
struct FoundGroups {
  std::vector<std::unique_ptr<FileByteSource>> files;
  std::vector<LvmFoundPhysicalVolume> pvs;
  std::vector<LvmFoundGroup> groups;
  std::vector<std::string> notices;
  // Returns a pointer into groups, good until that vector changes, or null when the group has no
  // LV of that name. A group index out of range throws.
  const LvmLogicalVolume* Lv(size_t group, const std::string& name) const {
    for (const LvmLogicalVolume& lv : groups.at(group).group.lvs) {
      if (lv.name == name) return &lv;
    }
    return nullptr;
  }
};

// Keeps the order of `images` in files and pvs, so a test can find a disk's result by its
// position. A failed ASSERT leaves only this function, with `out` partly filled, and the caller
// runs on.
void ReadGroups(const std::vector<std::string>& images, FoundGroups* out) {
  for (const std::string& image : images) {
    std::string error;
    out->files.push_back(FileByteSource::Open(image, &error));
    ASSERT_TRUE(out->files.back()) << error;
    LvmFoundPhysicalVolume pv;
    // The raw pointer stays good while files grows, because the vector moves the unique_ptr and
    // not the source it owns.
    pv.source = out->files.back().get();
    bool found = false;
    ASSERT_TRUE(ReadLvmPhysicalVolume(pv.source, &found, &pv.metadata, &error)) << error;
    ASSERT_TRUE(found) << image;
    for (const std::string& n : pv.metadata.notices) out->notices.push_back(n);
    out->pvs.push_back(std::move(pv));
  }
  // Runs once all disks are read, since a group may span several of them; it gets the same notice
  // list, so that list covers both steps.
  AssembleLvmGroups(out->pvs, &out->groups, &out->notices);
}

// Holds the whole source in memory, which suits images of a few MiB. A failed read is reported as
// a test failure, and the buffer is returned all the same.
std::string AllBytes(ByteSource* source) {
  std::string bytes(source->Size(), '\0');
  std::string error;
  EXPECT_TRUE(source->Read(0, &bytes[0], bytes.size(), &error)) << error;
  return bytes;
}

// Strips the padding and line end lvm2 puts around a value, so that a UUID compares equal to the
// one in the metadata.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// Skips its tests where lvm2 or loop devices cannot be used. Otherwise it prepares one source
// tree, from which ExtImage makes the file systems that are later written into LVs.
class LvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!LvmAvailable(&why)) GTEST_SKIP() << why;
    // The process id keeps the group name apart from that of another test process running on the
    // same machine.
    vg_ = "vgtest" + std::to_string(getpid());
    MakeDirs(dir_ / "tree/many");
    // "/" binds tighter than "+", so the path is joined before the command text. The random file
    // makes a misplaced stripe chunk visible, which a file of repeating bytes could hide.
    Shell("cd " + dir_ / "tree" + " && printf 'hello, lvm\\n' > hello.txt && head -c 200000 /dev/urandom > random.bin" +
          " && ln -s hello.txt link && for i in $(seq 1 300); do printf $i > many/f$i; done");
  }

  // truncate makes a sparse file, so a 64 MiB disk takes up space only where something is written.
  std::string Disk(const std::string& name, int mib) {
    Shell("truncate -s " + std::to_string(mib) + "M " + dir_ / name);
    return dir_ / name;
  }

  // An ext4 image of exactly `mib` MiB holding the test tree.
  std::string ExtImage(const std::string& name, int mib) {
    // The size has to equal that of the LV the image goes into: PlaceIntoLv copies the LV's full
    // length, and the test compares every byte.
    MakeExtImage(dir_ / name, "mkfs.ext4", "", dir_ / "tree", static_cast<uint64_t>(mib));
    return dir_ / name;
  }

  TempDir dir_;
  std::string vg_;
};

TEST_F(LvmTest, GroupOverTwoDisksGivesLinearAndStripedLvsByteForByte) {
  const std::string d0 = Disk("d0.img", 64), d1 = Disk("d1.img", 64);
  const std::string linImage = ExtImage("lin.ext4", 12), strImage = ExtImage("str.ext4", 8);
  std::string linUuid, strUuid;
  {
    // The inner scope ends with the loop devices detached, so everything after it reads plain
    // image files with no help from lvm2.
    LvmDisks disks({{d0}, {d1}}, vg_, "", "-s 1M");
    // -an leaves the LV inactive and -Zn skips zeroing its start, which would need an active
    // device. "%0" pins the LV to the first disk, so the extension onto "%1" has to form a second
    // segment.
    disks.Lvm("lvcreate", "-an -Zn -L 8M -n lin " + vg_ + " %0");
    disks.Lvm("lvextend", "-L +4M " + vg_ + "/lin %1");  // a second segment, on the other disk
    // Two stripes in 64 KiB chunks: the 8 MiB are split into 4 MiB on each disk.
    disks.Lvm("lvcreate", "-an -Zn -L 8M -i2 -I64k -n str " + vg_);
    disks.PlaceIntoLv("lin", linImage);
    disks.PlaceIntoLv("str", strImage);
    // Taken from lvm2 while the devices are still attached, as the independent value the parser's
    // UUIDs are checked against.
    linUuid = Trim(disks.Lvm("lvs", "--noheadings -o lv_uuid " + vg_ + "/lin"));
    strUuid = Trim(disks.Lvm("lvs", "--noheadings -o lv_uuid " + vg_ + "/str"));
  }
  std::unique_ptr<ByteSource> linFile, strFile;
  std::string error;
  linFile = FileByteSource::Open(linImage, &error);
  strFile = FileByteSource::Open(strImage, &error);
  std::unique_ptr<FileSystem> linExpected = Ext2FileSystem::Open(linFile.get(), &error);
  ASSERT_TRUE(linExpected) << error;
  const auto expectedTree = Walk(linExpected.get());

  // The PVs are matched by UUID, so the order of the disks does not matter.
  for (const std::vector<std::string>& order : {std::vector<std::string>{d0, d1}, std::vector<std::string>{d1, d0}}) {
    SCOPED_TRACE(order[0]);
    FoundGroups found;
    ReadGroups(order, &found);
    ASSERT_EQ(found.groups.size(), 1u);
    const LvmFoundGroup& g = found.groups[0];
    EXPECT_EQ(g.group.name, vg_);
    EXPECT_TRUE(g.missingPvs.empty());
    ASSERT_EQ(g.group.lvs.size(), 2u);
    const LvmLogicalVolume* lin = found.Lv(0, "lin");
    const LvmLogicalVolume* str = found.Lv(0, "str");
    ASSERT_TRUE(lin && str);
    EXPECT_EQ(lin->uuid, linUuid);
    EXPECT_EQ(str->uuid, strUuid);
    EXPECT_EQ(lin->segments.size(), 2u);
    EXPECT_EQ(str->segments.at(0).stripes.size(), 2u);

    std::unique_ptr<ByteSource> linSource = OpenLvmLogicalVolume(g, *lin, "lin", &error);
    std::unique_ptr<ByteSource> strSource = OpenLvmLogicalVolume(g, *str, "str", &error);
    ASSERT_TRUE(linSource && strSource) << error;
    EXPECT_EQ(linSource->Size(), 12u << 20);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(AllBytes(linSource.get()) == AllBytes(linFile.get()));
    EXPECT_TRUE(AllBytes(strSource.get()) == AllBytes(strFile.get()));
    // Reads across the segment edge and across the ends of stripe chunks.
    struct Edge {
      ByteSource* lv;
      ByteSource* image;
      uint64_t at;
    };
    // Each read is 16 bytes long. At 8 MiB - 5 it takes 5 bytes from the first segment of lin and
    // 11 from the second. At 65536 - 7 it goes from chunk 0 on the first stripe to chunk 1 on the
    // second. At 4 MiB - 5 it goes from chunk 63 on the second stripe back to chunk 64 on the
    // first.
    for (const Edge& e :
         {Edge{linSource.get(), linFile.get(), (8u << 20) - 5}, Edge{strSource.get(), strFile.get(), 65536 - 7},
          Edge{strSource.get(), strFile.get(), (4u << 20) - 5}}) {
      char a[16], b[16];
      ASSERT_TRUE(e.lv->Read(e.at, a, sizeof a, &error) && e.image->Read(e.at, b, sizeof b, &error)) << error;
      EXPECT_EQ(std::string(a, 16), std::string(b, 16)) << e.at;
    }
    char pair[2];
    // Two bytes from the last one reach one byte past the end: the read must fail as a whole, not
    // return a shortened result.
    EXPECT_FALSE(linSource->Read(linSource->Size() - 1, pair, 2, &error));

    std::unique_ptr<FileSystem> fs = Ext2FileSystem::Open(linSource.get(), &error);
    ASSERT_TRUE(fs) << error;
    EXPECT_EQ(Walk(fs.get()), expectedTree);
  }

  // With the second disk absent its PV is named as missing, and every LV
  // that lies on it is refused saying so.
  FoundGroups half;
  // The copy of the metadata on d0 describes the whole group, so the absent PV can still be named
  // and both LVs are still found.
  ReadGroups({d0}, &half);
  ASSERT_EQ(half.groups.size(), 1u);
  ASSERT_EQ(half.groups[0].missingPvs.size(), 1u);
  EXPECT_NE(half.groups[0].missingPvs[0].find("pv1 ("), std::string::npos);
  // lin starts on d0 but its second segment is on d1, and str has a stripe on each disk, so
  // neither can be read in full from d0.
  for (const char* name : {"lin", "str"}) {
    EXPECT_FALSE(OpenLvmLogicalVolume(half.groups[0], *half.Lv(0, name), name, &error));
    EXPECT_NE(error.find("which is on none of the VM's disks"), std::string::npos) << error;
  }
}

// LV sections lvm2 cannot create without device-mapper, loaded with
// vgcfgrestore: a raid1 LV, a thin pool with a thin LV and a snapshot, each
// with the hidden LVs that carry their data.
const char kUnmappableLvs[] = R"(
r1 { id = "r1r1r1-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa1" status = ["READ", "WRITE", "VISIBLE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 4 type = "raid1" device_count = 2 region_size = 1024
    raids = ["r1_rmeta_0", "r1_rimage_0", "r1_rmeta_1", "r1_rimage_1"] } }
r1_rmeta_0 { id = "r1r1r1-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa2" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 1 type = "striped" stripe_count = 1 stripes = ["pv0", 20] } }
r1_rimage_0 { id = "r1r1r1-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa3" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 4 type = "striped" stripe_count = 1 stripes = ["pv0", 21] } }
r1_rmeta_1 { id = "r1r1r1-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa4" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 1 type = "striped" stripe_count = 1 stripes = ["pv1", 20] } }
r1_rimage_1 { id = "r1r1r1-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa5" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 4 type = "striped" stripe_count = 1 stripes = ["pv1", 21] } }
pool { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa1" status = ["READ", "WRITE", "VISIBLE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 4 type = "thin-pool" metadata = "pool_tmeta" pool = "pool_tdata"
    transaction_id = 1 chunk_size = 128 discards = "passdown" zero_new_blocks = 1 } }
pool_tmeta { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa2" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 1 type = "striped" stripe_count = 1 stripes = ["pv0", 30] } }
pool_tdata { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa3" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 4 type = "striped" stripe_count = 1 stripes = ["pv0", 31] } }
lvol0_pmspare { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa4" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 1 type = "striped" stripe_count = 1 stripes = ["pv0", 35] } }
th { id = "ththth-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa1" status = ["READ", "WRITE", "VISIBLE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 16 type = "thin" thin_pool = "pool" transaction_id = 0 device_id = 1 } }
)";

// Edits a backup of the group's metadata and restores it, so that lvm2 itself writes the added LVs
// to both disks. Only the metadata describes them; no data is put into their extents.
TEST_F(LvmTest, LayoutsThatCannotBeMappedAreRefusedByNameAndHiddenLvsNeverListed) {
  const std::string d0 = Disk("d0.img", 64), d1 = Disk("d1.img", 64);
  {
    LvmDisks disks({{d0}, {d1}}, vg_, "", "-s 1M");
    disks.Lvm("lvcreate", "-an -Zn -L 4M -n lin " + vg_ + " %0");
    disks.Lvm("vgcfgbackup", "-f " + dir_ / "vg.txt " + vg_);
    std::string text = ReadFile(dir_ / "vg.txt");
    const size_t at = text.find("logical_volumes {");
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of "logical_volumes {", so the new sections go right behind the brace and
    // ahead of lin. The expected order of names below follows from that.
    text.insert(at + 17, kUnmappableLvs);
    WriteFile(dir_ / "vg.txt", text);
    // lvm2 refuses to restore metadata holding thin volumes unless it is forced to.
    disks.Lvm("vgcfgrestore", "--force -f " + dir_ / "vg.txt " + vg_);
  }
  FoundGroups found;
  ReadGroups({d0, d1}, &found);
  ASSERT_EQ(found.groups.size(), 1u);
  std::vector<std::string> names;
  for (const LvmLogicalVolume& lv : found.groups[0].group.lvs) names.push_back(lv.name);
  // The seven other added LVs, such as r1_rimage_0 and pool_tdata, have no "VISIBLE" in their
  // status, and that keeps them off the list.
  EXPECT_EQ(names, (std::vector<std::string>{"r1", "pool", "th", "lin"}));
  struct Case {
    const char* lv;
    const char* type;
    const char* why;
  };
  // The same reason is expected twice: alone in the LV's refusal, where it can be shown without
  // opening anything, and behind the group and LV name in the error of the open.
  for (const Case& c : {Case{"r1", "raid1", "a RAID LV (raid1) cannot be read here"},
                        Case{"pool", "thin-pool", "a thin pool cannot be read here"},
                        Case{"th", "thin", "a thin LV cannot be read here"}}) {
    const LvmLogicalVolume* lv = found.Lv(0, c.lv);
    ASSERT_TRUE(lv) << c.lv;
    EXPECT_EQ(lv->segmentType, c.type);
    EXPECT_EQ(lv->refusal, c.why);
    std::string error;
    EXPECT_FALSE(OpenLvmLogicalVolume(found.groups[0], *lv, c.lv, &error));
    EXPECT_NE(error.find("LV " + vg_ + "/" + c.lv + ": " + c.why), std::string::npos) << error;
  }
  std::string error;
  // One LV that cannot be mapped must not spoil the group: the linear LV beside it still opens.
  EXPECT_TRUE(OpenLvmLogicalVolume(found.groups[0], *found.Lv(0, "lin"), "lin", &error)) << error;
}

TEST_F(LvmTest, NewestSoundCopyOfTheMetadataIsRead) {
  const std::string d0 = Disk("d0.img", 32), d1 = Disk("d1.img", 32);
  {
    LvmDisks disks({{d0}, {d1}}, vg_, "", "-s 1M");
    disks.Lvm("lvcreate", "-an -Zn -L 4M -n first " + vg_);
    // The first MiB holds the label and the metadata area but none of the LV's data, so putting it
    // back takes d1 to the state before "late" existed.
    const std::string before = GetBytes(d1, 0, 1 << 20);
    disks.Lvm("lvcreate", "-an -Zn -L 4M -n late " + vg_);
    PutBytes(d1, 0, before);  // d1 now holds an older copy than d0
  }
  FoundGroups both;
  // d1 with the older copy comes first, so a reader that simply kept the first copy it met would
  // fail here.
  ReadGroups({d1, d0}, &both);
  ASSERT_EQ(both.groups.size(), 1u);
  EXPECT_TRUE(both.Lv(0, "late")) << "the copy of the higher seqno wins";

  // A flipped byte in d0's newest copy fails its checksum: that copy is
  // skipped with a notice, d1's older one is read, and d0's extents are
  // still d0's.
  const std::string area = GetBytes(d0, 0, 1 << 20);
  // The group's text is appended through the area, so the last match belongs to the newest copy as
  // long as the area has not wrapped. "LATE" has the same length, so the text stays well formed
  // and only the checksum can give the change away.
  const size_t late = area.rfind("late {");
  ASSERT_NE(late, std::string::npos);
  PutBytes(d0, late, "LATE");
  FoundGroups damaged;
  ReadGroups({d1, d0}, &damaged);
  // Index 1 is d0, as ReadGroups was given d1 first. The disk still counts as a PV because its
  // label is intact, which is why no PV is missing below.
  EXPECT_FALSE(damaged.pvs[1].metadata.hasMetadata);
  ASSERT_EQ(damaged.notices.size(), 1u);
  EXPECT_NE(damaged.notices[0].find("the checksum of a metadata copy does not match"), std::string::npos)
      << damaged.notices[0];
  ASSERT_EQ(damaged.groups.size(), 1u);
  EXPECT_TRUE(damaged.groups[0].missingPvs.empty());
  EXPECT_TRUE(damaged.Lv(0, "first"));
  EXPECT_FALSE(damaged.Lv(0, "late"));
}

TEST_F(LvmTest, MetadataThatWrappedAroundItsAreaIsRead) {
  const std::string d0 = Disk("d0.img", 64);
  // A 60 KiB metadata area and a group whose text is about 20 KiB: the
  // ring wraps after a few writes.
  LvmDisks disks({{d0}}, vg_, "--metadatasize 16k --dataalignment 64k", "-s 1M");
  disks.Lvm("vgcfgbackup", "-f " + dir_ / "vg.txt " + vg_);
  std::string lvs;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(100 + i);
    // An lvm2 UUID has groups of 6, 4, 4, 4, 4, 4 and 6 characters. Numbering from 100 keeps three
    // digits, so "lv", the number and "a" always fill the first six.
    lvs += "lv" + n + " { id = \"lv" + n +
           "a-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaaa\" status = [\"READ\", \"WRITE\", \"VISIBLE\"]" +
           " flags = [] segment_count = 1 segment1 { start_extent = 0 extent_count = 1 type = \"striped\"" +
           " stripe_count = 1 stripes = [\"pv0\", " + std::to_string(i) + "] } }\n";
  }
  std::string text = ReadFile(dir_ / "vg.txt");
  const size_t groupEnd = text.rfind("\n}");  // the group's section closes last
  ASSERT_NE(groupEnd, std::string::npos);
  // The group was backed up without LVs, so a whole logical_volumes section is added. The + 1
  // steps over the newline and puts it just before the group's closing brace. Each LV has an
  // extent of its own, as lvm2 rejects overlapping ones.
  text.insert(groupEnd + 1, "logical_volumes {\n" + lvs + "}\n");
  WriteFile(dir_ / "vg.txt", text);
  disks.Lvm("vgcfgrestore", "-f " + dir_ / "vg.txt " + vg_);

  // The metadata area follows the label's 4 KiB; its first raw location
  // says where the current copy lies and how long it is.
  bool wrapped = false;
  for (int i = 0; i < 16 && !wrapped; ++i) {
    // Adding a tag changes the group, which makes lvm2 write a full new copy further along the
    // ring.
    disks.Lvm("vgchange", "--addtag tag" + std::to_string(i) + " " + vg_);
    const std::string header = GetBytes(d0, 4096, 512);
    const uint64_t size = platform::Le64(reinterpret_cast<const uint8_t*>(header.data()) + 32);
    const uint64_t at = platform::Le64(reinterpret_cast<const uint8_t*>(header.data()) + 40);
    const uint64_t length = platform::Le64(reinterpret_cast<const uint8_t*>(header.data()) + 48);
    // A copy that would end past the area's size continues near its start. In an area of 61440
    // bytes, one of 20480 bytes at 45056 would end at 65536, so its last 4096 bytes are wrapped.
    wrapped = at + length > size;
  }
  ASSERT_TRUE(wrapped) << "lvm2 did not wrap the metadata area";
  const uint64_t seqno = std::stoull(Trim(disks.Lvm("vgs", "--noheadings -o vg_seqno " + vg_)));

  FoundGroups found;
  ReadGroups({d0}, &found);
  ASSERT_EQ(found.groups.size(), 1u);
  // A stale copy would show a lower seqno, and a text joined wrongly at the wrap would fail its
  // checksum and leave a notice.
  EXPECT_EQ(found.groups[0].group.seqno, seqno);
  EXPECT_EQ(found.groups[0].group.lvs.size(), 60u);
  EXPECT_TRUE(found.notices.empty()) << (found.notices.empty() ? "" : found.notices[0]);
}

// A volume group's text that lvm2 could have written, and what each damage
// to it must be refused with.
const char kGroupText[] = R"(vg {
  id = "vgvgvg-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaaa"
  seqno = 3
  extent_size = 8192  # 4 MiB
  physical_volumes { pv0 { id = "pvpvpv-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaaa" pe_start = 2048 pe_count = 10 } }
  logical_volumes {
    lv { id = "lvlvlv-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaaa" status = ["READ", "WRITE", "VISIBLE"] segment_count = 2
      segment1 { start_extent = 0 extent_count = 2 type = "striped" stripe_count = 1 stripes = ["pv0", 0] }
      segment2 { start_extent = 2 extent_count = 4 type = "striped" stripe_count = 2 stripe_size = 128
                 stripes = ["pv0", 2, "pv0", 6] } }
  }
}
contents = "Text Format Volume Group"
)";

// First shows that the unchanged text is accepted, so that each refusal below can only come from
// its one edit.
TEST(LvmMetadataTest, TextAndGroupOutOfBoundsAreRefusedSayingWhere) {
  LvmTextSection root;
  LvmVolumeGroup vg;
  std::string error;
  ASSERT_TRUE(ParseLvmText(kGroupText, &root, &error)) << error;
  ASSERT_TRUE(ReadVolumeGroup(root, &vg, &error)) << error;
  ASSERT_EQ(vg.lvs.size(), 1u);
  // The segments hold 2 + 4 extents of 8192 sectors, or 4 MiB, which gives 24 MiB. pe_start is in
  // sectors too: 2048 * 512 is 1 MiB.
  EXPECT_EQ(vg.lvs[0].size, uint64_t{6} * 4 << 20);
  EXPECT_EQ(vg.pvs[0].peStart, 1u << 20);

  struct Case {
    const char* from;
    const char* to;
    const char* expect;
  };
  // Some numbers behind the edits: segment2 puts 2 extents on each stripe, the last being extent
  // 7, so a pe_count of 7 is one short. Its 4 extents do not divide by 3 stripes. Starting it at 3
  // leaves extent 2 unmapped. A stripe size of 100 is no power of two, and 16384 sectors are 8
  // MiB, twice the extent size.
  const Case cases[] = {
      {"seqno = 3", "seqno = = 3", "a value was expected"},
      {"seqno = 3", "seqno = 3 = 4", "a name was expected"},
      {"}\ncontents", "contents", "a section is not closed"},
      {"[\"pv0\", 0]", "[\"pv0\" 0]", "separated by ','"},
      {"\"Text Format Volume Group\"", "\"Text Format", "a string is not closed"},
      {"seqno = 3", "seqno = 99999999999999999999", "a number is too large"},
      {"seqno = 3", "seqno = 3x", "followed by text"},
      {"extent_size = 8192", "extent_size = 0", "not an extent size"},
      {"pe_count = 10", "pe_count = 7", "runs past the end of PV 'pv0'"},
      {"start_extent = 2", "start_extent = 3", "does not start where the one before ends"},
      {"stripe_count = 2", "stripe_count = 0", "cannot lie on 0 stripes"},
      {"stripe_count = 2", "stripe_count = 3", "cannot lie on 3 stripes"},
      {"stripe_size = 128", "stripe_size = 100", "is not a stripe size"},
      {"stripe_size = 128", "stripe_size = 16384", "out of bounds"},
      {"\"pv0\", 6", "\"pv9\", 6", "a PV 'pv9' the group does not have"},
      {"\"pv0\", 6", "\"pv0\", -1", "not a PV name and an extent"},
      {"segment_count = 2", "segment_count = 3", "has no segment3"},
      {"segment_count = 2", "segment_count = 99999999", "out of bounds"},
      {"physical_volumes", "physical_volume", "describes no volume group"},
  };
  for (const Case& c : cases) {
    std::string text = kGroupText;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    // Changes the first match in a fresh copy of the text, so edits never add up; `from` must
    // therefore first occur at the place meant.
    text.replace(at, strlen(c.from), c.to);
    SCOPED_TRACE(c.to);
    // The group is read only when the text parsed, so `error` comes from whichever step refused,
    // and the expected words tell which rule was hit.
    const bool ok = ParseLvmText(text, &root, &error) && ReadVolumeGroup(root, &vg, &error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.expect), std::string::npos) << error;
  }

  // Nesting, the number of values and the text's length are bounded.
  std::string deep;
  // None of the 20 sections is closed, yet the depth has to be the error: the parser must stop on
  // the way down, before it reaches the end of the text.
  for (int i = 0; i < 20; ++i) deep += "s {";
  EXPECT_FALSE(ParseLvmText(deep, &root, &error));
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
  std::string many = "a = [";
  // The loop adds one value more than the bound and the closing "1]" another, so the list is well
  // formed and fails by its count alone.
  for (size_t i = 0; i <= kMaxLvmTextValues; ++i) many += "1,";
  EXPECT_FALSE(ParseLvmText(many + "1]", &root, &error));
  EXPECT_NE(error.find("more values"), std::string::npos) << error;
  EXPECT_FALSE(ParseLvmText(std::string(kMaxLvmTextBytes + 1, ' '), &root, &error));
}

}  // namespace
