// DataReaderVSBase: the common part of the three virtual-server data readers.
//
// The host creates one reader per job through an exported factory, drives it
// through the virtual interface below on one thread, and deletes it through
// the virtual destructor. The base owns everything the readers share: copies
// of the host's parameters, the archive-file list with its reference count,
// the VM information service object and its library, the snapshot and VM
// mounts, the logger definition and the job's temporary files and folders.
//
// Every int-returning operation returns 0 for success and -1 for failure; the
// reason is in the reader's log. No exception crosses this interface.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "interfaces/IVMInfo.h"
#include "interfaces/KYlog.h"
#include "interfaces/KyEvent.h"
#include "interfaces/vsAppMgr.h"
#include "interfaces/vsJobMgr.h"
#include "records/ReaderRecords.h"
#include "records/ReaderTypes.h"

class CPipelayer;

// The decrypted password of the last restore-options resolution. One string
// for the whole process, exported unmangled (C linkage keeps the library
// ABI tag out of its symbol name); read by the service connection.
// VS_GUARDED_BY(the plug-in's password lock): readers of one process may run
// on several threads at once (one per stream), so the plug-in reads and
// writes it only through ProxyDecryptedPassword and SetProxyDecryptedPassword.
extern "C" __attribute__((visibility("default"))) std::string m_ProxyDecryptedPassword;

class DataReaderVSBase {
 public:
  DataReaderVSBase(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  virtual ~DataReaderVSBase();

  DataReaderVSBase(const DataReaderVSBase&) = delete;
  DataReaderVSBase& operator=(const DataReaderVSBase&) = delete;

  // --- the host interface, in slot order -----------------------------------
  virtual int Initialize();
  virtual void setGuiSequenceNumber(long long number);
  virtual void setVSInstanceType(VirtualServerInstanceType type);
  virtual VirtualServerInstanceType getVSInstanceType();
  virtual void setMountType(MountType type);
  virtual void setVSBlockLevel(bool blockLevel);
  virtual MountType getMountType();
  // Keeps the previous name when `name` is null or empty.
  virtual void setShortClientName(char const* name);
  virtual int OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open);
  virtual int OnSnapSrcPath(FSRSnapSrcPath* request);
  virtual int Close(int releaseService);
  virtual int PreOpenArchiveFile(char* list);
  virtual int SetSnapEngineID(unsigned int id);

  // --- shared by the derived readers ---------------------------------------
  // Polls the stop event without blocking.
  bool IsStopSignaled();

  bool GetVMMountContext(std::string const& vmKey, DataReaderVMCtx& out);
  int MountVM(std::string const& vmKey, DataReaderVMCtx& out, std::vector<std::string> const& diskNames);

  // Logs the service's last error and raises the matching job event. Changes
  // neither the reader nor `ctx`.
  void CheckVMInfoError(IVMInfo* vmInfo, MountCtx& ctx);

  static bool isVMImageSnap(int engineId);
  static bool IsVVOLEngine(unsigned int engineId);
  static bool IsVMCentricSnapEngine(unsigned int engineId);

  // Allocates and initialises the logger definition (m_pLogDef).
  void InitKYLog(char const* tag, char const* levelName, long long jobId);

 protected:
  // --- service binding ------------------------------------------------------
  bool LoadVMInfoDLL();
  IVMInfo* CreateIVMInfoObject();
  bool DeleteIVMInfoObject(IVMInfo* obj);
  bool PrepareVMInfoObject();
  void CleanupVMInfoObject();

  // --- snapshot mount -------------------------------------------------------
  int MountSnap();
  int UnMountSnap();
  std::string getSnapMountPath();
  void PrintSnapMountPath(std::string const& text);
  unsigned int GetCopyPrecedence();
  bool DownloadSnapXMLFromIndex(MountCtx const& ctx);

  // --- VM mount -------------------------------------------------------------
  bool GetDiskFiltersForRestore(std::vector<SDiskFilter>& filters, std::vector<std::string> const& diskNames);
  bool GetVMClientInfo(MountCtx& ctx);
  std::string CreateTempMountPointDirectory(std::string const& vmKey);
  std::string CreateTempMountPointDirectoryForRemoteCache(std::string const& vmKey);
  // The indexing-v2 part of a VM mount: the remote cache folder and the
  // VM's metadata files; false (logged) when they cannot be had.
  bool PrepareIndexingV2Mount(std::string const& vmKey, MountCtx& context);
  void DeleteTempMountPointDirectory(std::string const& path);
  int UnMountAllMountedVMs();
  // Reserved for VMs registered from the mounted snapshot; nothing to do.
  int UnRegisterAllRegisteredVMs();

  // --- restore options ------------------------------------------------------
  bool getInPlaceRestoreOptions(unsigned long long realmId, unsigned long long appId);
  // Every write of m_ProxyDecryptedPassword goes through here, every read
  // through ProxyDecryptedPassword; both take the password lock.
  static void SetProxyDecryptedPassword(std::string const& plain);
  static std::string ProxyDecryptedPassword();

  // The archive-file id of the host's 32-bit id: taken without sign, the one
  // width and signedness of every archive-file id the reader keeps.
  static uint64_t ArchiveFileIdOf(int32_t hostId);

  // The ESX host and login of the restore options, as the snapshot and VM
  // mounts hand them to the service (host and server both the ESX host, the
  // password in its stored form).
  void FillHostCredentials(SHostCredentials& credentials) const;

  // Removes m_vecTempPaths in the order recorded (a link itself, never what
  // it points at); failures are ignored.
  void CleanupTempFilesAndFolders();

  // --- members ----------------------------------------------------------------
  bool m_bSnapRestore = true;
  bool m_bSkipVMGuidMatch = false;
  bool m_bVSBlockLevel = false;
  std::map<std::string, DataReaderVMCtx> m_mapMountedVMs;
  std::map<std::string, std::string> m_mapVMMountPaths;
  CPipelayer* m_pPipelayer = nullptr;
  _KyLogDef* m_pLogDef = nullptr;
  KyEvent* m_pStopEvent = nullptr;
  KYJobID m_nJobId = 0;
  DMInitParams m_InitParams;
  DMOpenArchiveParams m_OpenParams;
  VirtualServerInstanceType m_eVSInstanceType = static_cast<VirtualServerInstanceType>(0);
  MountType m_eMountType = static_cast<MountType>(0);
  long long m_nGuiSequenceNumber = -1;
  std::string m_sShortClientName;
  std::string m_sRealmServerHostName;
  std::string m_sJobResultsDir;
  // The job results directory as it was before the snapshot mount derived
  // the per-job folder of instance type 102 from it; kept so that folder is
  // derived once and not by appending the job id again at every mount.
  std::string m_sJobResultsRootDir;
  std::string m_sSnapJobResultsDir;
  std::string m_sAFileList;
  std::vector<AFileID> m_vecAFileIDs;
  long long m_nAFileRefCount = 0;
  long long m_nSnapJobId = 0;
  std::vector<MountCtx> m_vecSnapMountCtx;
  std::string m_sVCName;
  std::string m_sESXName;
  std::string m_sUserName;
  std::string m_sPassword;  // stored (encrypted) form only
  IVMInfo* m_pVMInfo = nullptr;
  void* m_hVMInfoLib = nullptr;
  vsAppMgr m_AppMgr;
  vsJobMgr m_JobMgr;
  std::map<std::string, bool> m_mapProcessedSnapPaths;
  unsigned int m_nSnapEngineId = 0;
  long long m_nBackupJobId = 0;
  std::vector<std::string> m_vecTempPaths;
  bool m_bIncrementalReplication = false;
  // Section "VirtualServer" of the configuration, read at construction.
  bool m_bHasProxyESXSetting = false;
  std::string m_sProxyESXSetting;       // "sProxyESX"
  long m_nBlockLevelBrowseSetting = 1;  // "nEnableVMWareSnapBlocklevelBrowse"; 1 when unset

 private:
  // One archive file closed: the count goes down (never below 0) and says so.
  void CountArchiveFileClosed();
  // Unmounts every VM and the snapshot and, when `releaseService` is
  // nonzero, releases the service; the count is not touched. Close runs it
  // when the count reaches 0, the destructor always.
  int TearDown(int releaseService);
};
