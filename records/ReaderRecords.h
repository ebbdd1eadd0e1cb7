// The records the readers keep and exchange: the host's parameter and request
// records, the mount context that the reader fills and the VM information
// service completes, the per-VM context, and the small records around them.
//
// All are value types: default construction gives the defaults below, copies
// are deep (strings, lists, maps and nested records are copied member by
// member) and share nothing with their source. Construction and copying
// cannot fail except by std::bad_alloc. Members marked "service" are filled
// and read by the VM information service only; readers carry them unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/ReaderTypes.h"
#include "records/VMInfoStructs.h"

// Job parameters from the host; copied whole into the reader when an archive
// file is opened. Plain data: the host may also copy it with memcpy.
struct DMInitParams {
  int32_t nField01 = 0;
  uint64_t realmId = 0;
  uint64_t appId = 0;    // application (subclient) id
  int32_t nField04 = 0;  // stream number; only the file-level reader uses it
  uint64_t nField05 = 0;
  int32_t nField06 = 0;
  int32_t nField07 = 0;
  bool bField08 = true;
  bool bField09 = false;
  int64_t jobId = 0;
  bool bField11 = false;
  bool bField12 = false;
  char jobToken[64] = {};  // NUL-terminated
  char nField14 = 0;
  uint64_t nField15 = 0;
  char storeNodeName[257] = {};  // NUL-terminated name of this store node
  uint64_t nField17 = 0;
  uint64_t nField18 = 0;
  bool bField19 = true;
  int32_t nField20 = 0;
  int32_t nField21 = 0;
  bool bField22 = false;
};

// The archive file being opened, from the host; a fresh reader holds zeros.
struct DMOpenArchiveParams {
  int32_t archiveFileId = 0;  // widened with its sign into the archive-file list
  uint64_t archiveGroupId = 0;
  int32_t copyId = 0;
  uint64_t realmId = 0;
};

// One source-path request from the host. The readers read wildcardMode,
// listAsIs, srcPath and options; every other member belongs to the host. The
// two texts are owned by the host and valid for the duration of the call.
struct FSRSnapSrcPath {
  int32_t wildcardMode = 0;  // > 0: the path's last component is a wildcard pattern
  uint64_t listAsIs = 0;     // nonzero: list the path unchanged, never walk it
  // host-owned
  int32_t hostRequestIndex = 0;
  uint32_t hostFlags = 0;
  uint64_t hostCookie = 0;
  const char* srcPath = nullptr;  // NUL-terminated source path, may be null
  const char* options = nullptr;  // XML of VirtualServer::SnapSrcPathOptions, may be null
  // host-owned
  const char* hostDestPath = nullptr;
  uint64_t hostReserved = 0;
};

// An archive file of the reader's list, with whether its snapshot is mounted.
struct AFileID {
  uint64_t archiveFileId = 0;
  bool mounted = false;
};

// A disk filter the VM mount hands to the service.
struct SDiskFilter {
  int32_t filterType = 0;  // no default of its own; zeroed here, the VM mount sets 7
  std::string diskName;    // the disk the filter names
  std::string sField03;
  std::string sField04;
  std::string sField05;
  bool enabled = true;
};

// Service-only part of a mount context; the readers never look inside.
struct TdfsCtx {
  int32_t nField01 = 0;
  int32_t nField02 = 0;
  std::string sField03;
  std::string sField04;
  std::string sField05;
  std::string sField06;
  std::string sField07;
  std::string sField08;
  std::string sField09;
  std::string sField10;
  std::string sField11;
  int32_t nField12 = 0;
  int32_t nField13 = 0;
  int64_t nField14 = 0;
  int64_t nField15 = 0;
  int64_t nField16 = 0;
  std::map<std::string, std::string> mField17;
  std::string sField18;
  std::string sField19;
  std::string sField20;
  int32_t nField21 = 0;
  int32_t nField22 = 0;
  int32_t nField23 = 0;
  bool bField24 = false;
  bool bField25 = false;
  bool bField26 = false;
};

// The context of one mount: of the hardware snapshot or of one VM. The reader
// fills its part, the service (IVMInfo) fills the rest; copies are taken at
// several points and must carry every field the service filled.
struct MountCtx {
  int32_t mountKind = 0;  // 1 = file-level VM mount, 0 = full mount
  std::string vmName;     // service: name under which the VM was mounted
  std::string vmGuid;
  std::string tempMountPoint;
  std::string jobResultsFolder;
  int64_t jobId = 0;
  int64_t snapJobId = 0;  // service: job of the snapshot
  uint32_t clientId = 0;
  uint32_t appId = 0;
  uint32_t realmId = 0;
  uint32_t snapEngineId = 0;
  uint64_t archiveFileId = 0;  // service
  bool isSnapMount = false;
  bool mountOption1 = false;
  bool mountOption2 = false;
  std::vector<SVolSnap> volSnaps;  // service: the snapped volumes found

  // service: identity and handle of this mount inside the service
  std::string svcMountId;       // empty = not mounted by the service
  std::string svcMountRoot;     // where the service keeps this mount's state
  int32_t svcMountHandle = -1;  // -1 = no handle

  std::string vmMountPath;  // service: path of the mounted VM
  std::string snapMountPath;
  std::string remoteCacheDir;
  bool useSnapMountPath = false;
  int32_t mountMethod = 0;

  std::vector<SVMBasicInfo> svcBasicInfos;  // service: machines seen by this mount

  SHostCredentials hostCredentials;  // password in its stored form; never logged
  VMInfoStructs::SVMInfo vmInfo;     // service; the VM mount sets nBackupJobIdLow

  std::map<std::string, VMInfoStructs::SVMInfo> svcVMInfos;  // service: machines by key

  std::vector<SFailure> failures;  // service only
  bool isVMMount = false;
  uint32_t copyId = 0;
  uint32_t copyPrecedence = 0;
  bool snapFlagA = false;
  uint32_t proxyClientId = 0;
  std::string version;  // service: compared with "9.0" by the extent reader
  bool hasBlockLevelBrowse = false;
  bool snapFlagB = false;
  std::vector<SDiskFilter> diskFilters;

  std::map<std::string, std::vector<std::string>> svcDiskFiles;  // service: files by disk

  bool incrementalReplication = false;
  std::vector<uint64_t> archiveFileIds;
  bool blockLevelBrowse = false;
  TdfsCtx tdfs;  // service only

  // service: state of the mount
  bool svcMounted = false;
  bool svcReadOnly = false;
  int32_t svcSessionIndex = -1;  // -1 = no session
  int32_t svcDiskCount = 0;
  int64_t svcMountTime = 0;
  int32_t svcLastError = 0;
  std::string svcLastErrorText;

  uint32_t vmClientInfoId = 0;
  int64_t vmClientInfoNumber = 0;
  bool indexingV2 = false;
  std::string vmClientInfoText;
};

// The context of one mounted VM. Public inheritance makes the MountCtx the
// first subobject, so a DataReaderVMCtx binds wherever a MountCtx& is
// expected (the service fills the MountCtx part in place).
struct DataReaderVMCtx : public MountCtx {
  std::vector<VMInfoStructs::SMountInfoFile> fileMountInfo;  // service, file-level mounts
};

// The file-level reader's current request path.
struct SnapSrcPath {
  bool wildcard = false;            // the last path component is a pattern to expand
  bool includeDirectories = false;  // list directories found by the walk too
  bool bField03 = false;
  int32_t nField04 = 0;
  int64_t nField05 = 0;
  std::string path;     // the request's path, stripped
  std::string pattern;  // wildcard pattern matched against entry names
  std::string sField08;
  std::string sField09;
  std::string sField10;
  std::string sField11;
};

// Answer of the archive manager client's archive-file query; the readers use
// only backupJobId.
struct GetAfileInfoRetCC_t {
  std::string errorMessage;
  std::string archiveFileName;
  int64_t backupJobId = 0;
};
