// What the VM information service reports about a mounted hardware snapshot
// and mounted machines, and the host logins the readers hand it. Plain value
// records shared by the readers and the service (libVMInfo.so).
//
// Same rules as VMDescription.h: each record owns everything it holds; named
// fields have a known role, positional ones (sField05, ...) belong to the
// service. SDatastoreInfo, SHostStorageAdapterInfo and SHostCredentials have
// a default constructor; the other records are only made by the service,
// through their explicit ByService constructor (empty strings and lists,
// zero numbers and flags). Records with _Copy copy through it; SMountInfoFile
// and SMountInfoFull copy member by member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/VMDescription.h"

// The host storage adapter of a LUN. Default: all empty.
struct SHostStorageAdapterInfo {
  SHostStorageAdapterInfo() = default;
  SHostStorageAdapterInfo(const SHostStorageAdapterInfo& other);
  SHostStorageAdapterInfo& operator=(const SHostStorageAdapterInfo& other);
  SHostStorageAdapterInfo(SHostStorageAdapterInfo&&) = default;
  SHostStorageAdapterInfo& operator=(SHostStorageAdapterInfo&&) = default;
  ~SHostStorageAdapterInfo() = default;

  void _Copy(const SHostStorageAdapterInfo& other);

  std::string sField01;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  std::string sField05;
  std::string sField06;
  std::string sField07;
};

// One SCSI LUN of a datastore.
struct SSCSILunInfo {
  explicit SSCSILunInfo(VMInfoStructs::ByService) {}
  SSCSILunInfo(const SSCSILunInfo& other);
  SSCSILunInfo& operator=(const SSCSILunInfo& other);
  SSCSILunInfo(SSCSILunInfo&&) = default;
  SSCSILunInfo& operator=(SSCSILunInfo&&) = default;
  ~SSCSILunInfo() = default;

  void _Copy(const SSCSILunInfo& other);

  std::string sField01;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  std::string sField05;
  std::string sField06;
  SHostStorageAdapterInfo stAdapter;  // 7
};

// One datastore. Default: true in field 1, 0 in 9-11 and 15, false in 16, 18
// and 19, empty strings and lists.
struct SDatastoreInfo {
  SDatastoreInfo() = default;
  SDatastoreInfo(const SDatastoreInfo& other);
  SDatastoreInfo& operator=(const SDatastoreInfo& other);
  SDatastoreInfo(SDatastoreInfo&&) = default;
  SDatastoreInfo& operator=(SDatastoreInfo&&) = default;
  ~SDatastoreInfo() = default;

  void _Copy(const SDatastoreInfo& other);

  bool bField01 = true;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  std::string sField05;
  std::string sField06;
  std::string sField07;
  std::string sField08;
  int32_t nField09 = 0;
  int64_t nField10 = 0;
  int64_t nField11 = 0;
  std::vector<VMInfoStructs::SVMInfo> vVMs;  // 12
  std::vector<SSCSILunInfo> vLuns;           // 13
  std::vector<std::string> vField14;
  int32_t nField15 = 0;
  bool bField16 = false;
  std::string sField17;
  bool bField18 = false;
  bool bField19 = false;
  std::string sField20;
  std::string sField21;
  std::string sField22;
};

// Basic description of a machine found on a snapped volume.
struct SVMBasicInfo {
  explicit SVMBasicInfo(VMInfoStructs::ByService) {}
  SVMBasicInfo(const SVMBasicInfo& other);
  SVMBasicInfo& operator=(const SVMBasicInfo& other);
  SVMBasicInfo(SVMBasicInfo&&) = default;
  SVMBasicInfo& operator=(SVMBasicInfo&&) = default;
  ~SVMBasicInfo() = default;

  void _Copy(const SVMBasicInfo& other);

  std::string sField01;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  std::string sField05;
  std::string sField06;
  std::string sField07;
  std::vector<VMInfoStructs::SDisk> vDisks;  // 8
  std::vector<std::string> vField09;
  std::string sField10;
  int32_t nField11 = 0;
  int32_t nField12 = 0;
  bool bField13 = false;
  bool bField14 = false;
  std::string sField15;
  std::string sField16;
  std::string sField17;
  std::string sField18;
  int32_t nField19 = 0;
  std::string sField20;
  std::string sField21;
  int32_t nField22 = 0;
};

// One snapped volume with the machines and the datastore found on it.
struct SVolSnap {
  explicit SVolSnap(VMInfoStructs::ByService) {}
  SVolSnap(const SVolSnap& other);
  SVolSnap& operator=(const SVolSnap& other);
  SVolSnap(SVolSnap&&) = default;
  SVolSnap& operator=(SVolSnap&&) = default;
  ~SVolSnap() = default;

  void _Copy(const SVolSnap& other);

  std::string sField01;
  std::string sField02;
  std::string sField03;
  uint64_t nArchiveFileId = 0;                   // 4: archive file that holds the volume
  std::vector<SVMBasicInfo> vBasicInfos;         // 5: entry j describes the same VM as vVMInfos[j]
  std::vector<VMInfoStructs::SVMInfo> vVMInfos;  // 6: machines on the volume, matched by sGUID
  SDatastoreInfo stDatastore;                    // 7

  // Service-owned block: not read by the readers and not carried by _Copy.
  int64_t nReserved1 = 0;
  int64_t nReserved2 = 0;
};

// A host and the login for it. Default: four empty strings and 1 in field 5.
// sPassword holds whatever form the caller chose (the mounts store the
// stored, encrypted form); it must never be logged.
struct SHostCredentials {
  SHostCredentials() = default;
  SHostCredentials(const SHostCredentials& other);
  SHostCredentials& operator=(const SHostCredentials& other);
  SHostCredentials(SHostCredentials&&) = default;
  SHostCredentials& operator=(SHostCredentials&&) = default;
  ~SHostCredentials() = default;

  void _Copy(const SHostCredentials& other);

  std::string sHostName;    // 1
  std::string sServerName;  // 2
  std::string sUserName;    // 3
  std::string sPassword;    // 4: never logged
  int32_t nField05 = 1;
};

// One failure entry of a mount context; field 5 starts false.
struct SFailure {
  explicit SFailure(VMInfoStructs::ByService) {}
  SFailure(const SFailure& other);
  SFailure& operator=(const SFailure& other);
  SFailure(SFailure&&) = default;
  SFailure& operator=(SFailure&&) = default;
  ~SFailure() = default;

  void _Copy(const SFailure& other);

  std::string sField01;
  std::string sField02;
  std::string sField03;
  std::string sField04;
  bool bField05 = false;
};

namespace VMInfoStructs {

// One guest volume of a machine mounted for file access.
struct SMountInfoFile {
  explicit SMountInfoFile(ByService) {}

  std::string sVolumeGUIDPath;  // 1: begins with "\\?\Volume{"
  std::string sVolumeGUID;      // 2
  std::string sMountPath;       // 3: where the volume is mounted on this machine
  std::string sVolumeName;      // 4
  bool bAltDiskType = false;    // 5: item disk type 17 when set, 16 when clear
  bool bField06 = false;
  uint64_t nSize = 0;  // 7: volume size in bytes
};

// The disks of one fully mounted machine.
struct SMountInfoFull {
  explicit SMountInfoFull(ByService) {}

  // Service-owned block; readers never look at it.
  int64_t nHeader1 = 0;
  int64_t nHeader2 = 0;

  std::vector<SDisk> vDisks;  // 1
};

}  // namespace VMInfoStructs
