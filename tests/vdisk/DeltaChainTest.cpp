// Delta disks: chains of hosted sparse (made by qemu-img), VMFS sparse
// (COWD) and seSparse children (made by DeltaImageWriter) over a base disk,
// read through the block reader and compared with qemu-img's raw conversion
// of the top child; broken chains; change ids across a new delta.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DeltaImageWriter.h"
#include "DiskTestHelpers.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "platform/vdisk/DiskImage.h"
#include "records/ReaderRecords.h"
#include "records/VMInfoStructs.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TestGrain;
using vdisktest::kMiB;
using vdisktest::Sh;

// The child extents made by hand need the disk size in sectors: 16 MiB / 512 = 32768. It has to
// match the 16M that MakeBase gives qemu-img, so that child and parent cover the same range.
constexpr uint64_t kDiskSectors = 16 * kMiB / 512;

// A 16 MiB hosted sparse base disk with data at 1 MiB (128 KiB), 4 MiB and 6 MiB (64 KiB each).
void MakeBase(const std::string& dir, const std::string& options = "subformat=monolithicSparse") {
  // Counted in 1 MiB extents from 1, as the tests do, the three writes land in extents 2, 5 and 7.
  // The fill bytes are nonzero, so these extents count as holding data until a child masks them.
  // The && chain keeps qemu-io from running in another folder or on an image that was not created.
  Sh("cd " + dir + " && qemu-img create -q -f vmdk -o " + options +
     " base.vmdk 16M && qemu-io -f vmdk -c 'write -P 0xab 1M 128k' -c 'write -P 0xcd 4M 64k' "
     "-c 'write -P 0xef 6M 64k' base.vmdk >/dev/null");
}

// A hosted sparse child `name` of `parent` made by qemu-img, then written with `writes` (qemu-io -c ...).
void MakeHostedChild(const std::string& dir, const std::string& parent, const std::string& name,
                     const std::string& options, const std::string& writes) {
  // The parent is named relative to `dir`, hence the cd first. No size is given, so qemu-img takes
  // it from the backing file, which must therefore exist already. `writes` is pasted in as it
  // stands and has to bring its own -c options and quotes; empty `options` drops the -o switch.
  Sh("cd " + dir + " && qemu-img create -q -f vmdk -b " + parent + " -F vmdk" +
     (options.empty() ? "" : " -o " + options) + " " + name + " && qemu-io -f vmdk " + writes + " " + name +
     " >/dev/null");
}

// Turns pairs of byte offset and fill value into grains for DeltaImageWriter. Offsets should be
// multiples of `grainBytes`, as the division rounds down: 1 MiB with 64 KiB grains gives index 16,
// and 13 MiB + 4096 with 4 KiB grains gives 3329.
std::vector<TestGrain> Grains(uint64_t grainBytes, const std::vector<std::pair<uint64_t, int>>& at) {
  std::vector<TestGrain> out;
  for (const auto& a : at) {
    TestGrain g;
    g.index = a.first / grainBytes;
    // The sign of the second value picks the kind: -1 is a zero grain, another negative value an
    // unmapped one. Neither gets data. From 0 up the value is the fill byte, and the grain keeps
    // the kind that TestGrain starts with.
    if (a.second < 0) {
      g.kind = a.second == -1 ? TestGrain::kZero : TestGrain::kUnmapped;
    } else {
      g.data.assign(grainBytes, static_cast<char>(a.second));
      // The step is just under 4096, so the marks drift against 4 KiB boundaries. A 4 KiB grain
      // gets two, at 0 and 4093, and a 64 KiB grain gets 17 with changing values, which lets the
      // comparison notice pieces read from the wrong offset within a grain.
      for (size_t i = 0; i < g.data.size(); i += 4093) g.data[i] = static_cast<char>(i);  // not one repeated byte
    }
    out.push_back(g);
  }
  return out;
}

// A vmfsSparse child (descriptor and COWD extent, 64 KiB grains) of `parent`.
std::string MakeCowdChild(const std::string& dir, const std::string& parent, const std::string& name,
                          const std::vector<std::pair<uint64_t, int>>& grains) {
  // The grain size is given twice and must agree: 128 sectors of 512 bytes here, 64 << 10 bytes
  // for Grains. The descriptor written next takes its parent CID from the parent's file, so the
  // parent has to be in its final state before this call; a later change of its CID would break
  // the link.
  testsupport::WriteCowdExtent(dir + "/" + name + "-delta.vmdk", kDiskSectors, 128, Grains(64 << 10, grains));
  testsupport::WriteFile(dir + "/" + name + ".vmdk",
                         testsupport::SparseDescriptor("vmfsSparse", "c0d0c0d0", testsupport::CidOf(dir + "/" + parent),
                                                       parent, kDiskSectors, "VMFSSPARSE", name + "-delta.vmdk"));
  return name + ".vmdk";
}

// A seSparse child (4 KiB grains) of `parent`; a negative byte makes a zero (-1) or unmapped (-2) grain.
std::string MakeSeSparseChild(const std::string& dir, const std::string& parent, const std::string& name,
                              const std::vector<std::pair<uint64_t, int>>& grains) {
  // Works like MakeCowdChild, with 4096-byte grains and its own extent suffix. The returned name
  // is the descriptor's, which is the file to open or to name as the next child's parent; the
  // extent is reached through it.
  testsupport::WriteSeSparseExtent(dir + "/" + name + "-sesparse.vmdk", kDiskSectors, Grains(4096, grains));
  testsupport::WriteFile(dir + "/" + name + ".vmdk",
                         testsupport::SparseDescriptor("seSparse", "5e5e0001", testsupport::CidOf(dir + "/" + parent),
                                                       parent, kDiskSectors, "SESPARSE", name + "-sesparse.vmdk"));
  return name + ".vmdk";
}

// 64 KiB of zero and unmapped 4 KiB grains from `offset`.
std::vector<std::pair<uint64_t, int>> MaskedRun(uint64_t offset, int kind) {
  // Gives 16 entries of one `kind`, enough to cover one 64 KiB write of the base. A run one grain
  // short would let 4 KiB of the parent's data show through, and the extent would count as holding
  // data again.
  std::vector<std::pair<uint64_t, int>> out;
  for (uint64_t o = offset; o < offset + (64 << 10); o += 4096) out.push_back({o, kind});
  return out;
}

// One chain to build and what the reader should report for it. `build` runs inside the test, once
// the folder exists. `expected` holds extent numbers from 1, and `files` counts descriptors and
// extent files alike: a VMFS sparse child over a monolithic base makes 3.
struct ChainCase {
  const char* name;
  std::function<std::string(const std::string& dir)> build;  // returns the top disk's file name
  std::set<uint64_t> expected;                               // extents (1 MiB) with data
  size_t files;                                              // files of the whole chain
};

// GoogleTest finds this overload by argument type and uses it to print the parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class DeltaChainTest : public ::testing::TestWithParam<ChainCase> {
 protected:
  // GoogleTest makes a new fixture object for each test, so the chains of different cases do not
  // share a folder through this member.
  testsupport::TestMachine machine_;
};

TEST_P(DeltaChainTest, ReadsAsQemuReadsTheTopChild) {
  const std::string dir = machine_.root() + "/vm";
  ASSERT_TRUE(Sh("mkdir -p " + dir));
  // The folder has to exist before `build` runs, since the helpers cd into it or write files
  // there. `build` returns a bare file name, which is made a full path here.
  const std::string top = dir + "/" + GetParam().build(dir);
  const std::string reference = vdisktest::ConvertToRaw(top);
  // Checked before the reader is involved, so a chain that qemu-img could not build or convert
  // stops the test here and does not look like a reader error.
  ASSERT_EQ(16 * kMiB, vdisktest::FileSize(reference));

  vdisk::ImageInfo info;
  std::string error;
  ASSERT_TRUE(vdisk::ProbeImage(dir, top, &info, &error)) << error;
  EXPECT_EQ(16 * kMiB, info.size);
  EXPECT_EQ("vmdk-sparse", info.format);
  EXPECT_EQ(GetParam().files, info.files.size());
  // Each layer by its file, from the top child down to the base.
  ASSERT_GE(info.chain.size(), 2u);
  // The size check above has to be an ASSERT, because front() on an empty vector is undefined. Two
  // layers is the least a delta disk can have: the child and its base.
  EXPECT_EQ(top, info.chain.front());
  for (const std::string& layer : info.chain) {
    // `chain` has one entry per layer while `files` also lists the separate extent files, so the
    // test asks for membership and not for equal lists. In MixedChainDepth3 there are 4 layers but
    // 7 files.
    EXPECT_NE(std::find(info.files.begin(), info.files.end(), layer), info.files.end()) << layer;
  }

  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  // The folder is handed over before Open, as in the other tests here. The fourth argument is null
  // because no change ids are involved; the change id test passes a MountCtx there.
  disk.SetVMInfo(nullptr, "vm1", dir.c_str(), nullptr, nullptr);
  CZuError e = disk.Open(top, static_cast<DiskType_t>(3));
  ASSERT_FALSE(e.IsError()) << e.Text();
  vdisktest::ExpectRoundTrip(disk, reference, kMiB, GetParam().expected);
  // Every extent read whole, with or without data, equals qemu's too.
  CArchiveVirtualDiskFile::Context_t ctx;
  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  // Extent numbers start at 1, so extent n covers the bytes from (n - 1) MiB: n = 5 is compared
  // with the reference at 4 MiB. Comparing whole strings also catches a short read, and
  // EXPECT_TRUE keeps a mismatch from printing two 1 MiB strings.
  for (uint64_t n = 1; n <= 16; ++n) {
    ASSERT_FALSE(disk.ReadBlock(buffer, n, bits, ctx).IsError()) << n;
    EXPECT_TRUE(vdisktest::ReadRange(reference, (n - 1) * kMiB, kMiB) == std::string(buffer.data(), buffer.size()))
        << "extent " << n;
  }
  EXPECT_FALSE(disk.Close().IsError());
}

// Each child overwrites part of its parent's data at 1 MiB, masks the
// parent's 4 MiB grain with zeros (extent 5 then holds no data) and adds
// data of its own further on.
INSTANTIATE_TEST_SUITE_P(
    Chains, DeltaChainTest,
    ::testing::Values(ChainCase{"HostedSparseChild",
                                [](const std::string& d) {
                                  // The child replaces the first 64 KiB at 1 MiB and leaves the
                                  // second to the base, so extent 2 mixes both layers. Extent 7
                                  // comes wholly from the base and extent 9 from the child. Both
                                  // disks are single files, which gives 2.
                                  MakeBase(d);
                                  // With zeroed_grain=on qemu can record the zero write as a mark
                                  // in the grain table. The reader has to tell that mark from an
                                  // absent grain, which would fall through to the base's 0xcd.
                                  MakeHostedChild(
                                      d, "base.vmdk", "child.vmdk", "zeroed_grain=on",
                                      "-c 'write -P 0x11 1M 64k' -c 'write -z 4M 64k' -c 'write -P 0x22 8M 64k'");
                                  return std::string("child.vmdk");
                                },
                                {2, 7, 9},
                                2},
                      ChainCase{"SplitSparseChildrenDepth3",
                                [](const std::string& d) {
                                  // Extent 2 needs three layers: 4 KiB of 0x21 from c2, 0x11 from
                                  // c1 up to 64 KiB, then the base's 0xab. c3 zeroes what the base
                                  // wrote at 4 MiB and what c2 wrote at 12 MiB, so 5 and 13 are
                                  // not expected. The split c1 has a descriptor and one extent
                                  // file, making 5 files in total.
                                  MakeBase(d);
                                  MakeHostedChild(d, "base.vmdk", "c1.vmdk", "subformat=twoGbMaxExtentSparse",
                                                  "-c 'write -P 0x11 1M 64k' -c 'write -P 0x12 10M 4k'");
                                  MakeHostedChild(d, "c1.vmdk", "c2.vmdk", "",
                                                  "-c 'write -P 0x21 1M 4k' -c 'write -P 0x22 12M 64k'");
                                  MakeHostedChild(
                                      d, "c2.vmdk", "c3.vmdk", "zeroed_grain=on",
                                      "-c 'write -z 4M 64k' -c 'write -z 12M 64k' -c 'write -P 0x31 15M 1M'");
                                  return std::string("c3.vmdk");
                                },
                                {2, 7, 11, 16},
                                5},
                      ChainCase{"VmfsSparseChild",
                                [](const std::string& d) {
                                  MakeBase(d);
                                  // This child masks nothing, so the base's data at 4 MiB stays
                                  // visible and extent 5 is expected. Its grain at 1 MiB hides the
                                  // first half of the base's 128 KiB.
                                  return MakeCowdChild(d, "base.vmdk", "child", {{1 * kMiB, 0x41}, {8 * kMiB, 0x42}});
                                },
                                {2, 5, 7, 9},
                                3},
                      ChainCase{"SeSparseChild",
                                [](const std::string& d) {
                                  MakeBase(d);
                                  std::vector<std::pair<uint64_t, int>> grains = {{1 * kMiB, 0x51}};
                                  // Zero grains cover the base's data at 4 MiB and unmapped ones
                                  // that at 6 MiB. Both kinds must read as zeros and not fall
                                  // through to the parent, which is why neither 5 nor 7 is
                                  // expected.
                                  for (auto g : MaskedRun(4 * kMiB, -1)) grains.push_back(g);
                                  for (auto g : MaskedRun(6 * kMiB, -2)) grains.push_back(g);
                                  // The second 4 KiB grain of extent 14. The grain before it is
                                  // absent here and unwritten in the base, so the data must appear
                                  // 4096 bytes into the extent.
                                  grains.push_back({13 * kMiB + 4096, 0x52});
                                  return MakeSeSparseChild(d, "base.vmdk", "child", grains);
                                },
                                {2, 14},
                                3},
                      // Flat base, hosted sparse, VMFS sparse and seSparse children.
                      ChainCase{"MixedChainDepth3",
                                [](const std::string& d) {
                                  // The flat base, c2 and c3 have a descriptor and an extent file
                                  // each, and c1 is a single file: 2 + 1 + 2 + 2 = 7.
                                  MakeBase(d, "subformat=monolithicFlat");
                                  MakeHostedChild(d, "base.vmdk", "c1.vmdk", "",
                                                  "-c 'write -P 0x11 1M 64k' -c 'write -P 0x12 9M 64k'");
                                  // The grain at 9 MiB covers the same 64 KiB that c1 wrote, so
                                  // the nearer layer has to win. The returned name is not needed,
                                  // as c2 is a middle layer.
                                  MakeCowdChild(d, "c1.vmdk", "c2", {{9 * kMiB, 0x21}, {10 * kMiB, 0x22}});
                                  std::vector<std::pair<uint64_t, int>> grains = MaskedRun(6 * kMiB, -1);
                                  // The third 4 KiB grain of extent 2. Around it the read goes
                                  // through c2, which has nothing there, to c1's 0x11 and then to
                                  // the base's 0xab, so one extent crosses formats at 4 KiB steps.
                                  grains.push_back({1 * kMiB + 8192, 0x31});
                                  grains.push_back({11 * kMiB, 0x32});
                                  return MakeSeSparseChild(d, "c2.vmdk", "c3", grains);
                                },
                                // qemu-img allocates the first block of a flat file: extent 1 holds data.
                                {1, 2, 5, 10, 11, 12},
                                7}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// One broken chain and a fragment of the message it should give. The fragment is matched as a
// substring, so wording around it may change, but it has to be specific enough to tell this
// refusal from the others.
struct BrokenCase {
  const char* name;
  std::function<std::string(const std::string& dir)> build;  // returns the disk to open
  const char* expected;                                      // part of the error
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenChainTest : public ::testing::TestWithParam<BrokenCase> {
 protected:
  testsupport::TestMachine machine_;
};

// A descriptor of a delta disk with one ZERO extent.
std::string ZeroDelta(const std::string& cid, const std::string& parentCid, const std::string& hint) {
  // A ZERO extent names no data file, so a whole chain can be made of small text files. The 2048
  // sectors make a 1 MiB disk. Callers pass matching CIDs where the link itself should hold,
  // leaving the fault under test as the reason for refusal.
  return "version=1\nCID=" + cid + "\nparentCID=" + parentCid + "\ncreateType=\"vmfsSparse\"\nparentFileNameHint=\"" +
         hint + "\"\nRW 2048 ZERO\n";
}

TEST_P(BrokenChainTest, IsRefusedNamingTheLink) {
  const std::string dir = machine_.root() + "/vm";
  ASSERT_TRUE(Sh("mkdir -p " + dir));
  const std::string path = dir + "/" + GetParam().build(dir);
  vdisk::ImageInfo info;
  std::string error;
  EXPECT_FALSE(vdisk::ProbeImage(dir, path, &info, &error));
  // The same fragment is looked for twice, in the error of ProbeImage and in that of Open, so the
  // reason has to survive the way up through the block reader.
  EXPECT_NE(std::string::npos, error.find(GetParam().expected)) << error;

  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  disk.SetVMInfo(nullptr, "vm1", dir.c_str(), nullptr, nullptr);
  CZuError e = disk.Open(path, static_cast<DiskType_t>(3));
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, e.Text().find(GetParam().expected)) << e.Text();
  // Open's message must also carry the path of the disk that was asked for, even where the broken
  // link lies further down the chain.
  EXPECT_NE(std::string::npos, e.Text().find(path)) << e.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenChainTest,
    ::testing::Values(BrokenCase{"MissingParent",
                                 [](const std::string& d) {
                                   MakeBase(d);
                                   MakeHostedChild(d, "base.vmdk", "child.vmdk", "", "-c 'write -P 1 0 4k'");
                                   // Removed only now because qemu needs the base both to create
                                   // the child and to write to it.
                                   EXPECT_EQ(0, unlink((d + "/base.vmdk").c_str()));
                                   return std::string("child.vmdk");
                                 },
                                 "parent ["},
                      // qemu gives the parent a new CID at its first write after the child was made.
                      BrokenCase{"ParentChangedAfterTheChild",
                                 [](const std::string& d) {
                                   MakeBase(d);
                                   MakeHostedChild(d, "base.vmdk", "child.vmdk", "", "-c 'write -P 1 0 4k'");
                                   // The child recorded the base's CID when it was made.
                                   // MakeBase's own writes came before that and do no harm; this
                                   // later one makes the recorded parent CID stale, although the
                                   // base still opens as an image.
                                   Sh("cd " + d + " && qemu-io -f vmdk -c 'write -P 2 0 4k' base.vmdk >/dev/null");
                                   return std::string("child.vmdk");
                                 },
                                 "the parent changed after the delta disk was made"},
                      BrokenCase{"Loop",
                                 [](const std::string& d) {
                                   // The CIDs agree in both directions: a has 1 and expects 2, b
                                   // has 2 and expects 1. A CID check therefore passes on both
                                   // links, and the refusal has to come from noticing the loop.
                                   testsupport::WriteFile(d + "/a.vmdk", ZeroDelta("1", "2", "b.vmdk"));
                                   testsupport::WriteFile(d + "/b.vmdk", ZeroDelta("2", "1", "a.vmdk"));
                                   return std::string("a.vmdk");
                                 },
                                 "the chain of delta disks loops"},
                      BrokenCase{"LoopThroughALink",
                                 [](const std::string& d) {
                                   // The parent is the disk itself under a second name, and CID
                                   // and parentCID are equal so that the link matches.
                                   testsupport::WriteFile(d + "/a.vmdk", ZeroDelta("1", "1", "same.vmdk"));
                                   EXPECT_EQ(0, symlink("a.vmdk", (d + "/same.vmdk").c_str()));
                                   return std::string("a.vmdk");
                                 },
                                 "the chain of delta disks loops"},
                      BrokenCase{"DeeperThanTheBound",
                                 [](const std::string& d) {
                                   testsupport::WriteFile(
                                       d + "/d0.vmdk",
                                       "CID=0\nparentCID=ffffffff\ncreateType=\"vmfs\"\nRW 2048 ZERO\n");
                                   // d33 has the parents d32 down to d0, 33 of them and one over
                                   // the bound. The CIDs follow the index, so each link matches
                                   // its parent and depth is what remains to be refused. The
                                   // parentCID ffffffff of d0 marks it as a disk without a parent.
                                   for (int i = 1; i <= 33; ++i) {
                                     testsupport::WriteFile(d + "/d" + std::to_string(i) + ".vmdk",
                                                            ZeroDelta(std::to_string(i), std::to_string(i - 1),
                                                                      "d" + std::to_string(i - 1) + ".vmdk"));
                                   }
                                   return std::string("d33.vmdk");
                                 },
                                 "deeper than 32 parents"},
                      BrokenCase{"ParentLinkedOutOfTheFolder",
                                 [](const std::string& d) {
                                   Sh("mkdir -p " + d + "/../elsewhere");
                                   MakeBase(d + "/../elsewhere");
                                   EXPECT_EQ(0, symlink("../elsewhere/base.vmdk", (d + "/base.vmdk").c_str()));
                                   // The hint is a plain name in the descriptor's folder and the
                                   // CID is the real one of the linked disk. What is wrong shows
                                   // only once the symlink is resolved, so checking the text of
                                   // the hint would not be enough.
                                   testsupport::WriteFile(
                                       d + "/child.vmdk",
                                       ZeroDelta("5", testsupport::CidOf(d + "/../elsewhere/base.vmdk"), "base.vmdk"));
                                   return std::string("child.vmdk");
                                 },
                                 "outside"},
                      BrokenCase{"ParentNamedAbove",
                                 [](const std::string& d) {
                                   // No parent file is made here, nor in the next case: the
                                   // refusal must come from the name itself, not from a failed
                                   // open, which would give another message.
                                   testsupport::WriteFile(d + "/child.vmdk", ZeroDelta("5", "6", "../base.vmdk"));
                                   return std::string("child.vmdk");
                                 },
                                 "parent file name [../base.vmdk] leaves the descriptor's folder"},
                      BrokenCase{"ParentNamedAbsolutely",
                                 [](const std::string& d) {
                                   testsupport::WriteFile(d + "/child.vmdk",
                                                          ZeroDelta("5", "6", "/vmfs/volumes/ds/base.vmdk"));
                                   return std::string("child.vmdk");
                                 },
                                 "is absolute"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// The deepest chain allowed opens: 32 parents, each a descriptor with a
// parent link.
TEST(DeltaChainBound, ThirtyTwoParentsOpen) {
  testsupport::TestMachine machine;
  const std::string dir = machine.root() + "/vm";
  ASSERT_TRUE(Sh("mkdir -p " + dir));
  testsupport::WriteFile(dir + "/d0.vmdk", "CID=0\nparentCID=ffffffff\ncreateType=\"vmfs\"\nRW 2048 ZERO\n");
  // Stops one short of the refused chain in DeeperThanTheBound: d32 has the parents d31 to d0,
  // exactly 32. Together the two tests pin the bound from both sides.
  for (int i = 1; i <= 32; ++i) {
    testsupport::WriteFile(dir + "/d" + std::to_string(i) + ".vmdk",
                           ZeroDelta(std::to_string(i), std::to_string(i - 1), "d" + std::to_string(i - 1) + ".vmdk"));
  }
  vdisk::ImageInfo info;
  std::string error;
  ASSERT_TRUE(vdisk::ProbeImage(dir, dir + "/d32.vmdk", &info, &error)) << error;
  // The 32 deltas and d0 are one file each, as ZERO extents add none. The size is 2048 * 512
  // bytes, 1 MiB.
  EXPECT_EQ(33u, info.files.size());
  EXPECT_EQ(kMiB, info.size);
}

// A full copy of the base disk, a snapshot (a new delta on top), then an
// incremental of the delta against the base's change id: only the extents
// the delta changed come back with data.
TEST(DeltaChainChangeIds, AnIncrementalOverANewDeltaSendsWhatTheDeltaChanged) {
  testsupport::TestMachine machine;
  const std::string dir = machine.root() + "/vm";
  ASSERT_TRUE(Sh("mkdir -p " + dir));
  MakeBase(dir);
  // Runs one backup session and sums up what came back per extent. `current` goes in through the
  // disk's entry in the MountCtx, `previous` through SetChangeId. The three sessions below form a
  // chain in which the current id of one is the previous id of the next, so their order matters.
  auto session = [&](const std::string& disk, const std::string& current, const std::string& previous) {
    // Declared ahead of the reader, which is given its address, so that it is destroyed after the
    // reader.
    MountCtx ctx;
    VMInfoStructs::SDisk entry(VMInfoStructs::kByService);
    entry.sPath = disk;
    entry.sChangeId = current;
    ctx.vmInfo.vDisks.push_back(entry);
    CArchiveVirtualDiskFile reader(static_cast<ProductType_t>(0));
    reader.SetVMInfo(nullptr, "vm1", dir.c_str(), &ctx, nullptr);
    // An empty `previous` stands for a full backup, so no id is set at all. When there is one, it
    // has to be set before Open.
    if (!previous.empty()) reader.SetChangeId(previous);
    CZuError e = reader.Open(disk, static_cast<DiskType_t>(3));
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // lambda that returns a map.
    EXPECT_FALSE(e.IsError()) << e.Text();
    CArchiveVirtualDiskFile::Context_t context;
    CZuError end;
    std::vector<vdisktest::Returned> out = vdisktest::ReadAll(reader, context, &end);
    // The end of the disk arrives as an error value too, so a plain IsError() check could not tell
    // a finished read from a broken one.
    EXPECT_TRUE(CArchiveVirtualDiskFile::IsErrorEOF(end)) << end.Text();
    EXPECT_FALSE(reader.Close().IsError());
    std::map<uint64_t, std::string> kinds;
    for (const auto& r : out) {
      // The empty case has to be tested first: find_first_not_of gives npos for an empty string as
      // well, and an unchanged extent would then pass for zeros.
      kinds[r.number] = r.data.empty()                                        ? "unchanged"
                        : r.data.find_first_not_of('\0') == std::string::npos ? "zeros"
                                                                              : "data";
    }
    return kinds;
  };
  // A full run returns just the extents with data and leaves out the other 13. The extra
  // parentheses keep the commas of the initializer from splitting the macro's arguments.
  EXPECT_EQ((std::map<uint64_t, std::string>{{2, "data"}, {5, "data"}, {7, "data"}}),
            session("base.vmdk", "cid-full", ""));
  MakeHostedChild(dir, "base.vmdk", "base-000001.vmdk", "zeroed_grain=on",
                  "-c 'write -P 0x11 1M 4k' -c 'write -z 4M 64k' -c 'write -P 0x22 8M 64k'");
  // Extent 5 must come back as zeros and not be left out: the full copy holds 0xcd there, and a
  // restore would keep it otherwise. Extent 7 lies in the base untouched and is reported without
  // data. In the run after this one extent 5 is gone from the list, having no data and no change.
  EXPECT_EQ((std::map<uint64_t, std::string>{{2, "data"}, {5, "zeros"}, {7, "unchanged"}, {9, "data"}}),
            session("base-000001.vmdk", "cid-delta", "cid-full"));
  // The next incremental, against the delta's own change id, finds nothing new.
  EXPECT_EQ((std::map<uint64_t, std::string>{{2, "unchanged"}, {7, "unchanged"}, {9, "unchanged"}}),
            session("base-000001.vmdk", "cid-delta2", "cid-delta"));
}

}  // namespace
