/*
 * Adds to DataReaderVSBase the objects a VMware reader needs, and turns a snapshot source path
 * into a mounted VM whose volume paths are kept for lookup. Initialize has to succeed before
 * OpenArchiveFile, which returns -1 without the backup object made there. OnSnapSrcPath parses the
 * VM and volume GUIDs, gets candidate archive files from GetAFileListForVM, mounts the VM and
 * passes the mount list to GetFileMountInfo. Close and cleanUp end a request, and the destructor
 * goes through both.
 */
#include "readers/DataReaderVMware.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <new>

#include "interfaces/CPipelayer.h"
#include "interfaces/CZuString.h"
#include "interfaces/VMLivebrowse.h"
#include "readers/ArchiveWriterSetup.h"
#include "readers/NoThrow.h"

namespace {

std::string UpperCase(std::string text) {
  // toupper is undefined for negative values other than EOF, which bytes above 127 become where
  // char is signed; hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// A constructor cannot return a status, so a null argument is logged and leaves m_bValid false for
// isValid to report. The log is set up first because those messages need it.
DataReaderVMware::DataReaderVMware(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : DataReaderVSBase(pipelayer, stopEvent, jobId) {
  InitKYLog("DM_VSVMWARE", "nDATAMOVERVSWARE", jobId);
  if (!pipelayer) {
    KYlog(m_pLogDef, 1, "Invalid pipelayer pointer passed in.");
    m_bValid = false;
  } else if (!stopEvent) {
    KYlog(m_pLogDef, 1, "Invalid KyEvent pointer passed in.");
    m_bValid = false;
  } else {
    m_pVMwarePipelayer = pipelayer;
    m_pVMwareStopEvent = stopEvent;
    m_bValid = true;
  }
}

DataReaderVMware::~DataReaderVMware() {
  nothrow::GuardTeardown(m_pLogDef, "DataReaderVMware::~DataReaderVMware", [&] {
    // Deleted once: cleanUp below then finds no name. The base destructor
    // closes and tears down.
    deleteFileWithListOfFile(m_sCollectFileName);
    m_sCollectFileName.clear();
    m_pVMwarePipelayer = nullptr;
    // Deleted before the name mapper, because Initialize gave it a pointer to that mapper.
    if (m_pClBackup) {
      delete m_pClBackup;
      m_pClBackup = nullptr;
    }
    if (m_pNameMapper) {
      delete m_pNameMapper;
      // Nulled because cleanUp below can reach Close, which tests this pointer before it uses the
      // mapper.
      m_pNameMapper = nullptr;
    }
    KYlog(m_pLogDef, 1, "DataReaderVMware deleted successfully.");
    if (m_pArchive) {
      delete m_pArchive;
      m_pArchive = nullptr;
    }
    // In a destructor this reaches the Close of this class, even when the object was of a derived
    // one.
    cleanUp();
  });
}

// Stops at the first step that fails. What was made by then stays in the members, and the
// destructor deletes it.
int DataReaderVMware::Initialize() {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::Initialize", [&]() -> int {
    int status = DataReaderVSBase::Initialize();
    if (status != 0) return status;

    status = writersetup::CreateAndAttach(m_pLogDef, m_pVMwarePipelayer, &m_vsSim, m_sRealmServerHostName,
                                          std::string(), &m_pArchive);
    if (status != 0) return status;
    m_pClBackup = new (std::nothrow) ClBackupFile(m_pVMwarePipelayer, m_pVMwareStopEvent, true);
    // With std::nothrow a failed allocation gives null instead of an exception, so it can be
    // logged and returned as -1.
    if (!m_pClBackup) {
      KYlog(m_pLogDef, 1, "Failed to allocate ClBackupW2kFile object.");
      m_bValid = false;
      return -1;
    }
    m_pNameMapper = new (std::nothrow) FSIDANameMapper();
    if (!m_pNameMapper) {
      KYlog(m_pLogDef, 1, "Failed to allocate OpenFileManager object.");
      m_bValid = false;
      return -1;
    }
    m_pClBackup->setFNameMapper(m_pNameMapper);
    return 0;
  });
}

// May run for one archive file after another, so the paths and the collect file of the previous
// request are dropped before the new parameters are stored.
int DataReaderVMware::OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::OpenArchiveFile", [&]() -> int {
    if (!m_pVMwarePipelayer) {
      KYlog(m_pLogDef, 1, "CPipelayer object is not initialized.");
      return -1;
    }
    if (!m_pClBackup) {
      KYlog(m_pLogDef, 1, "ClBackupW2kFile object is not initialized.");
      return -1;
    }
    // The file has to go before its name is cleared below, or nothing would know of it any more.
    if (!m_sCollectFileName.empty()) deleteFileWithListOfFile(m_sCollectFileName);
    m_sSnapMountPath.clear();
    m_sOrigClientMountPath.clear();
    m_sPathToRestore.clear();
    m_sFilePattern.clear();
    m_sCollectFileName.clear();

    m_VMwareInitParams = init;
    // Two 64-bit numbers have at most 20 digits each; with the colon and the terminator that is 42
    // of the 64 bytes.
    char appIdText[64];
    std::snprintf(appIdText, sizeof(appIdText), "%lu:%lu", static_cast<unsigned long>(m_VMwareInitParams.realmId),
                  static_cast<unsigned long>(m_VMwareInitParams.appId));
    KYlog(m_pLogDef, 1, "App ID String is : [%s].", appIdText);
    // Kept because OnSnapSrcPath falls back to this archive file id when it finds no other.
    m_VMwareOpenParams = open;

    m_pVMwarePipelayer->SetArchiveFileId(static_cast<unsigned>(open.archiveFileId));
    m_pVMwarePipelayer->SetJobId(init.jobId);
    m_pVMwarePipelayer->SetJobToken(init.jobToken);

    unsigned long long first = 0;
    unsigned long long second = 0;
    if (m_pClBackup->Init(6, 0, first, second) != 0) {
      KYlog(m_pLogDef, 1, "Failed to initialize ClBackupW2kFile object.");
      return -1;
    }
    return DataReaderVSBase::OpenArchiveFile(init, open);
  });
}

int DataReaderVMware::PreOpenArchiveFile(char* list, unsigned long nonSnap) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::PreOpenArchiveFile", [&]() -> int {
    // The argument is inverted: 0 means a snapshot restore. The flag is set before the base call,
    // so it holds whatever the base returns.
    m_bSnapRestore = nonSnap == 0;
    return DataReaderVSBase::PreOpenArchiveFile(list);
  });
}

// Expects "<VM GUID>\<volume GUID>", with further parts ignored. A null path is treated as empty,
// yields fewer than two parts and ends in -1.
int DataReaderVMware::OnSnapSrcPath(char const* path) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::OnSnapSrcPath", [&]() -> int {
    if (!path) path = "";
    KYlog(m_pLogDef, 3, "Received SnapSrcPath [%s] ", path);
    std::string text = path;
    // The path is split at backslashes alone, so one with a forward slash is refused before
    // parsing.
    if (text.find('/') != std::string::npos) {
      KYlog(m_pLogDef, 1, "[ERROR] Linux path received for restore to a Windows SN.[%s]", path);
      return -1;
    }
    // Empty parts (doubled or leading backslashes) do not count.
    std::vector<std::string> parts = CZuString::Tokenize(text, '\\');
    if (parts.size() < 2) {
      KYlog(m_pLogDef, 1, "Error parsing the VM Guid from the snap source path [%s]", path);
      return -1;
    }
    // Both GUIDs are stored before the mount is tried, so they keep the new values even if it
    // fails.
    m_sVMGuid = parts[0];
    m_sVolumeGuid = parts[1];
    KYlog(m_pLogDef, 3, "Setting Mount Method VCB4.");
    DataReaderVMCtx ctx;
    ctx.mountMethod = 2;
    KYlog(m_pLogDef, 3, "Parsed SnapSrcPath VM [%s] with Volume GUID:[%s]", m_sVMGuid.c_str(), m_sVolumeGuid.c_str());

    std::set<unsigned int> archiveFileIds;
    GetAFileListForVM(m_sVMGuid, archiveFileIds);
    // Without a matching snapshot the first entry of m_vecAFileIDs is used, or else the archive
    // file opened last. The set is therefore not empty when its first element is read.
    if (archiveFileIds.empty()) {
      archiveFileIds.insert(!m_vecAFileIDs.empty() ? static_cast<unsigned int>(m_vecAFileIDs.front().archiveFileId)
                                                   : static_cast<unsigned int>(m_VMwareOpenParams.archiveFileId));
    }
    // A std::set is sorted, so this is the smallest id: 7 out of 12 and 7.
    unsigned int id = *archiveFileIds.begin();
    boost::shared_ptr<VMLivebrowse> browse = VMLivebrowse::GetLivebrowseObject(
        id, static_cast<unsigned int>(m_eVSInstanceType), false, false, static_cast<LiveBrowseMountPurpose>(0));
    if (!browse) {
      KYlog(m_pLogDef, -1, "Failed to acquire live browse object");
      return -1;
    }
    std::string mountPath;
    VirtualServer::LBError error;
    bool mounted = browse->LiveMountVM(m_sVMGuid, ctx.fileMountInfo, mountPath, error, 0, 0);
    if (!mounted) {
      KYlog(m_pLogDef, -1, "Failed to mount VM");
      // The browse object was obtained under `id` and is released under the same id, here and on
      // the success path.
      VMLivebrowse::ReleaseLivebrowseObject(id, boost::shared_ptr<VMLivebrowse>());
      return -1;
    }
    VMLivebrowse::ReleaseLivebrowseObject(id, boost::shared_ptr<VMLivebrowse>());
    // The mount list in `ctx` is local to this call, so its paths must be copied into members
    // before returning. The result is a fixed 1 and carries no status.
    GetFileMountInfo(m_sVMGuid, ctx);
    return 0;
  });
}

// Adds the archive file of each volume snapshot that holds the VM, comparing GUIDs without regard
// to case. It returns true even when nothing matched, so the caller has to look at the set, which
// is not cleared here.
bool DataReaderVMware::GetAFileListForVM(std::string& vmGuid, std::set<unsigned int>& archiveFileIds) {
  for (size_t i = 0; i < m_vecSnapMountCtx.size(); ++i) {
    const MountCtx& snap = m_vecSnapMountCtx[i];
    KYlog(m_pLogDef, 3, "[%d]  [afile - %u] [Snap engine - %u] [vm - %s]", static_cast<int>(i),
          static_cast<unsigned int>(snap.archiveFileId), snap.snapEngineId, snap.vmName.c_str());
    for (const SVolSnap& vol : snap.volSnaps) {
      for (size_t j = 0; j < vol.vBasicInfos.size(); ++j) {
        KYlog(m_pLogDef, 3, "Archive File ID [%d] ", static_cast<int>(vol.nArchiveFileId));
        // The two lists should be as long as each other; a shorter list of
        // VM records has no VM at the positions it lacks.
        if (j >= vol.vVMInfos.size()) continue;
        if (strcasecmp(vol.vVMInfos[j].sGUID.c_str(), vmGuid.c_str()) != 0) continue;
        // For an image snapshot the id comes from the mount context, otherwise from the volume
        // itself. Several matches with the same id leave one entry in the set.
        archiveFileIds.insert(isVMImageSnap(static_cast<int>(snap.snapEngineId))
                                  ? static_cast<unsigned int>(snap.archiveFileId)
                                  : static_cast<unsigned int>(vol.nArchiveFileId));
      }
    }
  }
  return true;
}

// Records the mounts in two places: a map with upper-cased keys and paths, and
// m_vecMountedVolumes, which keeps the mount path in its own case. A volume that has a name is
// entered under its GUID and again under the name.
int DataReaderVMware::GetFileMountInfo(std::string& vmGuid, DataReaderVMCtx& ctx) {
  // Replaces the path when this VM and key are already listed, so a second mount leaves no
  // outdated entry. The VM GUID is compared ignoring case, the key exactly.
  auto remember = [&](const std::string& key, const std::string& mountPath) {
    for (MountedVolume& known : m_vecMountedVolumes) {
      if (strcasecmp(known.vmGuid.c_str(), vmGuid.c_str()) == 0 && known.key == key) {
        known.mountPath = mountPath;  // a later mount of the same VM
        return;
      }
    }
    m_vecMountedVolumes.push_back(MountedVolume{vmGuid, key, mountPath});
  };
  for (const VMInfoStructs::SMountInfoFile& volume : ctx.fileMountInfo) {
    KYlog(m_pLogDef, 3, "Mount Path:[%s] ", volume.sMountPath.c_str());
    std::string mountPath = UpperCase(volume.sMountPath);
    // VM "ab-1" with volume "c2" gives the key "AB-1\C2\"; a lookup must use the same upper case
    // and closing backslash.
    std::string key = UpperCase(vmGuid + "\\" + volume.sVolumeGUID + "\\");
    KYlog(m_pLogDef, 3, "VMVOL GUID [%s] ", key.c_str());
    VMGuidVolGuidToVolumePathMap[key] = mountPath;
    remember(volume.sVolumeGUID, volume.sMountPath);
    if (!volume.sVolumeName.empty()) {
      key = UpperCase(vmGuid + "\\" + volume.sVolumeName + "\\");
      KYlog(m_pLogDef, 3, "VMVOL NAME [%s] ", key.c_str());
      VMGuidVolGuidToVolumePathMap[key] = mountPath;
      remember(volume.sVolumeName, volume.sMountPath);
    }
  }
  return 1;
}

int DataReaderVMware::Close() {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::Close", [&]() -> int {
    // After a failed lookup 0 is returned without calling the base's Close; the name mapping alone
    // is reset.
    if (m_bClosingFailedLookup) {
      // The host closes each archive file itself: counted here too, the
      // snapshots would be torn down while the job's later requests (of
      // this or the next archive file) still read them.
      if (m_pNameMapper) m_pNameMapper->ResetMapping();
      KYlog(m_pLogDef, 1, "Closed the failed request; the archive file and its mounts stay open for the job.");
      return 0;
    }
    return DataReaderVSBase::Close(1);
  });
}

bool DataReaderVMware::isValid() { return m_bValid; }

bool DataReaderVMware::EnableReadSecurityOnly(bool flag) { return flag; }

// The name is cleared once the file is deleted, so a repeated call does not delete it twice. The
// result is that of Close, which may leave the mounts open after a failed lookup.
int DataReaderVMware::cleanUp() {
  if (!m_sCollectFileName.empty()) {
    deleteFileWithListOfFile(m_sCollectFileName);
    m_sCollectFileName.clear();
  }
  return Close();
}
