// Default values of the records, as the readers and the service rely on them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "RecordFieldTables.h"
#include "records/ReaderRecords.h"

namespace {

using VMInfoStructs::SGuestOSInfo;
using VMInfoStructs::SVMInfo;

// Checks every integer of `table` against `special`, 0 for the others, and
// that every name in `special` exists (a typo must not pass silently).
template <class R, class V>
void ExpectIntegers(const R& record, const typename FieldTable<R>::template Members<V>& members,
                    const std::map<std::string, int64_t>& special, size_t* matched) {
  // Adds to *matched without resetting it, so the caller can total hits over several member lists.
  // Widening both sides to int64_t lets one map describe integers of every width, so -1 fits an
  // int16_t and an int64_t member alike.
  for (const auto& [name, member] : members) {
    auto it = special.find(name);
    const int64_t expected = it == special.end() ? 0 : it->second;
    if (it != special.end()) ++*matched;
    EXPECT_EQ(static_cast<int64_t>(record.*member), expected) << name;
  }
}

// Walks the table that FieldsOf<R>() gives and holds every listed member to zero, false or empty,
// unless one of the three maps names it. A member missing from the table is not looked at, so
// nested records and lists of records need their own checks in the calling test.
template <class R>
void ExpectOnly(const R& record, const std::map<std::string, int64_t>& specialIntegers,
                const std::map<std::string, bool>& specialBools,
                const std::map<std::string, std::string>& specialStrings) {
  const FieldTable<R> t = FieldsOf<R>();
  // One counter runs through all four width calls because the caller's integer map does not say
  // which width a name has. For SVMInfo the int32 list finds nField42, nField63 and nField67, the
  // int64 list finds five more, and the total of 8 equals the map's size.
  size_t matched = 0;
  ExpectIntegers<R, int16_t>(record, t.int16s, specialIntegers, &matched);
  ExpectIntegers<R, int32_t>(record, t.int32s, specialIntegers, &matched);
  ExpectIntegers<R, int64_t>(record, t.int64s, specialIntegers, &matched);
  ExpectIntegers<R, uint64_t>(record, t.uint64s, specialIntegers, &matched);
  // A misspelled name is found in no list, so the count ends below the map's size. The member it
  // was meant for is then also held to 0.
  EXPECT_EQ(matched, specialIntegers.size()) << "unknown integer name in the expectations";

  // Bools are counted against their own map, so the integer hits must not carry over.
  matched = 0;
  for (const auto& [name, member] : t.bools) {
    auto it = specialBools.find(name);
    if (it != specialBools.end()) ++matched;
    // An unnamed flag must be false; a named one must equal the map's value. The test for end()
    // comes first because the iterator may be read only when the name was found.
    EXPECT_EQ(record.*member, it != specialBools.end() && it->second) << name;
  }
  EXPECT_EQ(matched, specialBools.size()) << "unknown bool name in the expectations";

  matched = 0;
  for (const auto& [name, member] : t.strings) {
    auto it = specialStrings.find(name);
    if (it != specialStrings.end()) ++matched;
    EXPECT_EQ(record.*member, it == specialStrings.end() ? "" : it->second) << name;
  }
  EXPECT_EQ(matched, specialStrings.size()) << "unknown string name in the expectations";

  // Lists and maps have no map of exceptions: a record that started with an entry in one would
  // need a new parameter here.
  for (const auto& [name, member] : t.stringLists) EXPECT_TRUE((record.*member).empty()) << name;
  for (const auto& [name, member] : t.stringMaps) EXPECT_TRUE((record.*member).empty()) << name;
}

// Eight integers differ from zero, while all bools, strings and string lists in the table must be
// false or empty.
TEST(DescriptionDefaults, SVMInfoHoldsTheListedValues) {
  const SVMInfo info;
  ExpectOnly(info,
             {{"nField42", -1},
              {"nField50", -1},
              {"nField51", -1},
              {"nField52", -1},
              {"nField54", -1},
              {"nField55", -1},
              {"nField67", -1},
              {"nField63", 99}},
             {}, {});
  // The table check already holds this to 0; spelling it out marks the gap in the run nField50 to
  // nField55, whose other members start at -1.
  EXPECT_EQ(info.nField53, 0);
  // The table has no entries for these lists, so ExpectOnly passes whatever they hold and each is
  // checked by name.
  EXPECT_TRUE(info.vSnapshots.empty());
  EXPECT_TRUE(info.vDisks.empty());
  EXPECT_TRUE(info.vDiskControllers.empty());
  EXPECT_TRUE(info.vNetworkCards1.empty());
  EXPECT_TRUE(info.vNetworkCards2.empty());
  EXPECT_TRUE(info.vOptionValues1.empty());
  EXPECT_TRUE(info.vOptionValues2.empty());
  EXPECT_TRUE(info.vKeyPairs.empty());
  EXPECT_TRUE(info.vSecurityGroups.empty());
  EXPECT_TRUE(info.vOwners.empty());
  EXPECT_TRUE(info.vFCAdapters.empty());
  // The table does not descend into nested records either. One value of stGuestOS is enough here,
  // as SGuestOSInfo has a test of its own.
  EXPECT_TRUE(info.stFileLayout.vDisks.empty());
  EXPECT_TRUE(info.stFileLayout.vFiles.empty());
  EXPECT_EQ(info.stGuestOS.sField02, "Any");
}

// Five of the six strings start as "Any". Because sField06 is not named, ExpectOnly requires it to
// be empty, and nField01 to be 0.
TEST(DescriptionDefaults, SGuestOSInfoSaysAny) {
  ExpectOnly(SGuestOSInfo(), {}, {},
             {{"sField02", "Any"}, {"sField03", "Any"}, {"sField04", "Any"}, {"sField05", "Any"}, {"sField07", "Any"}});
}

TEST(MountRecordDefaults, SHostCredentialsHasFieldFiveSetToOne) {
  ExpectOnly(SHostCredentials(), {{"nField05", 1}}, {}, {});
}

// Only bField01 may be true; leaving bField16, bField18 and bField19 out of the map requires them
// to be false.
TEST(MountRecordDefaults, SDatastoreInfoStartsTrueWithEmptyLists) {
  const SDatastoreInfo store;
  ExpectOnly(store, {}, {{"bField01", true}}, {});
  EXPECT_TRUE(store.vVMs.empty());
  EXPECT_TRUE(store.vLuns.empty());
}

TEST(MountRecordDefaults, SHostStorageAdapterInfoIsEmpty) { ExpectOnly(SHostStorageAdapterInfo(), {}, {}, {}); }

// Records the service makes start empty and zero; no reader reads them before
// the service fills them, but nothing may start as garbage either.
template <class R>
class ServiceMadeRecord : public ::testing::Test {};
using ServiceMadeTypes =
    ::testing::Types<VMInfoStructs::SDisk, VMInfoStructs::SChildDisk, VMInfoStructs::SSnapshot, VMInfoStructs::SVMFile,
                     VMInfoStructs::SVMNetworkCard, VMInfoStructs::SKeyPairInfo, VMInfoStructs::SSecurityGroupInfo,
                     VMInfoStructs::SMountInfoFile, SSCSILunInfo, SVMBasicInfo, SVolSnap, SFailure>;
// Runs the test below once per type in the list. A type added there needs a FieldsOf
// specialization and a constructor that accepts kByService.
TYPED_TEST_SUITE(ServiceMadeRecord, ServiceMadeTypes);

TYPED_TEST(ServiceMadeRecord, StartsEmptyAndZero) {
  // Without a default constructor, such a record can't be made by a plain declaration; the maker
  // has to pass the tag, which shows up in the code.
  static_assert(!std::is_default_constructible_v<TypeParam>);
  // Three empty maps mean no exceptions at all. SVolSnap passes although its nested datastore
  // starts with a true flag, because the table does not list stDatastore.
  ExpectOnly(TypeParam(VMInfoStructs::kByService), {}, {}, {});
}

// Covers what the typed test can't see in SVolSnap: the nested datastore keeps its own default of
// true, even when the outer record is made with the tag.
TEST(MountRecordDefaults, ServiceMadeVolSnapHasDefaultDatastore) {
  const SVolSnap snap(VMInfoStructs::kByService);
  EXPECT_TRUE(snap.stDatastore.bField01);
  EXPECT_TRUE(snap.vBasicInfos.empty());
  EXPECT_TRUE(snap.vVMInfos.empty());
}

// Pairs a member's name with its pointer, so that a failure prints the name. The record is an
// argument here because the tests below list members of several types.
#define NAMED(record, m) \
  { #m, &record::m }

// MountCtx has no field table, so its members are listed here by type. A new member is covered
// only once it is added to the matching array.
TEST(ReaderRecordDefaults, MountCtxIsEmptyExceptTwoServiceHandles) {
  const MountCtx ctx;
  // The spelled-out pair type accepts only members that are exactly std::string; changing a
  // member's type breaks the build here instead of passing through a conversion.
  const std::pair<const char*, std::string MountCtx::*> strings[] = {
      NAMED(MountCtx, vmName),           NAMED(MountCtx, vmGuid),           NAMED(MountCtx, tempMountPoint),
      NAMED(MountCtx, jobResultsFolder), NAMED(MountCtx, svcMountId),       NAMED(MountCtx, svcMountRoot),
      NAMED(MountCtx, vmMountPath),      NAMED(MountCtx, snapMountPath),    NAMED(MountCtx, remoteCacheDir),
      NAMED(MountCtx, version),          NAMED(MountCtx, svcLastErrorText), NAMED(MountCtx, vmClientInfoText)};
  for (const auto& [name, m] : strings) EXPECT_TRUE((ctx.*m).empty()) << name;

  const std::pair<const char*, int32_t MountCtx::*> int32s[] = {
      NAMED(MountCtx, mountKind), NAMED(MountCtx, mountMethod), NAMED(MountCtx, svcDiskCount),
      NAMED(MountCtx, svcLastError)};
  for (const auto& [name, m] : int32s) EXPECT_EQ(ctx.*m, 0) << name;
  // These two are int-like members that start at -1, so they stay out of the zero list above.
  EXPECT_EQ(ctx.svcMountHandle, -1);
  EXPECT_EQ(ctx.svcSessionIndex, -1);

  const std::pair<const char*, uint32_t MountCtx::*> uint32s[] = {
      NAMED(MountCtx, clientId),      NAMED(MountCtx, appId),         NAMED(MountCtx, realmId),
      NAMED(MountCtx, snapEngineId),  NAMED(MountCtx, copyId),        NAMED(MountCtx, copyPrecedence),
      NAMED(MountCtx, proxyClientId), NAMED(MountCtx, vmClientInfoId)};
  for (const auto& [name, m] : uint32s) EXPECT_EQ(ctx.*m, 0u) << name;

  const std::pair<const char*, int64_t MountCtx::*> int64s[] = {NAMED(MountCtx, jobId), NAMED(MountCtx, snapJobId),
                                                                NAMED(MountCtx, svcMountTime),
                                                                NAMED(MountCtx, vmClientInfoNumber)};
  for (const auto& [name, m] : int64s) EXPECT_EQ(ctx.*m, 0) << name;
  EXPECT_EQ(ctx.archiveFileId, 0u);

  const std::pair<const char*, bool MountCtx::*> bools[] = {
      NAMED(MountCtx, isSnapMount),         NAMED(MountCtx, mountOption1), NAMED(MountCtx, mountOption2),
      NAMED(MountCtx, useSnapMountPath),    NAMED(MountCtx, isVMMount),    NAMED(MountCtx, snapFlagA),
      NAMED(MountCtx, hasBlockLevelBrowse), NAMED(MountCtx, snapFlagB),    NAMED(MountCtx, incrementalReplication),
      NAMED(MountCtx, blockLevelBrowse),    NAMED(MountCtx, indexingV2),   NAMED(MountCtx, svcMounted),
      NAMED(MountCtx, svcReadOnly)};
  for (const auto& [name, m] : bools) EXPECT_FALSE(ctx.*m) << name;

  EXPECT_TRUE(ctx.volSnaps.empty());
  EXPECT_TRUE(ctx.svcBasicInfos.empty());
  EXPECT_TRUE(ctx.svcVMInfos.empty());
  EXPECT_TRUE(ctx.failures.empty());
  EXPECT_TRUE(ctx.diskFilters.empty());
  EXPECT_TRUE(ctx.svcDiskFiles.empty());
  EXPECT_TRUE(ctx.archiveFileIds.empty());
  // Nested records must keep their own defaults inside the context. One telling non-zero value is
  // sampled for each: 1 for the credentials and 99 for the VM info.
  EXPECT_EQ(ctx.hostCredentials.nField05, 1);
  EXPECT_EQ(ctx.vmInfo.nField63, 99);
  EXPECT_EQ(ctx.vmInfo.nBackupJobIdLow, 0);
  EXPECT_TRUE(ctx.tdfs.mField17.empty());
  EXPECT_EQ(ctx.tdfs.nField14, 0);

  const DataReaderVMCtx vm;
  EXPECT_TRUE(vm.fileMountInfo.empty());
  EXPECT_EQ(vm.svcMountHandle, -1);
}

TEST(ReaderRecordDefaults, DMInitParamsHasTwoTrueFlags) {
  const DMInitParams p;
  EXPECT_TRUE(p.bField08);
  EXPECT_TRUE(p.bField19);
  const std::pair<const char*, bool DMInitParams::*> falseFlags[] = {
      NAMED(DMInitParams, bField09), NAMED(DMInitParams, bField11), NAMED(DMInitParams, bField12),
      NAMED(DMInitParams, bField22)};
  for (const auto& [name, m] : falseFlags) EXPECT_FALSE(p.*m) << name;
  EXPECT_EQ(p.realmId, 0u);
  EXPECT_EQ(p.appId, 0u);
  EXPECT_EQ(p.nField04, 0);
  EXPECT_EQ(p.jobId, 0);
  // Sized for the longer of the two arrays, so both comparisons stay inside it: 64 bytes for
  // jobToken and 257 for storeNodeName. Comparing whole arrays also catches garbage behind a
  // leading zero byte.
  const char zeros[257] = {};
  EXPECT_EQ(std::memcmp(p.jobToken, zeros, sizeof p.jobToken), 0);
  EXPECT_EQ(std::memcmp(p.storeNodeName, zeros, sizeof p.storeNodeName), 0);
  static_assert(sizeof p.jobToken == 64 && sizeof p.storeNodeName == 257);
  // Keeps the record copyable byte by byte; a std::string member, for instance, would stop the
  // build here.
  static_assert(std::is_trivially_copyable_v<DMInitParams>);
}

TEST(ReaderRecordDefaults, HostRecordsStartZero) {
  const DMOpenArchiveParams open;
  EXPECT_EQ(open.archiveFileId, 0);
  EXPECT_EQ(open.archiveGroupId, 0u);
  EXPECT_EQ(open.copyId, 0);
  EXPECT_EQ(open.realmId, 0u);

  const FSRSnapSrcPath request;
  EXPECT_EQ(request.wildcardMode, 0);
  EXPECT_EQ(request.listAsIs, 0u);
  EXPECT_EQ(request.srcPath, nullptr);
  EXPECT_EQ(request.options, nullptr);
}

TEST(ReaderRecordLayout, RequestFieldsSitWhereTheReadersLook) {
  // The leading 32-bit value, the 64-bit value right after it, and the
  // options text right after the source path.
  static_assert(offsetof(FSRSnapSrcPath, wildcardMode) == 0);
  // The leading value takes 4 bytes, and the next 4 are padding that aligns the 64-bit value to 8.
  static_assert(offsetof(FSRSnapSrcPath, listAsIs) == 8);
  // No member or padding may come between the two pointers: with 8-byte pointers, options sits 8
  // bytes after srcPath.
  static_assert(offsetof(FSRSnapSrcPath, options) == offsetof(FSRSnapSrcPath, srcPath) + sizeof(const char*));
  // The comparison is strict: the 64-bit value ends at byte 16, and srcPath must start later than
  // that, not directly behind it.
  static_assert(offsetof(FSRSnapSrcPath, srcPath) > offsetof(FSRSnapSrcPath, listAsIs) + 8);
  // The layout is checked while compiling, so nothing is left to do at run time.
  SUCCEED();
}

// The filter is the exception among these records: its enabled flag starts true, while its type is
// 0 and its disk name empty.
TEST(ReaderRecordDefaults, SmallRecordsStartEmpty) {
  const SDiskFilter filter;
  EXPECT_TRUE(filter.enabled);
  EXPECT_EQ(filter.filterType, 0);
  EXPECT_TRUE(filter.diskName.empty());

  const AFileID afile;
  EXPECT_EQ(afile.archiveFileId, 0u);
  EXPECT_FALSE(afile.mounted);

  const SnapSrcPath path;
  EXPECT_FALSE(path.wildcard);
  EXPECT_FALSE(path.includeDirectories);
  EXPECT_TRUE(path.path.empty());
  EXPECT_TRUE(path.pattern.empty());

  const GetAfileInfoRetCC_t answer;
  EXPECT_TRUE(answer.errorMessage.empty());
  EXPECT_TRUE(answer.archiveFileName.empty());
  EXPECT_EQ(answer.backupJobId, 0);
}

}  // namespace
