// Copies of the records carry every field and share nothing with their source.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "RecordFieldTables.h"
#include "records/ReaderRecords.h"

namespace {

using VMInfoStructs::kByService;
using VMInfoStructs::SDisk;
using VMInfoStructs::SSnapshot;
using VMInfoStructs::SVMInfo;

// Lets the templates below build any record. A type without a default constructor is built with
// the kByService tag instead; if constexpr discards the branch that would not compile for it.
template <class R>
R Make() {
  if constexpr (std::is_default_constructible_v<R>) {
    return R();
  } else {
    return R(kByService);
  }
}

// Gives every member a value that tells the field and the seed apart; bools
// alternate, with the opposite pattern for the other seed.
template <class R>
void Fill(R& r, int seed) {
  // The table lists pointers to the record's members, grouped by type. Filling and comparing both
  // go through it, so a field is covered only when it is in the table.
  const FieldTable<R> t = FieldsOf<R>();
  int i = 0;
  // The running index is shared with the bools, so numbers differ from field to field: the third
  // value counted under seed 2 is 2003. Even the 16-bit members can hold such values.
  auto number = [&] { return seed * 1000 + ++i; };
  for (const auto& [name, m] : t.strings) r.*m = std::string(name) + "#" + std::to_string(seed);
  // For seed 1 the first bool is (1 + 1) % 2 == 0, so true, and the second false; for seed 2 the
  // first is false and the second true.
  for (const auto& [name, m] : t.bools) r.*m = (++i + seed) % 2 == 0;
  for (const auto& [name, m] : t.int16s) r.*m = static_cast<int16_t>(number());
  for (const auto& [name, m] : t.int32s) r.*m = number();
  // The shift moves the value above the low 32 bits, so a copy that passed through a 32-bit type
  // would give 0. The unsigned values below set the top bit as well as low ones and so need the
  // full 64 bits.
  for (const auto& [name, m] : t.int64s) r.*m = int64_t{number()} << 33;
  for (const auto& [name, m] : t.uint64s) r.*m = (uint64_t{1} << 63) + number();
  for (const auto& [name, m] : t.stringLists) r.*m = {name, std::to_string(seed)};
  for (const auto& [name, m] : t.stringMaps) r.*m = {{name, std::to_string(seed)}};
}

template <class R>
void ExpectFilled(const R& r, int seed) {
  // The expected record is filled again rather than copied, so the check does not depend on the
  // copying under test. This works because Fill gives the same values for the same type and seed.
  R expected = Make<R>();
  Fill(expected, seed);
  const FieldTable<R> t = FieldsOf<R>();
  for (const auto& [name, m] : t.strings) EXPECT_EQ(r.*m, expected.*m) << name;
  for (const auto& [name, m] : t.bools) EXPECT_EQ(r.*m, expected.*m) << name;
  for (const auto& [name, m] : t.int16s) EXPECT_EQ(r.*m, expected.*m) << name;
  for (const auto& [name, m] : t.int32s) EXPECT_EQ(r.*m, expected.*m) << name;
  for (const auto& [name, m] : t.int64s) EXPECT_EQ(r.*m, expected.*m) << name;
  for (const auto& [name, m] : t.uint64s) EXPECT_EQ(r.*m, expected.*m) << name;
  for (const auto& [name, m] : t.stringLists) EXPECT_EQ(r.*m, expected.*m) << name;
  for (const auto& [name, m] : t.stringMaps) EXPECT_EQ(r.*m, expected.*m) << name;
}

template <class R>
class EveryField : public ::testing::Test {};
using CopiedTypes =
    ::testing::Types<SVMInfo, SDisk, SSnapshot, VMInfoStructs::SChildDisk, VMInfoStructs::SVMFile,
                     VMInfoStructs::SGuestOSInfo, VMInfoStructs::SVMNetworkCard, VMInfoStructs::SKeyPairInfo,
                     VMInfoStructs::SSecurityGroupInfo, VMInfoStructs::SMountInfoFile, SVolSnap, SVMBasicInfo,
                     SDatastoreInfo, SSCSILunInfo, SHostStorageAdapterInfo, SHostCredentials, SFailure>;
// Each TYPED_TEST below runs once for each type in the list. A type added there also needs a
// FieldsOf table and must be constructible by Make.
TYPED_TEST_SUITE(EveryField, CopiedTypes);

TYPED_TEST(EveryField, CopyConstructionCarriesIt) {
  // A bool that the copy forgets could match its expected value by chance under one seed. The
  // other seed expects the opposite, so a member left at a fixed default fails in one of the two
  // rounds.
  for (int seed : {1, 2}) {
    TypeParam source = Make<TypeParam>();
    Fill(source, seed);
    const TypeParam copy(source);
    ExpectFilled(copy, seed);
    // Checks the source too, because a copy constructor that moved from it or changed it would
    // still produce a correct copy.
    ExpectFilled(source, seed);
  }
}

TYPED_TEST(EveryField, AssignmentReplacesIt) {
  TypeParam source = Make<TypeParam>();
  Fill(source, 1);
  TypeParam target = Make<TypeParam>();
  // The target starts with the values of the other seed, so a member that the assignment skips
  // keeps a visibly wrong value.
  Fill(target, 2);
  target = source;
  ExpectFilled(target, 1);
  ExpectFilled(source, 1);
}

TYPED_TEST(EveryField, SelfAssignmentKeepsIt) {
  TypeParam record = Make<TypeParam>();
  Fill(record, 1);
  // Both sides are the same object, so an operator that cleared its target before reading the
  // source would lose the content. The reference avoids the compiler's warning about plain
  // self-assignment.
  const TypeParam& alias = record;
  record = alias;
  ExpectFilled(record, 1);
}

// Snapshot tree root -> child -> grandchild, each named after its depth.
SVMInfo MachineWithDeepSnapshots() {
  SVMInfo vm;
  vm.sGUID = "guid-1";
  SSnapshot depth1(kByService), depth2(kByService), depth3(kByService);
  depth1.sField02 = "depth1";
  depth2.sField02 = "depth2";
  depth3.sField02 = "depth3";
  depth3.vKeyPairs.emplace_back(kByService);
  depth3.vKeyPairs.back().sField01 = "key";
  // The lists store copies, so the tree is built from the bottom: each snapshot must be complete
  // before it is added to its parent.
  depth2.vChildSnapshots.push_back(depth3);
  depth1.vChildSnapshots.push_back(depth2);
  vm.vSnapshots.push_back(depth1);

  SDisk disk(kByService);
  disk.sName = "disk0";
  disk.vChildDisks.emplace_back(kByService);
  disk.vChildDisks.back().sField01 = "delta0";
  vm.vDisks.push_back(disk);
  // Stores a second, separate copy of the disk, so changes to one list must not show in the other.
  vm.stFileLayout.vDisks.push_back(disk);
  vm.stGuestOS.sField06 = "guest";
  return vm;
}

// Indexes three levels without checking sizes, so it may be used only on machines that still have
// the tree built above.
SSnapshot& Deepest(SVMInfo& vm) { return vm.vSnapshots[0].vChildSnapshots[0].vChildSnapshots[0]; }

void ExpectPristine(const SVMInfo& vm) {
  // Sizes are asserted before an element is accessed. A failed ASSERT leaves just this function,
  // so the calling test goes on and can report further failures.
  ASSERT_EQ(vm.vSnapshots.size(), 1u);
  const SSnapshot& d1 = vm.vSnapshots[0];
  ASSERT_EQ(d1.vChildSnapshots.size(), 1u);
  const SSnapshot& d2 = d1.vChildSnapshots[0];
  ASSERT_EQ(d2.vChildSnapshots.size(), 1u);
  const SSnapshot& d3 = d2.vChildSnapshots[0];
  EXPECT_EQ(d1.sField02, "depth1");
  EXPECT_EQ(d2.sField02, "depth2");
  EXPECT_EQ(d3.sField02, "depth3");
  EXPECT_TRUE(d3.vChildSnapshots.empty());
  ASSERT_EQ(d3.vKeyPairs.size(), 1u);
  EXPECT_EQ(d3.vKeyPairs[0].sField01, "key");
  ASSERT_EQ(vm.vDisks.size(), 1u);
  EXPECT_EQ(vm.vDisks[0].sName, "disk0");
  ASSERT_EQ(vm.vDisks[0].vChildDisks.size(), 1u);
  EXPECT_EQ(vm.vDisks[0].vChildDisks[0].sField01, "delta0");
  EXPECT_EQ(vm.stFileLayout.vDisks.size(), 1u);
  EXPECT_EQ(vm.stGuestOS.sField06, "guest");
}

struct CopyWay {
  const char* name;
  SVMInfo (*copy)(const SVMInfo&);
};
// Runs the same test over each way to copy a machine. The lambdas capture nothing, which is what
// lets them convert to the plain function pointer in CopyWay.
const CopyWay kCopyWays[] = {
    {"construction", [](const SVMInfo& s) { return SVMInfo(s); }},
    {"assignment",
     [](const SVMInfo& s) {
       SVMInfo t;
       // Gives the target content of its own, so the assignment works on an object that is not
       // fresh.
       t.sName = "old";
       t = s;
       return t;
     }},
    {"_Copy",
     [](const SVMInfo& s) {
       SVMInfo t;
       t._Copy(s);
       return t;
     }},
};

TEST(DeepCopy, SVMInfoOwnsItsListsAtEveryDepth) {
  for (const CopyWay& way : kCopyWays) {
    SCOPED_TRACE(way.name);
    const SVMInfo source = MachineWithDeepSnapshots();
    SVMInfo copy = way.copy(source);
    ExpectPristine(copy);

    // Edits the copy at each level of the tree, in nested lists and in embedded records, by
    // changing, adding and clearing. If a copy shared storage with its source at some depth, the
    // matching check on the source would fail.
    Deepest(copy).sField02 = "changed";
    Deepest(copy).vChildSnapshots.emplace_back(kByService);
    Deepest(copy).vKeyPairs[0].sField01 = "changed";
    copy.vSnapshots[0].vChildSnapshots[0].sField02 = "changed";
    copy.vDisks.emplace_back(kByService);
    copy.vDisks[0].vChildDisks[0].sField01 = "changed";
    copy.stFileLayout.vDisks.clear();
    copy.stGuestOS.sField06 = "changed";
    ExpectPristine(source);
  }
}

TEST(DeepCopy, SVMInfoSelfAssignmentKeepsNestedContent) {
  SVMInfo vm = MachineWithDeepSnapshots();
  const SVMInfo& alias = vm;
  vm = alias;
  ExpectPristine(vm);
  // Calls _Copy directly with the object itself, because it can be reached without the assignment
  // operator and must keep the content by itself.
  vm._Copy(alias);
  ExpectPristine(vm);
}

SVolSnap VolumeWithOneMachine() {
  SVolSnap snap(kByService);
  snap.nArchiveFileId = 21;
  snap.vBasicInfos.emplace_back(kByService);
  snap.vBasicInfos[0].sField01 = "basic";
  snap.vBasicInfos[0].vDisks.emplace_back(kByService);
  snap.vVMInfos.push_back(MachineWithDeepSnapshots());
  snap.stDatastore.sField02 = "store";
  snap.stDatastore.vLuns.emplace_back(kByService);
  snap.stDatastore.vLuns[0].stAdapter.sField07 = "hba";
  // The machine is held twice, by the volume and by its datastore, so copying the volume has to
  // copy both nested trees.
  snap.stDatastore.vVMs.push_back(MachineWithDeepSnapshots());
  return snap;
}

void ExpectVolumePristine(const SVolSnap& snap) {
  EXPECT_EQ(snap.nArchiveFileId, 21u);
  ASSERT_EQ(snap.vBasicInfos.size(), 1u);
  EXPECT_EQ(snap.vBasicInfos[0].sField01, "basic");
  EXPECT_EQ(snap.vBasicInfos[0].vDisks.size(), 1u);
  ASSERT_EQ(snap.vVMInfos.size(), 1u);
  // The GUID is compared here because ExpectPristine does not look at it, and the test below
  // changes it in the copy.
  EXPECT_EQ(snap.vVMInfos[0].sGUID, "guid-1");
  ExpectPristine(snap.vVMInfos[0]);
  EXPECT_EQ(snap.stDatastore.sField02, "store");
  ASSERT_EQ(snap.stDatastore.vLuns.size(), 1u);
  EXPECT_EQ(snap.stDatastore.vLuns[0].stAdapter.sField07, "hba");
  ASSERT_EQ(snap.stDatastore.vVMs.size(), 1u);
}

TEST(DeepCopy, SVolSnapOwnsItsMachines) {
  const SVolSnap source = VolumeWithOneMachine();
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "construction" : "assignment");
    SVolSnap copy(kByService);
    if (way == 0) {
      // Copy-constructs a temporary and assigns that, while the other round assigns directly from
      // the source.
      copy = SVolSnap(source);
    } else {
      copy = source;
    }
    ExpectVolumePristine(copy);

    copy.vVMInfos[0].sGUID = "other";
    Deepest(copy.vVMInfos[0]).sField02 = "changed";
    copy.vVMInfos.push_back(SVMInfo());
    copy.vBasicInfos[0].vDisks.clear();
    copy.stDatastore.vLuns[0].stAdapter.sField07 = "changed";
    copy.stDatastore.vVMs.clear();
    ExpectVolumePristine(source);
  }
}

MountCtx FilledMountCtx() {
  MountCtx ctx;
  ctx.vmName = "vm";
  ctx.jobId = 7;
  ctx.archiveFileId = 21;
  ctx.volSnaps.push_back(VolumeWithOneMachine());
  SDiskFilter filter;
  // The filter's enabled member is not set here. The later check expects true, so it also covers a
  // default value carried through the copies.
  filter.filterType = 7;
  filter.diskName = "disk0";
  ctx.diskFilters.push_back(filter);
  ctx.archiveFileIds = {21, 22};
  ctx.hostCredentials.sHostName = "esx";
  ctx.vmInfo = MachineWithDeepSnapshots();
  ctx.vmInfo.nBackupJobIdLow = 5123;
  ctx.svcBasicInfos.emplace_back(kByService);
  ctx.svcVMInfos["vm"] = MachineWithDeepSnapshots();
  ctx.failures.emplace_back(kByService);
  ctx.failures[0].sField01 = "failure";
  ctx.svcDiskFiles["disk0"] = {"a.img"};
  ctx.tdfs.mField17["k"] = "v";
  ctx.svcMountHandle = 3;
  ctx.svcLastErrorText = "text";
  ctx.vmClientInfoText = "info";
  return ctx;
}

void ExpectMountCtxPristine(const MountCtx& ctx) {
  EXPECT_EQ(ctx.vmName, "vm");
  EXPECT_EQ(ctx.jobId, 7);
  EXPECT_EQ(ctx.archiveFileId, 21u);
  ASSERT_EQ(ctx.volSnaps.size(), 1u);
  ExpectVolumePristine(ctx.volSnaps[0]);
  ASSERT_EQ(ctx.diskFilters.size(), 1u);
  EXPECT_EQ(ctx.diskFilters[0].filterType, 7);
  EXPECT_EQ(ctx.diskFilters[0].diskName, "disk0");
  EXPECT_TRUE(ctx.diskFilters[0].enabled);
  EXPECT_EQ(ctx.archiveFileIds, (std::vector<uint64_t>{21, 22}));
  EXPECT_EQ(ctx.hostCredentials.sHostName, "esx");
  EXPECT_EQ(ctx.vmInfo.nBackupJobIdLow, 5123);
  ExpectPristine(ctx.vmInfo);
  EXPECT_EQ(ctx.svcBasicInfos.size(), 1u);
  // The count is asserted first because at throws for a missing key, which would end the test with
  // an exception instead of a clear message.
  ASSERT_EQ(ctx.svcVMInfos.count("vm"), 1u);
  ExpectPristine(ctx.svcVMInfos.at("vm"));
  ASSERT_EQ(ctx.failures.size(), 1u);
  EXPECT_EQ(ctx.failures[0].sField01, "failure");
  EXPECT_EQ(ctx.svcDiskFiles.at("disk0"), std::vector<std::string>{"a.img"});
  EXPECT_EQ(ctx.tdfs.mField17.at("k"), "v");
  EXPECT_EQ(ctx.svcMountHandle, 3);
  EXPECT_EQ(ctx.svcLastErrorText, "text");
  EXPECT_EQ(ctx.vmClientInfoText, "info");
}

TEST(DeepCopy, MountCtxCopiesAreIndependent) {
  const MountCtx source = FilledMountCtx();
  MountCtx copy = source;
  ExpectMountCtxPristine(copy);

  // The edits reach vectors, maps and a list inside a map, as well as snapshots three levels down.
  // The source is checked after all of them, so one shared container is enough to fail.
  copy.volSnaps[0].vVMInfos[0].sGUID = "other";
  copy.volSnaps.push_back(VolumeWithOneMachine());
  copy.diskFilters[0].diskName = "disk1";
  copy.diskFilters.emplace_back();
  copy.archiveFileIds.push_back(23);
  Deepest(copy.vmInfo).sField02 = "changed";
  copy.svcVMInfos.clear();
  copy.svcDiskFiles["disk0"].push_back("b.img");
  copy.tdfs.mField17["k"] = "w";
  ExpectMountCtxPristine(source);

  MountCtx assigned;
  assigned = source;
  ExpectMountCtxPristine(assigned);
  // The self-assignment runs on a fully filled context, since losing content would not show on an
  // empty one.
  const MountCtx& alias = assigned;
  assigned = alias;
  ExpectMountCtxPristine(assigned);
}

// Takes the base type by reference, so a change made here must appear in the derived object that
// the caller passed, with no copy in between.
void RenameThroughService(MountCtx& ctx) { ctx.vmName = "mounted-name"; }

TEST(DeepCopy, DataReaderVMCtxServesAsMountCtx) {
  DataReaderVMCtx vm;
  // The cast assigns just the MountCtx part of the derived object; fileMountInfo is not affected
  // and is filled separately.
  static_cast<MountCtx&>(vm) = FilledMountCtx();
  vm.fileMountInfo.emplace_back(kByService);
  vm.fileMountInfo[0].sVolumeGUID = "{vol}";
  RenameThroughService(vm);
  EXPECT_EQ(vm.vmName, "mounted-name");

  // Taken before the original is changed, so the checks show that both the derived member and the
  // inherited volumes were copied.
  const DataReaderVMCtx copy = vm;
  vm.fileMountInfo[0].sVolumeGUID = "changed";
  vm.volSnaps.clear();
  ASSERT_EQ(copy.fileMountInfo.size(), 1u);
  EXPECT_EQ(copy.fileMountInfo[0].sVolumeGUID, "{vol}");
  EXPECT_EQ(copy.vmName, "mounted-name");
  MountCtx copiedPart = copy;  // slices off fileMountInfo
  // Undoes the rename in the sliced part, since the check expects the name vm; the other fields
  // must still have their first values.
  copiedPart.vmName = "vm";
  ExpectMountCtxPristine(copiedPart);
}

}  // namespace
