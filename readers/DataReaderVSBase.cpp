// Lifecycle of the readers: construction, Initialize, the archive-file list,
// OpenArchiveFile, Close with its reference count, and destruction with the
// removal of the job's temporary paths.
#include "readers/DataReaderVSBase.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "interfaces/ArMgrClientAPI.h"
#include "interfaces/CZuString.h"
#include "interfaces/KYPlatformInfo.h"
#include "interfaces/PathTests.h"
#include "readers/InstanceTypes.h"
#include "readers/NoThrow.h"

namespace fs = std::filesystem;

// Sets up a reader and takes it down again, governed by a count of open archive files.
// PreOpenArchiveFile fills the id list and the count from a text list, or OpenArchiveFile enters
// its single id when the list is empty. Opening then resolves the restore options, prepares the
// service object and mounts the snapshot. Close lowers the count and at 0 runs TearDown, which
// releases VM mounts, snapshot and service in that order. The destructor runs the same teardown
// whatever the count, then removes temporary paths and the logger.
std::string m_ProxyDecryptedPassword;

// Both pointers are borrowed: the destructor deletes neither, so the stop event must outlive the
// polling. The logger stays null until InitKYLog is called.
DataReaderVSBase::DataReaderVSBase(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : m_pPipelayer(pipelayer), m_pStopEvent(stopEvent), m_nJobId(jobId) {
  // The configuration is read once, here, not in the middle of a mount.
  KYPlatformInfo platformInfo;
  m_bHasProxyESXSetting = platformInfo.getString("VirtualServer", "sProxyESX", m_sProxyESXSetting) != 0;
  platformInfo.getNumber("VirtualServer", "nEnableVMWareSnapBlocklevelBrowse", m_nBlockLevelBrowseSetting);
}

void DataReaderVSBase::FillHostCredentials(SHostCredentials& credentials) const {
  credentials.sServerName = m_sESXName;
  credentials.sHostName = m_sESXName;
  credentials.sUserName = m_sUserName;
  credentials.sPassword = m_sPassword;
}

DataReaderVSBase::~DataReaderVSBase() {
  nothrow::GuardTeardown(m_pLogDef, "DataReaderVSBase::~DataReaderVSBase", [&] {
    // The destructor closes once more, as one host Close; the derived readers'
    // destructors only release their own handles, so the count goes down once
    // however deep the reader. Whatever is still open then goes too: nothing
    // else will ever close it, and mounts and the service must not leak.
    CountArchiveFileClosed();
    if (m_nAFileRefCount > 0) {
      KYlog(m_pLogDef, 1, "Reader deleted with [%lld] archive file(s) still open; tearing down.", m_nAFileRefCount);
      m_nAFileRefCount = 0;
    }
    TearDown(1);
    KYlog(m_pLogDef, 1, "DataReaderVSBase deleted successfully.");

    // The folder is removed only if its last path component is this job's number: "/results/4711/"
    // gives 4711 and goes for job 4711, but stays for another job. Job id 0 is ruled out because a
    // name without leading digits also converts to 0 and would match.
    if (instancetypes::TypeNumber(m_eVSInstanceType) == instancetypes::kInstancePerJobFolder &&
        !m_sSnapJobResultsDir.empty() && m_InitParams.jobId != 0) {
      // With a trailing slash left on, the last component would be empty and never match the job.
      // The empty test protects back() when the path is nothing but slashes.
      while (!m_sSnapJobResultsDir.empty() && m_sSnapJobResultsDir.back() == '/') {
        m_sSnapJobResultsDir.pop_back();
      }
      std::string::size_type slash = m_sSnapJobResultsDir.rfind('/');
      std::string last = slash == std::string::npos ? m_sSnapJobResultsDir : m_sSnapJobResultsDir.substr(slash + 1);
      long long number = last.empty() ? 0 : std::atoll(last.c_str());
      if (number == m_InitParams.jobId && platform::PathExists(m_sSnapJobResultsDir)) {
        KYlog(m_pLogDef, 1, "Cleaning up job results folder [%s]", m_sSnapJobResultsDir.c_str());
        std::error_code ec;
        fs::remove_all(m_sSnapJobResultsDir, ec);
      }
    }

    CleanupTempFilesAndFolders();

    // The logger goes last because the teardown and both cleanups above write to it.
    delete m_pLogDef;
    m_pLogDef = nullptr;
  });
}

// The new definition is allocated before the old one is deleted, so a failed allocation leaves the
// present logger working. The thread id recorded is that of the calling thread.
void DataReaderVSBase::InitKYLog(char const* tag, char const* levelName, long long jobId) {
  _KyLogDef* def = new (std::nothrow) _KyLogDef;
  if (!def) return;
  delete m_pLogDef;
  m_pLogDef = def;
  InitKYlog(m_pLogDef, tag, levelName, static_cast<unsigned long>(syscall(SYS_gettid)));
  KYlogSetJobID(m_pLogDef, jobId);
}

int DataReaderVSBase::Initialize() {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVSBase::Initialize", [&]() -> int {
    if (!m_pStopEvent) {
      KYlog(m_pLogDef, 1, "Invalid KyEvent pointer passed in.");
      return -1;
    }

    KYPlatformInfo platformInfo;
    m_sJobResultsDir = KYCommClient::getJobResultsDir(platformInfo.getPhysicalMachineName());
    std::error_code ec;
    if (m_sJobResultsDir.empty() || !fs::is_directory(m_sJobResultsDir, ec)) {
      KYlog(m_pLogDef, 1, "Job Results directory path is empty, or it does not exist. Path: [%s]",
            m_sJobResultsDir.c_str());
      return -1;
    }
    // The slash lets later code append names directly. Calling back() is valid because an empty
    // path has already returned -1.
    if (m_sJobResultsDir.back() != '/') m_sJobResultsDir += '/';

    std::string baseDir;
    if (!KYPI_Base().getBaseDir(baseDir)) {
      KYlog(m_pLogDef, 1, "Failed to Lookup Tellar Base Directory Error using KYPI_Base.");
      return -1;
    }

    m_sRealmServerHostName = KYPI_PlatformBase(2).getRealmServerHostName();

    // A library that cannot be loaded is logged but does not fail Initialize, unlike the missing
    // stop event, results directory or base directory above.
    if (!LoadVMInfoDLL()) {
      KYlog(m_pLogDef, -1, "Failed to dynamically load VMInfo library.");
    }
    return 0;
  });
}

void DataReaderVSBase::setGuiSequenceNumber(long long number) { m_nGuiSequenceNumber = number; }
void DataReaderVSBase::setVSInstanceType(VirtualServerInstanceType type) { m_eVSInstanceType = type; }
VirtualServerInstanceType DataReaderVSBase::getVSInstanceType() { return m_eVSInstanceType; }
void DataReaderVSBase::setMountType(MountType type) { m_eMountType = type; }
void DataReaderVSBase::setVSBlockLevel(bool blockLevel) { m_bVSBlockLevel = blockLevel; }
MountType DataReaderVSBase::getMountType() { return m_eMountType; }

void DataReaderVSBase::setShortClientName(char const* name) {
  if (name && *name) m_sShortClientName = name;
}

// The step through uint32_t prevents sign extension: -1 becomes 4294967295, where a direct cast to
// 64 bits would give 2^64-1.
uint64_t DataReaderVSBase::ArchiveFileIdOf(int32_t hostId) {
  return static_cast<uint64_t>(static_cast<uint32_t>(hostId));
}

// A null list succeeds with the count at 0, leaving OpenArchiveFile to enter its own id if none is
// held. "12||13" yields two ids and a count of 2, so two Closes are needed before the teardown. A
// list without tokens, or with one out of range, returns -1.
int DataReaderVSBase::PreOpenArchiveFile(char* list) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVSBase::PreOpenArchiveFile", [&]() -> int {
    static const char kName[] = "DataReaderVSBase::PreOpenArchiveFile";
    m_nAFileRefCount = 0;
    if (!list) return 0;

    m_sAFileList = list;
    KYlog(m_pLogDef, 1, "%s AFileList:[%s]", kName, m_sAFileList.c_str());

    // Empty tokens are dropped, as the product's tokeniser does.
    std::vector<std::string> tokens = CZuString::Tokenize(m_sAFileList, '|');
    if (tokens.empty()) return -1;

    // A new list replaces the old one: entries kept from an earlier list would
    // hold the teardown back or bring it early, and reach the snapshot mount.
    std::vector<AFileID> ids;
    for (const std::string& token : tokens) {
      // The leading number of the token (atoi's rule: "abc" is 0), taken as
      // the host's 32-bit id, the same width and signedness OpenArchiveFile
      // gives it, so ids of 2^31 and above match their open.
      errno = 0;
      long long number = std::strtoll(token.c_str(), nullptr, 10);
      // The range spans both spellings of a 32-bit id, signed and unsigned: "-1" and "4294967295"
      // pass and end up as the same id.
      if (errno == ERANGE || number < INT32_MIN || number > static_cast<long long>(UINT32_MAX)) {
        KYlog(m_pLogDef, 1, "%s AFileList token [%s] is not a 32-bit archive file id", kName, token.c_str());
        return -1;
      }
      // Ids collect in a local vector, so a bad token further on leaves the member list unchanged.
      // For 3000000000 the casts give -1294967296 as the signed host id, and ArchiveFileIdOf turns
      // that back into 3000000000.
      ids.push_back(AFileID{ArchiveFileIdOf(static_cast<int32_t>(static_cast<uint32_t>(number))), false});
    }
    m_vecAFileIDs = ids;
    // Entries are counted, not distinct ids, so an id listed twice needs two Closes.
    m_nAFileRefCount = static_cast<long long>(ids.size());
    KYlog(m_pLogDef, 1, "%s AFileList Ref Count:[%d]", "DataReaderVSBase::PreOpenArchiveFile",
          static_cast<int>(m_nAFileRefCount));
    return 0;
  });
}

int DataReaderVSBase::OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVSBase::OpenArchiveFile", [&]() -> int {
    static const char kName[] = "DataReaderVSBase::OpenArchiveFile";
    // Copied before anything else because the steps below, and the destructor's job folder check,
    // read these members and not the arguments.
    m_InitParams = init;
    m_OpenParams = open;

    char appIdText[64];
    std::snprintf(appIdText, sizeof(appIdText), "%lu:%lu", static_cast<unsigned long>(m_InitParams.realmId),
                  static_cast<unsigned long>(m_InitParams.appId));
    KYlog(m_pLogDef, 1, "App ID String : [%s].", appIdText);

    // Covers an open with no list given beforehand: the count goes from 0 to 1, so one Close tears
    // down. With a list in place nothing is added, since its entries are already counted.
    if (m_vecAFileIDs.empty()) {
      KYlog(m_pLogDef, 1, "%s: ArchiveFileIDList found empty. Adding archFileId: [%d]", kName,
            m_OpenParams.archiveFileId);
      m_vecAFileIDs.push_back(AFileID{ArchiveFileIdOf(m_OpenParams.archiveFileId), false});
      ++m_nAFileRefCount;
    }

    m_AppMgr.setAppId(m_InitParams.realmId, m_InitParams.appId);

    if (!getInPlaceRestoreOptions(m_InitParams.realmId, m_InitParams.appId)) {
      KYlog(m_pLogDef, 1, "%s: Failed to in place restore options", kName);
      return -1;
    }

    if (!PrepareVMInfoObject()) return -1;

    // The backup job id is looked up only with this indexing enabled; otherwise m_nBackupJobId
    // keeps its earlier value, initially 0.
    if (m_AppMgr.isUseIndexingV2Enabled()) {
      ArMgrClientAPI archiveManager;
      GetAfileInfoReq_t request;
      request.archiveFileId = static_cast<long long>(ArchiveFileIdOf(m_OpenParams.archiveFileId));
      request.flags = 0;
      request.realmId = m_InitParams.realmId;
      GetAfileInfoRetCC_t answer;
      if (archiveManager.getAfileInfo(request, answer) != 0) {
        KYlog(m_pLogDef, 1, "%s: Failed to get archive file info for Archive file: [%d]", kName,
              m_OpenParams.archiveFileId);
        return -1;
      }
      m_nBackupJobId = answer.backupJobId;
    }

    if (m_bSnapRestore) {
      if (MountSnap() != 0) {
        KYlog(m_pLogDef, 1, "%s: Failed to mount path to read data.", kName);
        // A failed mount gives back the service object prepared above. After a successful open it
        // stays, for the teardown to release.
        CleanupVMInfoObject();
        return -1;
      }
    } else {
      KYlog(m_pLogDef, 2, "Non-snap restore");
    }
    return 0;
  });
}

int DataReaderVSBase::OnSnapSrcPath(FSRSnapSrcPath* /*request*/) {
  KYlog(m_pLogDef, 1, "%s: Base class handling SnapSrcPath", "DataReaderVSBase::OnSnapSrcPath");
  return -1;
}

// An id of 0 stands for no engine chosen yet. After 7 is set, another 7 succeeds, while 9 returns
// -1 and leaves 7 in place.
int DataReaderVSBase::SetSnapEngineID(unsigned int id) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVSBase::SetSnapEngineID", [&]() -> int {
    if (m_nSnapEngineId == 0) {
      m_nSnapEngineId = id;
      return 0;
    }
    if (m_nSnapEngineId == id) return 0;
    KYlog(m_pLogDef, 1, "%s:[ERROR] Reader doesn't support multiple snap-engines.[%u] [%u]",
          "DataReaderVSBase::SetSnapEngineID", m_nSnapEngineId, id);
    return -1;
  });
}

bool DataReaderVSBase::IsStopSignaled() {
  if (m_pStopEvent && m_pStopEvent->Wait(0) == KyEvent::kSignaled) {
    KYlog(m_pLogDef, 1, "%s: Stop signaled by FsRestoreHead.", "DataReaderVSBase::IsStopSignaled");
    return true;
  }
  return false;
}

namespace {
const char kCloseName[] = "DataReaderVSBase::Close";
}  // namespace

// Shared by Close and the destructor. Stopping at 0 matters because Close tears down only at
// exactly 0; a negative count would make it return early.
void DataReaderVSBase::CountArchiveFileClosed() {
  if (m_nAFileRefCount > 0) {
    --m_nAFileRefCount;
    KYlog(m_pLogDef, 1, "%s AFileList Ref Count:[%d]", kCloseName, static_cast<int>(m_nAFileRefCount));
  }
}

// With three files listed, the first two calls only count down and return 0; the third unmounts. A
// call made when the count is already 0 runs the teardown again, so one that failed can be
// retried.
int DataReaderVSBase::Close(int releaseService) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVSBase::Close", [&]() -> int {
    CountArchiveFileClosed();
    if (m_nAFileRefCount != 0) return 0;
    return TearDown(releaseService);
  });
}

// VMs go before the snapshot because their disks may lie on the mounted volume, and the service
// object goes after both. The first failure returns -1 at once, leaving the service object and the
// id list in place for another attempt.
int DataReaderVSBase::TearDown(int releaseService) {
  static const char* const kName = kCloseName;
  if (UnMountAllMountedVMs() != 0) {
    KYlog(m_pLogDef, 1, "%s: Failed to Unmount VMs from SN (vcbMounter failure?).", kName);
    return -1;
  }
  if (UnRegisterAllRegisteredVMs() != 0) {
    KYlog(m_pLogDef, 1, "%s: Failed to Unregister VMs on mounted snap volume from ESX inventory.", kName);
    return -1;
  }
  if (UnMountSnap() != 0) {
    KYlog(m_pLogDef, 1, "%s: Failed to Unmount path that was mounted for reading.", kName);
    return -1;
  }
  m_mapProcessedSnapPaths.clear();
  // A zero argument keeps the service object alive beyond this teardown.
  if (releaseService != 0) CleanupVMInfoObject();
  // Emptying the list makes the next OpenArchiveFile enter its own id and count it, unless a new
  // list is given first.
  m_vecAFileIDs.clear();
  return 0;
}

int DataReaderVSBase::UnRegisterAllRegisteredVMs() { return 0; }

void DataReaderVSBase::CleanupTempFilesAndFolders() {
  for (const std::string& path : m_vecTempPaths) {
    std::error_code ec;
    // The link itself is examined, not its target. With a status that follows links, a dangling
    // link would seem absent and be left behind, and a link to a folder would be taken for a
    // folder.
    fs::file_status status = fs::symlink_status(path, ec);
    // A path that is already gone or cannot be examined is passed over, and the rest are still
    // handled. Kinds not tested for below, such as sockets, are left alone.
    if (ec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      KYlog(m_pLogDef, 1, "Cleaning up temp folder [%s]", path.c_str());
      fs::remove_all(path, ec);
    } else if (fs::is_symlink(status)) {
      // Only the link goes: what it points at was never this job's.
      KYlog(m_pLogDef, 1, "Cleaning up link [%s]", path.c_str());
      fs::remove(path, ec);
    } else if (fs::is_regular_file(status)) {
      KYlog(m_pLogDef, 1, "Cleaning up file [%s]", path.c_str());
      fs::remove(path, ec);
    }
  }
}
