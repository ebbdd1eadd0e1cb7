// The VM information service's description of a virtual machine: the machine
// (SVMInfo) and its parts. Plain value records shared by the readers and the
// service (libVMInfo.so); both sides are built from this one definition.
//
// Ownership: every record owns all it holds (no pointers); a copy shares
// nothing with its source. Records with a _Copy operation copy through it
// (copy construction starts from empty members, then _Copy; assignment is
// _Copy); the others copy member by member. Nothing here throws except
// std::bad_alloc from the standard containers.
//
// Field names: fields with a known role are named; the rest are named by
// their type letter (s string, n integer, b bool, v list, m map, st record),
// "Field" and their position in the record, e.g. sField05. Their meaning
// belongs to the service, which fills them; the readers only carry them.
//
// Construction: SVMInfo, SFilelayout and SGuestOSInfo have a default
// constructor giving the documented defaults. Every other record is only
// made by the service (or copied): it has no default constructor, only an
// explicit one taking the tag ByService, which leaves strings, lists and
// maps empty and zeroes every number and flag:
//   VMInfoStructs::SDisk disk(VMInfoStructs::kByService);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VMInfoStructs {

// Tag of the constructor the service uses for records that have no default
// constructor.
struct ByService {
  explicit constexpr ByService() = default;
};
inline constexpr ByService kByService{};

// One key pair of a machine.
struct SKeyPairInfo {
  explicit SKeyPairInfo(ByService) {}
  SKeyPairInfo(const SKeyPairInfo& other);
  SKeyPairInfo& operator=(const SKeyPairInfo& other);
  SKeyPairInfo(SKeyPairInfo&&) = default;
  SKeyPairInfo& operator=(SKeyPairInfo&&) = default;
  ~SKeyPairInfo() = default;

  void _Copy(const SKeyPairInfo& other);

  std::string sField01;
  std::string sField02;
};

// One security group of a machine.
struct SSecurityGroupInfo {
  explicit SSecurityGroupInfo(ByService) {}
  SSecurityGroupInfo(const SSecurityGroupInfo& other);
  SSecurityGroupInfo& operator=(const SSecurityGroupInfo& other);
  SSecurityGroupInfo(SSecurityGroupInfo&&) = default;
  SSecurityGroupInfo& operator=(SSecurityGroupInfo&&) = default;
  ~SSecurityGroupInfo() = default;

  void _Copy(const SSecurityGroupInfo& other);

  std::string sField01;
  std::string sField02;
};

// One option of a machine (copied member by member).
struct SVMOptionValue {
  explicit SVMOptionValue(ByService) {}

  std::string sField01;
  std::string sField02;
};

// One owner of a machine (copied member by member).
struct SVMOwnerInfo {
  explicit SVMOwnerInfo(ByService) {}

  std::string sField01;
  bool bField02 = false;
  bool bField03 = false;
  bool bField04 = false;
};

// One fibre-channel adapter of a machine (copied member by member).
struct SFCAdapterInfo {
  explicit SFCAdapterInfo(ByService) {}

  std::string sField01;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  std::string sField05;
};

// One disk controller of a machine (copied member by member). The two plain
// blocks belong to the service.
struct SVMDiskController {
  explicit SVMDiskController(ByService) {}

  std::string sField01;
  int64_t nBlock1 = 0;
  std::string sField02;
  int64_t nBlock2 = 0;
};

// One child disk (delta) of an SDisk.
struct SChildDisk {
  explicit SChildDisk(ByService) {}
  SChildDisk(const SChildDisk& other);
  SChildDisk& operator=(const SChildDisk& other);
  SChildDisk(SChildDisk&&) = default;
  SChildDisk& operator=(SChildDisk&&) = default;
  ~SChildDisk() = default;

  void _Copy(const SChildDisk& other);

  std::string sField01;
  int32_t nField02 = 0;
  int64_t nField03 = 0;
  int64_t nField04 = 0;
  int64_t nField05 = 0;
  std::string sField06;
  std::string sField07;
  std::string sField08;
  std::string sField09;
  std::string sField10;
  int32_t nField11 = 0;
  std::string sField12;
  int32_t nField13 = 0;
  int32_t nField14 = 0;
  bool bField15 = false;
  bool bField16 = false;
  int64_t nField17 = 0;
  int32_t nField18 = 0;
  std::string sField19;
  std::string sField20;
  int64_t nField21 = 0;
  int32_t nField22 = 0;
  int64_t nField23 = 0;
  bool bField24 = false;
  std::string sField25;
  bool bField26 = false;
  std::string sField27;
};

// One snapshot of a machine; snapshots form a tree through vChildSnapshots.
struct SSnapshot {
  explicit SSnapshot(ByService) {}
  SSnapshot(const SSnapshot& other);
  SSnapshot& operator=(const SSnapshot& other);
  SSnapshot(SSnapshot&&) = default;
  SSnapshot& operator=(SSnapshot&&) = default;
  ~SSnapshot() = default;

  void _Copy(const SSnapshot& other);

  std::vector<std::string> vField01;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  int64_t nField05 = 0;
  std::string sField06;
  std::string sField07;
  std::vector<SKeyPairInfo> vKeyPairs;     // 8
  std::vector<SSnapshot> vChildSnapshots;  // 9
};

// One file of a machine's file layout.
struct SVMFile {
  explicit SVMFile(ByService) {}
  SVMFile(const SVMFile& other);
  SVMFile& operator=(const SVMFile& other);
  SVMFile(SVMFile&&) = default;
  SVMFile& operator=(SVMFile&&) = default;
  ~SVMFile() = default;

  void _Copy(const SVMFile& other);

  std::string sField01;
  int64_t nField02 = 0;
  int32_t nField03 = 0;
  int64_t nField04 = 0;
  int32_t nField05 = 0;
  std::string sField06;
  std::map<std::string, std::string> mField07;
  bool bField08 = false;
};

// The guest operating system. Default: 0, "Any" x4, empty, "Any".
struct SGuestOSInfo {
  SGuestOSInfo() = default;
  SGuestOSInfo(const SGuestOSInfo& other);
  SGuestOSInfo& operator=(const SGuestOSInfo& other);
  SGuestOSInfo(SGuestOSInfo&&) = default;
  SGuestOSInfo& operator=(SGuestOSInfo&&) = default;
  ~SGuestOSInfo() = default;

  void _Copy(const SGuestOSInfo& other);

  int32_t nField01 = 0;
  std::string sField02 = "Any";
  std::string sField03 = "Any";
  std::string sField04 = "Any";
  std::string sField05 = "Any";
  std::string sField06;
  std::string sField07 = "Any";
};

// One network card of a machine.
struct SVMNetworkCard {
  explicit SVMNetworkCard(ByService) {}
  SVMNetworkCard(const SVMNetworkCard& other);
  SVMNetworkCard& operator=(const SVMNetworkCard& other);
  SVMNetworkCard(SVMNetworkCard&&) = default;
  SVMNetworkCard& operator=(SVMNetworkCard&&) = default;
  ~SVMNetworkCard() = default;

  void _Copy(const SVMNetworkCard& other);

  std::string sField01;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  std::string sField05;
  std::string sField06;
  std::string sField07;
  bool bField08 = false;
  bool bField09 = false;
  int32_t nField10 = 0;
  int64_t nField11 = 0;
  int64_t nField12 = 0;
  std::string sField13;
  bool bField14 = false;
  int16_t nField15 = 0;
  int16_t nField16 = 0;
  std::string sField17;
  std::string sField18;
  bool bField19 = false;
};

// One virtual disk of a machine. The extent and file-collection readers turn
// each SDisk of a fully mounted machine into one mount-info item.
struct SDisk {
  explicit SDisk(ByService) {}
  SDisk(const SDisk& other);
  SDisk& operator=(const SDisk& other);
  SDisk(SDisk&&) = default;
  SDisk& operator=(SDisk&&) = default;
  ~SDisk() = default;

  void _Copy(const SDisk& other);

  // identity and size
  std::string sPath;      // 1: the mount-info item's Path
  int32_t nDiskType = 0;  // 2: 18 gets the extent reader's special naming
  std::string sField03;
  std::string sField04;
  std::string sField05;
  std::string sChangeId;  // 6: change id for incremental reads
  int32_t nField07 = 0;
  bool bField08 = false;
  bool bField09 = false;
  uint64_t nSize = 0;  // 10: disk size in bytes
  int64_t nField11 = 0;
  int64_t nField12 = 0;
  std::vector<SChildDisk> vChildDisks;  // 13

  // fields 14-21: service only
  std::string sField14;
  int32_t nField15 = 0;
  int32_t nField16 = 0;
  std::string sField17;
  int32_t nField18 = 0;
  std::string sField19;
  int32_t nField20 = 0;
  std::string sField21;

  // names and backup type
  std::string sName;     // 22: disk name
  std::string sAltName;  // 23: second disk name
  std::string sField24;
  std::string sField25;
  std::string sField26;
  int32_t nBackupType = 0;  // 27: the change id is taken only when 1

  // fields 28-82: service only
  int64_t nField28 = 0;
  std::string sField29;
  std::string sField30;
  std::string sField31;
  std::string sField32;
  std::string sField33;
  bool bField34 = false;
  int32_t nField35 = 0;
  bool bField36 = false;
  int64_t nField37 = 0;
  bool bField38 = false;
  bool bField39 = false;
  int32_t nField40 = 0;
  std::string sField41;
  std::string sField42;
  std::string sField43;
  std::string sField44;
  std::string sField45;
  bool bField46 = false;
  int64_t nField47 = 0;
  std::string sField48;
  int32_t nField49 = 0;
  bool bField50 = false;
  std::string sField51;
  bool bField52 = false;
  bool bField53 = false;
  bool bField54 = false;
  std::string sField55;
  std::string sField56;
  std::string sField57;
  bool bField58 = false;
  std::string sField59;
  std::string sField60;
  std::string sField61;
  std::string sField62;
  int32_t nField63 = 0;
  int32_t nField64 = 0;
  bool bField65 = false;
  bool bField66 = false;
  bool bField67 = false;
  std::string sField68;
  std::string sField69;
  std::string sField70;
  std::string sField71;
  std::string sField72;
  std::vector<std::string> vField73;
  std::string sField74;
  std::string sField75;
  std::string sField76;
  std::string sField77;
  int64_t nField78 = 0;
  bool bField79 = false;
  std::string sField80;
  std::string sField81;
  std::string sField82;

  // Service-owned block: not read by the readers and not carried by _Copy.
  int64_t nReserved1 = 0;
  int64_t nReserved2 = 0;
};

// The disks and files of a machine. Default: both lists empty.
struct SFilelayout {
  SFilelayout() = default;
  SFilelayout(const SFilelayout& other);
  SFilelayout& operator=(const SFilelayout& other);
  SFilelayout(SFilelayout&&) = default;
  SFilelayout& operator=(SFilelayout&&) = default;
  ~SFilelayout() = default;

  void _Copy(const SFilelayout& other);

  std::vector<SDisk> vDisks;    // 1
  std::vector<SVMFile> vFiles;  // 2
};

// One virtual machine. A default SVMInfo holds -1 in fields 42, 50-52, 54, 55
// and 67, 99 in field 63 and 0 / false / empty elsewhere; fields 38, 60, 62,
// 64 and 94 are unset by the record and zeroed here (the service fills them).
struct SVMInfo {
  SVMInfo() = default;
  SVMInfo(const SVMInfo& other);
  SVMInfo& operator=(const SVMInfo& other);
  SVMInfo(SVMInfo&&) = default;
  SVMInfo& operator=(SVMInfo&&) = default;
  ~SVMInfo() = default;

  void _Copy(const SVMInfo& other);

  // identity
  std::string sName;  // 1: handed with the VM GUID to each file collection
  std::string sField02;
  std::string sGUID;  // 3: VM GUID; matched ignoring case

  // fields 4-42: service strings and settings
  std::string sField04;
  std::string sField05;
  std::string sField06;
  std::string sField07;
  std::string sField08;
  std::string sField09;
  std::string sField10;
  std::string sField11;
  std::string sField12;
  std::string sField13;
  std::string sField14;
  std::string sField15;
  std::string sField16;
  std::string sField17;
  std::string sField18;
  std::string sField19;
  std::string sField20;
  std::string sField21;
  std::string sField22;
  std::string sField23;
  std::string sField24;
  std::string sField25;
  std::string sField26;
  std::string sField27;
  std::string sField28;
  std::string sField29;
  std::string sField30;
  std::string sField31;
  std::string sField32;
  std::string sField33;
  std::string sField34;
  bool bField35 = false;
  std::string sField36;
  int32_t nField37 = 0;
  int32_t nField38 = 0;  // no default of its own; zeroed, the service fills it
  int32_t nField39 = 0;
  std::string sField40;
  int32_t nField41 = 0;
  int32_t nField42 = -1;

  // hardware
  std::vector<SSnapshot> vSnapshots;                // 43
  std::vector<SDisk> vDisks;                        // 44
  std::vector<SVMDiskController> vDiskControllers;  // 45
  std::vector<SVMNetworkCard> vNetworkCards1;       // 46
  SFilelayout stFileLayout;                         // 47

  // fields 48-78: service numbers, flags and strings
  int64_t nField48 = 0;
  int32_t nField49 = 0;
  int64_t nField50 = -1;
  int64_t nField51 = -1;
  int64_t nField52 = -1;
  int64_t nField53 = 0;
  int64_t nField54 = -1;
  int64_t nField55 = -1;
  bool bField56 = false;
  int64_t nField57 = 0;
  int64_t nField58 = 0;
  int32_t nField59 = 0;
  bool bField60 = false;  // no default of its own; zeroed, the service fills it
  bool bField61 = false;
  int32_t nField62 = 0;  // no default of its own; zeroed, the service fills it
  int32_t nField63 = 99;
  int32_t nField64 = 0;  // no default of its own; zeroed, the service fills it
  int32_t nField65 = 0;
  std::string sField66;
  int32_t nField67 = -1;
  std::string sField68;
  int64_t nField69 = 0;
  int64_t nField70 = 0;
  std::string sField71;
  std::string sField72;
  int64_t nField73 = 0;
  std::string sField74;
  bool bField75 = false;
  bool bField76 = false;
  std::string sField77;
  std::string sField78;

  // options, keys and security groups
  std::vector<SVMOptionValue> vOptionValues1;  // 79
  std::vector<SVMOptionValue> vOptionValues2;  // 80
  bool bField81 = false;
  bool bField82 = false;
  std::vector<std::string> vField83;
  std::vector<SKeyPairInfo> vKeyPairs;              // 84
  std::vector<SSecurityGroupInfo> vSecurityGroups;  // 85

  // fields 86-100: service only
  std::string sField86;
  std::string sField87;
  bool bField88 = false;
  bool bField89 = false;
  bool bField90 = false;
  int32_t nField91 = 0;
  bool bField92 = false;
  int64_t nField93 = 0;
  bool bField94 = false;  // no default of its own; zeroed, the service fills it
  bool bField95 = false;
  int32_t nField96 = 0;
  bool bField97 = false;
  bool bField98 = false;
  std::string sField99;
  std::string sField100;

  // owners, second network card list, guest OS
  std::vector<SVMOwnerInfo> vOwners;  // 101
  std::string sField102;
  std::string sField103;
  std::string sField104;
  std::string sField105;
  std::string sField106;
  std::vector<SVMNetworkCard> vNetworkCards2;  // 107
  std::string sField108;
  std::string sField109;
  std::vector<std::string> vField110;
  std::vector<std::string> vField111;
  SGuestOSInfo stGuestOS;  // 112
  std::string sField113;
  std::string sField114;
  int32_t nField115 = 0;
  int32_t nField116 = 0;
  std::string sField117;

  // backup job and fibre-channel adapters
  int32_t nBackupJobIdLow = 0;  // 118: low 32 bits of the backup job id (VVOL, VM-centric)
  std::string sField119;
  bool bField120 = false;
  std::string sField121;
  std::string sField122;
  std::string sField123;
  std::string sField124;
  int32_t nField125 = 0;
  std::vector<SFCAdapterInfo> vFCAdapters;  // 126
  std::string sField127;
  std::string sField128;
  std::string sField129;
  std::string sField130;

  // Service-owned block: not read by the readers and not carried by _Copy.
  int64_t nReserved1 = 0;
  int64_t nReserved2 = 0;
};

}  // namespace VMInfoStructs
