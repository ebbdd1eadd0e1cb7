// Every scalar, string, list-of-string and map member of each record that
// copies through _Copy, named, so the tests can fill and compare whole
// records. Nested records and lists of records are checked by hand.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records/VMInfoStructs.h"

// Holds one list per member type, each entry a name and a pointer to member. The pointers belong
// to the type and not to an object, so one table serves any instance of R. Lists a record has no
// use for stay empty, and loops over them do nothing. A member of a type without a list here, such
// as uint32_t, can't be entered.
template <class R>
struct FieldTable {
  // V can't be deduced through this nested alias, which is why callers of ExpectIntegers spell out
  // both the record and the integer type.
  template <class V>
  using Members = std::vector<std::pair<const char*, V R::*>>;
  Members<std::string> strings;
  Members<bool> bools;
  // The integer widths need separate lists because a pointer to an int16_t member does not convert
  // to a pointer to an int32_t member.
  Members<int16_t> int16s;
  Members<int32_t> int32s;
  Members<int64_t> int64s;
  Members<uint64_t> uint64s;
  Members<std::vector<std::string>> stringLists;
  Members<std::map<std::string, std::string>> stringMaps;
};

// Declared without a body on purpose of use: each record supplies a specialization, and a call for
// a record that has none fails to link instead of yielding an empty table that would pass every
// check.
template <class R>
FieldTable<R> FieldsOf();

// Builds the name and the pointer from the same token, so the two can't drift apart. It relies on
// an alias R for the record in the function that uses it, and is undefined again at the end of the
// header.
#define FIELD(m) \
  { #m, &R::m }

// A full specialization is an ordinary function, so it must be marked inline for the header to be
// included in more than one source file. The same holds for each one below.
template <>
inline FieldTable<VMInfoStructs::SKeyPairInfo> FieldsOf<VMInfoStructs::SKeyPairInfo>() {
  using R = VMInfoStructs::SKeyPairInfo;
  FieldTable<R> t;
  // Assigning a braced list replaces what the list held, so all strings of a record belong in this
  // one assignment; a second one would drop the first.
  t.strings = {
      FIELD(sField01),
      FIELD(sField02),
  };
  return t;
}

// Two strings are the whole table, so a default check on this record compares both with "" and
// skips every other loop.
template <>
inline FieldTable<VMInfoStructs::SSecurityGroupInfo> FieldsOf<VMInfoStructs::SSecurityGroupInfo>() {
  using R = VMInfoStructs::SSecurityGroupInfo;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01),
      FIELD(sField02),
  };
  return t;
}

// The suffixes 01 to 27 each occur once across the four lists, so a skipped number would show a
// member left out.
template <>
inline FieldTable<VMInfoStructs::SChildDisk> FieldsOf<VMInfoStructs::SChildDisk>() {
  using R = VMInfoStructs::SChildDisk;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01), FIELD(sField06), FIELD(sField07), FIELD(sField08), FIELD(sField09), FIELD(sField10),
      FIELD(sField12), FIELD(sField19), FIELD(sField20), FIELD(sField25), FIELD(sField27),
  };
  t.bools = {
      FIELD(bField15),
      FIELD(bField16),
      FIELD(bField24),
      FIELD(bField26),
  };
  t.int32s = {
      FIELD(nField02), FIELD(nField11), FIELD(nField13), FIELD(nField14), FIELD(nField18), FIELD(nField22),
  };
  t.int64s = {
      FIELD(nField03), FIELD(nField04), FIELD(nField05), FIELD(nField17), FIELD(nField21), FIELD(nField23),
  };
  return t;
}

// The suffixes 01 to 07 are all present, spread over strings, one 64-bit integer and one list of
// strings.
template <>
inline FieldTable<VMInfoStructs::SSnapshot> FieldsOf<VMInfoStructs::SSnapshot>() {
  using R = VMInfoStructs::SSnapshot;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField02), FIELD(sField03), FIELD(sField04), FIELD(sField06), FIELD(sField07),
  };
  t.int64s = {
      FIELD(nField05),
  };
  // Goes to the list check, which only asks whether it is empty and never compares single entries.
  t.stringLists = {
      FIELD(vField01),
  };
  return t;
}

// The suffixes 01 to 08 are all present, over five member types.
template <>
inline FieldTable<VMInfoStructs::SVMFile> FieldsOf<VMInfoStructs::SVMFile>() {
  using R = VMInfoStructs::SVMFile;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01),
      FIELD(sField06),
  };
  t.bools = {
      FIELD(bField08),
  };
  t.int32s = {
      FIELD(nField03),
      FIELD(nField05),
  };
  t.int64s = {
      FIELD(nField02),
      FIELD(nField04),
  };
  // The one record here with a string map; without this entry the map loop in ExpectOnly would
  // have nothing to check.
  t.stringMaps = {
      FIELD(mField07),
  };
  return t;
}

// The names given here are the keys that expectations use: the test for this record looks up
// sField02 to sField05 and sField07, and leaves sField06 to the empty default.
template <>
inline FieldTable<VMInfoStructs::SGuestOSInfo> FieldsOf<VMInfoStructs::SGuestOSInfo>() {
  using R = VMInfoStructs::SGuestOSInfo;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField02), FIELD(sField03), FIELD(sField04), FIELD(sField05), FIELD(sField06), FIELD(sField07),
  };
  t.int32s = {
      FIELD(nField01),
  };
  return t;
}

// The suffixes 01 to 19 are all present, over five member types.
template <>
inline FieldTable<VMInfoStructs::SVMNetworkCard> FieldsOf<VMInfoStructs::SVMNetworkCard>() {
  using R = VMInfoStructs::SVMNetworkCard;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01), FIELD(sField02), FIELD(sField03), FIELD(sField04), FIELD(sField05),
      FIELD(sField06), FIELD(sField07), FIELD(sField13), FIELD(sField17), FIELD(sField18),
  };
  t.bools = {
      FIELD(bField08),
      FIELD(bField09),
      FIELD(bField14),
      FIELD(bField19),
  };
  // The only 16-bit integers in the tables. They have to be listed under their exact type, or the
  // pointers would not compile.
  t.int16s = {
      FIELD(nField15),
      FIELD(nField16),
  };
  t.int32s = {
      FIELD(nField10),
  };
  t.int64s = {
      FIELD(nField11),
      FIELD(nField12),
  };
  return t;
}

// Most names end in a number, but seven are words: sPath, sChangeId, sName, sAltName, nDiskType,
// nBackupType and nSize. Gaps in the numbers alone therefore don't show that a member is missing.
template <>
inline FieldTable<VMInfoStructs::SDisk> FieldsOf<VMInfoStructs::SDisk>() {
  using R = VMInfoStructs::SDisk;
  FieldTable<R> t;
  t.strings = {
      FIELD(sPath),    FIELD(sField03), FIELD(sField04), FIELD(sField05), FIELD(sChangeId), FIELD(sField14),
      FIELD(sField17), FIELD(sField19), FIELD(sField21), FIELD(sName),    FIELD(sAltName),  FIELD(sField24),
      FIELD(sField25), FIELD(sField26), FIELD(sField29), FIELD(sField30), FIELD(sField31),  FIELD(sField32),
      FIELD(sField33), FIELD(sField41), FIELD(sField42), FIELD(sField43), FIELD(sField44),  FIELD(sField45),
      FIELD(sField48), FIELD(sField51), FIELD(sField55), FIELD(sField56), FIELD(sField57),  FIELD(sField59),
      FIELD(sField60), FIELD(sField61), FIELD(sField62), FIELD(sField68), FIELD(sField69),  FIELD(sField70),
      FIELD(sField71), FIELD(sField72), FIELD(sField74), FIELD(sField75), FIELD(sField76),  FIELD(sField77),
      FIELD(sField80), FIELD(sField81), FIELD(sField82),
  };
  t.bools = {
      FIELD(bField08), FIELD(bField09), FIELD(bField34), FIELD(bField36), FIELD(bField38), FIELD(bField39),
      FIELD(bField46), FIELD(bField50), FIELD(bField52), FIELD(bField53), FIELD(bField54), FIELD(bField58),
      FIELD(bField65), FIELD(bField66), FIELD(bField67), FIELD(bField79),
  };
  t.int32s = {
      FIELD(nDiskType),   FIELD(nField07), FIELD(nField15), FIELD(nField16), FIELD(nField18), FIELD(nField20),
      FIELD(nBackupType), FIELD(nField35), FIELD(nField40), FIELD(nField49), FIELD(nField63), FIELD(nField64),
  };
  t.int64s = {
      FIELD(nField11), FIELD(nField12), FIELD(nField28), FIELD(nField37), FIELD(nField47), FIELD(nField78),
  };
  // Unsigned, so it can't join the int64 list. ExpectIntegers casts it to int64_t before
  // comparing, which leaves values up to 2^63 - 1 unchanged; a larger one would appear negative.
  t.uint64s = {
      FIELD(nSize),
  };
  t.stringLists = {
      FIELD(vField73),
  };
  return t;
}

// The largest table, with 117 entries. Its lists of records, such as vDisks and vSnapshots, and
// the nested stGuestOS and stFileLayout are absent, so tests have to check those by name.
template <>
inline FieldTable<VMInfoStructs::SVMInfo> FieldsOf<VMInfoStructs::SVMInfo>() {
  using R = VMInfoStructs::SVMInfo;
  FieldTable<R> t;
  t.strings = {
      FIELD(sName),     FIELD(sField02),  FIELD(sGUID),     FIELD(sField04),  FIELD(sField05),  FIELD(sField06),
      FIELD(sField07),  FIELD(sField08),  FIELD(sField09),  FIELD(sField10),  FIELD(sField11),  FIELD(sField12),
      FIELD(sField13),  FIELD(sField14),  FIELD(sField15),  FIELD(sField16),  FIELD(sField17),  FIELD(sField18),
      FIELD(sField19),  FIELD(sField20),  FIELD(sField21),  FIELD(sField22),  FIELD(sField23),  FIELD(sField24),
      FIELD(sField25),  FIELD(sField26),  FIELD(sField27),  FIELD(sField28),  FIELD(sField29),  FIELD(sField30),
      FIELD(sField31),  FIELD(sField32),  FIELD(sField33),  FIELD(sField34),  FIELD(sField36),  FIELD(sField40),
      FIELD(sField66),  FIELD(sField68),  FIELD(sField71),  FIELD(sField72),  FIELD(sField74),  FIELD(sField77),
      FIELD(sField78),  FIELD(sField86),  FIELD(sField87),  FIELD(sField99),  FIELD(sField100), FIELD(sField102),
      FIELD(sField103), FIELD(sField104), FIELD(sField105), FIELD(sField106), FIELD(sField108), FIELD(sField109),
      FIELD(sField113), FIELD(sField114), FIELD(sField117), FIELD(sField119), FIELD(sField121), FIELD(sField122),
      FIELD(sField123), FIELD(sField124), FIELD(sField127), FIELD(sField128), FIELD(sField129), FIELD(sField130),
  };
  t.bools = {
      FIELD(bField35), FIELD(bField56), FIELD(bField60), FIELD(bField61), FIELD(bField75),  FIELD(bField76),
      FIELD(bField81), FIELD(bField82), FIELD(bField88), FIELD(bField89), FIELD(bField90),  FIELD(bField92),
      FIELD(bField94), FIELD(bField95), FIELD(bField97), FIELD(bField98), FIELD(bField120),
  };
  // Three of these start at something other than 0: nField42 and nField67 at -1, and nField63 at
  // 99. Moving an entry between the integer lists needs no change in the expectations, as they go
  // by name alone.
  t.int32s = {
      FIELD(nField37), FIELD(nField38), FIELD(nField39),  FIELD(nField41),  FIELD(nField42),        FIELD(nField49),
      FIELD(nField59), FIELD(nField62), FIELD(nField63),  FIELD(nField64),  FIELD(nField65),        FIELD(nField67),
      FIELD(nField91), FIELD(nField96), FIELD(nField115), FIELD(nField116), FIELD(nBackupJobIdLow), FIELD(nField125),
  };
  // Five of these start at -1: nField50, nField51, nField52, nField54 and nField55. The others
  // start at 0.
  t.int64s = {
      FIELD(nField48), FIELD(nField50), FIELD(nField51), FIELD(nField52), FIELD(nField53),
      FIELD(nField54), FIELD(nField55), FIELD(nField57), FIELD(nField58), FIELD(nField69),
      FIELD(nField70), FIELD(nField73), FIELD(nField93),
  };
  t.stringLists = {
      FIELD(vField83),
      FIELD(vField110),
      FIELD(vField111),
  };
  return t;
}

// Strings only, with suffixes 01 to 07 all present.
template <>
inline FieldTable<SHostStorageAdapterInfo> FieldsOf<SHostStorageAdapterInfo>() {
  using R = SHostStorageAdapterInfo;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01), FIELD(sField02), FIELD(sField03), FIELD(sField04),
      FIELD(sField05), FIELD(sField06), FIELD(sField07),
  };
  return t;
}

// Strings only, with suffixes 01 to 06 all present.
template <>
inline FieldTable<SSCSILunInfo> FieldsOf<SSCSILunInfo>() {
  using R = SSCSILunInfo;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01), FIELD(sField02), FIELD(sField03), FIELD(sField04), FIELD(sField05), FIELD(sField06),
  };
  return t;
}

// The members vVMs and vLuns are not in the table, and the test for this record checks them
// separately.
template <>
inline FieldTable<SDatastoreInfo> FieldsOf<SDatastoreInfo>() {
  using R = SDatastoreInfo;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField02), FIELD(sField03), FIELD(sField04), FIELD(sField05), FIELD(sField06), FIELD(sField07),
      FIELD(sField08), FIELD(sField17), FIELD(sField20), FIELD(sField21), FIELD(sField22),
  };
  // The first flag is the one that starts true; the expectations name it, and the other three fall
  // back to false.
  t.bools = {
      FIELD(bField01),
      FIELD(bField16),
      FIELD(bField18),
      FIELD(bField19),
  };
  t.int32s = {
      FIELD(nField09),
      FIELD(nField15),
  };
  t.int64s = {
      FIELD(nField10),
      FIELD(nField11),
  };
  t.stringLists = {
      FIELD(vField14),
  };
  return t;
}

// Used by the typed test with no exceptions, so all 21 entries must start empty, false or 0.
template <>
inline FieldTable<SVMBasicInfo> FieldsOf<SVMBasicInfo>() {
  using R = SVMBasicInfo;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01), FIELD(sField02), FIELD(sField03), FIELD(sField04), FIELD(sField05),
      FIELD(sField06), FIELD(sField07), FIELD(sField10), FIELD(sField15), FIELD(sField16),
      FIELD(sField17), FIELD(sField18), FIELD(sField20), FIELD(sField21),
  };
  t.bools = {
      FIELD(bField13),
      FIELD(bField14),
  };
  t.int32s = {
      FIELD(nField11),
      FIELD(nField12),
      FIELD(nField19),
      FIELD(nField22),
  };
  t.stringLists = {
      FIELD(vField09),
  };
  return t;
}

// Covers only the record's own strings and its archive file id. The nested stDatastore and the
// lists vBasicInfos and vVMInfos are left to a separate test.
template <>
inline FieldTable<SVolSnap> FieldsOf<SVolSnap>() {
  using R = SVolSnap;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01),
      FIELD(sField02),
      FIELD(sField03),
  };
  t.uint64s = {
      FIELD(nArchiveFileId),
  };
  return t;
}

// The four strings start empty, while nField05 starts at 1 and must be named in the expectations.
template <>
inline FieldTable<SHostCredentials> FieldsOf<SHostCredentials>() {
  using R = SHostCredentials;
  FieldTable<R> t;
  t.strings = {
      FIELD(sHostName),
      FIELD(sServerName),
      FIELD(sUserName),
      FIELD(sPassword),
  };
  t.int32s = {
      FIELD(nField05),
  };
  return t;
}

// The suffixes 01 to 05 are all present, so the whole numbered range is checked.
template <>
inline FieldTable<SFailure> FieldsOf<SFailure>() {
  using R = SFailure;
  FieldTable<R> t;
  t.strings = {
      FIELD(sField01),
      FIELD(sField02),
      FIELD(sField03),
      FIELD(sField04),
  };
  t.bools = {
      FIELD(bField05),
  };
  return t;
}

// With SDisk and SVolSnap, one of three tables that fill the uint64 list.
template <>
inline FieldTable<VMInfoStructs::SMountInfoFile> FieldsOf<VMInfoStructs::SMountInfoFile>() {
  using R = VMInfoStructs::SMountInfoFile;
  FieldTable<R> t;
  t.strings = {
      FIELD(sVolumeGUIDPath),
      FIELD(sVolumeGUID),
      FIELD(sMountPath),
      FIELD(sVolumeName),
  };
  t.bools = {
      FIELD(bAltDiskType),
      FIELD(bField06),
  };
  t.uint64s = {
      FIELD(nSize),
  };
  return t;
}

#undef FIELD
