// Copy operations of the VM description records: every field is carried,
// the trailing service blocks are not.
#include "records/VMDescription.h"

namespace VMInfoStructs {

// With no initialiser list, both strings start empty and _Copy then assigns them. The other
// records here repeat this trio: the copy constructor and operator= both delegate to _Copy, so one
// field list per record has to be maintained. A field added to a struct but left out of its _Copy
// still compiles; a new copy would then hold that field's default, and an assigned record would
// keep its old value.
SKeyPairInfo::SKeyPairInfo(const SKeyPairInfo& other) { _Copy(other); }

SKeyPairInfo& SKeyPairInfo::operator=(const SKeyPairInfo& other) {
  // Assigns in place, without a temporary. If a string allocation throws std::bad_alloc partway,
  // the fields already assigned hold the new values and the rest still hold the old ones.
  _Copy(other);
  return *this;
}

void SKeyPairInfo::_Copy(const SKeyPairInfo& other) {
  // Self-assignment has nothing to change, so it returns before touching the strings. A copy
  // constructor's call gets past this test because its source is a different object.
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
}

SSecurityGroupInfo::SSecurityGroupInfo(const SSecurityGroupInfo& other) { _Copy(other); }

SSecurityGroupInfo& SSecurityGroupInfo::operator=(const SSecurityGroupInfo& other) {
  _Copy(other);
  return *this;
}

// Runs for the elements of vSecurityGroups when an SVMInfo is copied, whether the list constructs
// new elements or assigns over existing ones.
void SSecurityGroupInfo::_Copy(const SSecurityGroupInfo& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
}

SChildDisk::SChildDisk(const SChildDisk& other) { _Copy(other); }

SChildDisk& SChildDisk::operator=(const SChildDisk& other) {
  _Copy(other);
  return *this;
}

// This record has no reserved block, so after the 27 assignments the copy matches its source
// completely. It is normally reached through SDisk::_Copy, which copies the list of child disks.
void SChildDisk::_Copy(const SChildDisk& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  nField02 = other.nField02;
  nField03 = other.nField03;
  nField04 = other.nField04;
  nField05 = other.nField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
  sField08 = other.sField08;
  sField09 = other.sField09;
  sField10 = other.sField10;
  nField11 = other.nField11;
  sField12 = other.sField12;
  nField13 = other.nField13;
  nField14 = other.nField14;
  bField15 = other.bField15;
  bField16 = other.bField16;
  nField17 = other.nField17;
  nField18 = other.nField18;
  sField19 = other.sField19;
  sField20 = other.sField20;
  nField21 = other.nField21;
  nField22 = other.nField22;
  nField23 = other.nField23;
  bField24 = other.bField24;
  sField25 = other.sField25;
  bField26 = other.bField26;
  sField27 = other.sField27;
}

SSnapshot::SSnapshot(const SSnapshot& other) { _Copy(other); }

SSnapshot& SSnapshot::operator=(const SSnapshot& other) {
  _Copy(other);
  return *this;
}

void SSnapshot::_Copy(const SSnapshot& other) {
  if (this == &other) return;
  vField01 = other.vField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  nField05 = other.nField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
  vKeyPairs = other.vKeyPairs;
  // The list copies its elements through SSnapshot's own copy operations, which call _Copy again,
  // so the whole subtree is duplicated. The recursion ends at snapshots with an empty list: a
  // chain of root, child and grandchild nests three _Copy calls, and stack use grows with the
  // depth of the tree.
  vChildSnapshots = other.vChildSnapshots;
}

SVMFile::SVMFile(const SVMFile& other) { _Copy(other); }

SVMFile& SVMFile::operator=(const SVMFile& other) {
  _Copy(other);
  return *this;
}

void SVMFile::_Copy(const SVMFile& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  nField02 = other.nField02;
  nField03 = other.nField03;
  nField04 = other.nField04;
  nField05 = other.nField05;
  sField06 = other.sField06;
  // Map assignment replaces the contents and does not merge them. A target with keys a and b that
  // receives a source holding only b ends up with b alone.
  mField07 = other.mField07;
  bField08 = other.bField08;
}

SGuestOSInfo::SGuestOSInfo(const SGuestOSInfo& other) { _Copy(other); }

SGuestOSInfo& SGuestOSInfo::operator=(const SGuestOSInfo& other) {
  _Copy(other);
  return *this;
}

// A new copy starts with "Any" in five of its strings, so empty source strings must be assigned
// too. If sField02 is empty in the source, this turns the copy's "Any" into an empty string;
// skipping empty values would change the description.
void SGuestOSInfo::_Copy(const SGuestOSInfo& other) {
  if (this == &other) return;
  nField01 = other.nField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
}

SVMNetworkCard::SVMNetworkCard(const SVMNetworkCard& other) { _Copy(other); }

SVMNetworkCard& SVMNetworkCard::operator=(const SVMNetworkCard& other) {
  _Copy(other);
  return *this;
}

// Serves both network card lists of SVMInfo, vNetworkCards1 and vNetworkCards2, so a change here
// affects both.
void SVMNetworkCard::_Copy(const SVMNetworkCard& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
  bField08 = other.bField08;
  bField09 = other.bField09;
  nField10 = other.nField10;
  nField11 = other.nField11;
  nField12 = other.nField12;
  sField13 = other.sField13;
  bField14 = other.bField14;
  nField15 = other.nField15;
  nField16 = other.nField16;
  sField17 = other.sField17;
  sField18 = other.sField18;
  bField19 = other.bField19;
}

// The copy's nReserved1 and nReserved2 stay at the 0 set by their member initialisers, while
// assignment leaves the target's own values in place. The defaulted moves do take them along, so a
// moved disk and a copied disk can differ in that block.
SDisk::SDisk(const SDisk& other) { _Copy(other); }

SDisk& SDisk::operator=(const SDisk& other) {
  _Copy(other);
  return *this;
}

void SDisk::_Copy(const SDisk& other) {
  if (this == &other) return;
  sPath = other.sPath;
  nDiskType = other.nDiskType;
  sField03 = other.sField03;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sChangeId = other.sChangeId;
  nField07 = other.nField07;
  bField08 = other.bField08;
  bField09 = other.bField09;
  nSize = other.nSize;
  nField11 = other.nField11;
  nField12 = other.nField12;
  // Deep copy: the elements go through SChildDisk::_Copy, and changing a child disk in one SDisk
  // does not affect the other.
  vChildDisks = other.vChildDisks;
  sField14 = other.sField14;
  nField15 = other.nField15;
  nField16 = other.nField16;
  sField17 = other.sField17;
  nField18 = other.nField18;
  sField19 = other.sField19;
  nField20 = other.nField20;
  sField21 = other.sField21;
  sName = other.sName;
  sAltName = other.sAltName;
  sField24 = other.sField24;
  sField25 = other.sField25;
  sField26 = other.sField26;
  // Belongs with sChangeId above: the change id is taken only when this is 1, so a copy that lost
  // this value and stayed at 0 would have its change id ignored.
  nBackupType = other.nBackupType;
  nField28 = other.nField28;
  sField29 = other.sField29;
  sField30 = other.sField30;
  sField31 = other.sField31;
  sField32 = other.sField32;
  sField33 = other.sField33;
  bField34 = other.bField34;
  nField35 = other.nField35;
  bField36 = other.bField36;
  nField37 = other.nField37;
  bField38 = other.bField38;
  bField39 = other.bField39;
  nField40 = other.nField40;
  sField41 = other.sField41;
  sField42 = other.sField42;
  sField43 = other.sField43;
  sField44 = other.sField44;
  sField45 = other.sField45;
  bField46 = other.bField46;
  nField47 = other.nField47;
  sField48 = other.sField48;
  nField49 = other.nField49;
  bField50 = other.bField50;
  sField51 = other.sField51;
  bField52 = other.bField52;
  bField53 = other.bField53;
  bField54 = other.bField54;
  sField55 = other.sField55;
  sField56 = other.sField56;
  sField57 = other.sField57;
  bField58 = other.bField58;
  sField59 = other.sField59;
  sField60 = other.sField60;
  sField61 = other.sField61;
  sField62 = other.sField62;
  nField63 = other.nField63;
  nField64 = other.nField64;
  bField65 = other.bField65;
  bField66 = other.bField66;
  bField67 = other.bField67;
  sField68 = other.sField68;
  sField69 = other.sField69;
  sField70 = other.sField70;
  sField71 = other.sField71;
  sField72 = other.sField72;
  vField73 = other.vField73;
  sField74 = other.sField74;
  sField75 = other.sField75;
  sField76 = other.sField76;
  sField77 = other.sField77;
  nField78 = other.nField78;
  bField79 = other.bField79;
  sField80 = other.sField80;
  sField81 = other.sField81;
  sField82 = other.sField82;
}

SFilelayout::SFilelayout(const SFilelayout& other) { _Copy(other); }

SFilelayout& SFilelayout::operator=(const SFilelayout& other) {
  _Copy(other);
  return *this;
}

// Copies both lists element by element through SDisk::_Copy and SVMFile::_Copy. The old contents
// of the target are replaced, so an empty source list empties the target's list.
void SFilelayout::_Copy(const SFilelayout& other) {
  if (this == &other) return;
  vDisks = other.vDisks;
  vFiles = other.vFiles;
}

// Members first take their SVMInfo defaults, several of which are not zero, and _Copy then
// overwrites them. The reserved block is the exception and stays 0 in the new object.
SVMInfo::SVMInfo(const SVMInfo& other) { _Copy(other); }

SVMInfo& SVMInfo::operator=(const SVMInfo& other) {
  _Copy(other);
  return *this;
}

// Copying a machine is expensive: it duplicates the snapshot tree, the disks with their child
// disks, and the file layout with its own disks and files. Use a reference or a move where an
// independent copy is not needed.
void SVMInfo::_Copy(const SVMInfo& other) {
  if (this == &other) return;
  sName = other.sName;
  sField02 = other.sField02;
  sGUID = other.sGUID;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
  sField08 = other.sField08;
  sField09 = other.sField09;
  sField10 = other.sField10;
  sField11 = other.sField11;
  sField12 = other.sField12;
  sField13 = other.sField13;
  sField14 = other.sField14;
  sField15 = other.sField15;
  sField16 = other.sField16;
  sField17 = other.sField17;
  sField18 = other.sField18;
  sField19 = other.sField19;
  sField20 = other.sField20;
  sField21 = other.sField21;
  sField22 = other.sField22;
  sField23 = other.sField23;
  sField24 = other.sField24;
  sField25 = other.sField25;
  sField26 = other.sField26;
  sField27 = other.sField27;
  sField28 = other.sField28;
  sField29 = other.sField29;
  sField30 = other.sField30;
  sField31 = other.sField31;
  sField32 = other.sField32;
  sField33 = other.sField33;
  sField34 = other.sField34;
  bField35 = other.bField35;
  sField36 = other.sField36;
  nField37 = other.nField37;
  nField38 = other.nField38;
  nField39 = other.nField39;
  sField40 = other.sField40;
  nField41 = other.nField41;
  nField42 = other.nField42;
  vSnapshots = other.vSnapshots;
  vDisks = other.vDisks;
  // SVMDiskController has no _Copy, so its implicit member-wise copy applies and nBlock1 and
  // nBlock2 are carried, unlike the reserved blocks of SDisk and SVMInfo.
  vDiskControllers = other.vDiskControllers;
  vNetworkCards1 = other.vNetworkCards1;
  // Goes through SFilelayout::operator=. Its disk list is separate from vDisks above, so a change
  // to a disk in one list does not show in the other.
  stFileLayout = other.stFileLayout;
  nField48 = other.nField48;
  nField49 = other.nField49;
  nField50 = other.nField50;
  nField51 = other.nField51;
  nField52 = other.nField52;
  nField53 = other.nField53;
  nField54 = other.nField54;
  nField55 = other.nField55;
  bField56 = other.bField56;
  nField57 = other.nField57;
  nField58 = other.nField58;
  nField59 = other.nField59;
  bField60 = other.bField60;
  bField61 = other.bField61;
  nField62 = other.nField62;
  // The default is 99, so a source value of 0 has to be written explicitly; without this line a
  // new copy would report 99 instead.
  nField63 = other.nField63;
  nField64 = other.nField64;
  nField65 = other.nField65;
  sField66 = other.sField66;
  nField67 = other.nField67;
  sField68 = other.sField68;
  nField69 = other.nField69;
  nField70 = other.nField70;
  sField71 = other.sField71;
  sField72 = other.sField72;
  nField73 = other.nField73;
  sField74 = other.sField74;
  bField75 = other.bField75;
  bField76 = other.bField76;
  sField77 = other.sField77;
  sField78 = other.sField78;
  // Both option lists hold plain records that are copied member by member, so a field added to
  // SVMOptionValue is carried without a change in this file.
  vOptionValues1 = other.vOptionValues1;
  vOptionValues2 = other.vOptionValues2;
  bField81 = other.bField81;
  bField82 = other.bField82;
  vField83 = other.vField83;
  vKeyPairs = other.vKeyPairs;
  vSecurityGroups = other.vSecurityGroups;
  sField86 = other.sField86;
  sField87 = other.sField87;
  bField88 = other.bField88;
  bField89 = other.bField89;
  bField90 = other.bField90;
  nField91 = other.nField91;
  bField92 = other.bField92;
  nField93 = other.nField93;
  bField94 = other.bField94;
  bField95 = other.bField95;
  nField96 = other.nField96;
  bField97 = other.bField97;
  bField98 = other.bField98;
  sField99 = other.sField99;
  sField100 = other.sField100;
  vOwners = other.vOwners;
  sField102 = other.sField102;
  sField103 = other.sField103;
  sField104 = other.sField104;
  sField105 = other.sField105;
  sField106 = other.sField106;
  vNetworkCards2 = other.vNetworkCards2;
  sField108 = other.sField108;
  sField109 = other.sField109;
  vField110 = other.vField110;
  vField111 = other.vField111;
  stGuestOS = other.stGuestOS;
  sField113 = other.sField113;
  sField114 = other.sField114;
  nField115 = other.nField115;
  nField116 = other.nField116;
  sField117 = other.sField117;
  // Holds only the low 32 bits of a job id, so the copy cannot restore the full id: job 4294967301
  // is held as 5, the same as job 5.
  nBackupJobIdLow = other.nBackupJobIdLow;
  sField119 = other.sField119;
  bField120 = other.bField120;
  sField121 = other.sField121;
  sField122 = other.sField122;
  sField123 = other.sField123;
  sField124 = other.sField124;
  nField125 = other.nField125;
  // SFCAdapterInfo also relies on its implicit copy, so the five strings of an adapter are
  // duplicated without a _Copy of its own.
  vFCAdapters = other.vFCAdapters;
  sField127 = other.sField127;
  sField128 = other.sField128;
  sField129 = other.sField129;
  sField130 = other.sField130;
}

}  // namespace VMInfoStructs
