// DataReaderVMware: backs up chosen files of a VM's guest volume through the
// file backup engine. Per request the host calls OnSnapSrcPath(char const*)
// with "<VM GUID>\<volume GUID or name>" (the volume is mounted through the
// live-browse component), CreateListOfFilesToRead with the request whose
// path is "<VM GUID>\<volume>/<path inside the volume>" (the collect file
// lists the wanted client-side paths, a wildcard last component expanded by
// walking the mounted volume), then SendFiles with the collect file's name
// (the engine sends every listed entry). The reader sends nothing itself.
//
// The reader owns the file backup engine, its name mapper and a stream
// writer attached to the pipeline (made at Initialize, deleted at
// destruction) and the collect file (removed when the next archive file is
// opened and at destruction). Its int operations keep the base's contract:
// 0 or -1, the reason in the log, no exception out.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interfaces/CZuError.h"
#include "interfaces/FileBackupEngine.h"
#include "interfaces/vsArchive.h"
#include "readers/DataReaderVSBase.h"

class DataReaderVMware : public DataReaderVSBase {
 public:
  DataReaderVMware(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  ~DataReaderVMware() override;

  int Initialize() override;
  int OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) override;
  using DataReaderVSBase::Close;
  using DataReaderVSBase::OnSnapSrcPath;
  using DataReaderVSBase::PreOpenArchiveFile;

  // --- appended to the host interface, in slot order ---------------------------
  virtual int OnSnapSrcPath(char const* path);
  // `nonSnap` 0 reads from the hardware snapshot; any other value does not.
  virtual int PreOpenArchiveFile(char* list, unsigned long nonSnap);
  virtual int SendFiles(char const* collectFileName);
  virtual int SendComponentRestoreMsgHdr(FSRSnapSrcPath const& request);
  virtual int CreateListOfFilesToRead(FSRSnapSrcPath const& request, std::string& collectFileName);
  virtual int Close();
  virtual bool isValid();
  virtual bool EnableReadSecurityOnly(bool flag);

 protected:
  bool GetAFileListForVM(std::string& vmGuid, std::set<unsigned int>& archiveFileIds);
  int GetFileMountInfo(std::string& vmGuid, DataReaderVMCtx& ctx);
  int cleanUp();
  void deleteFileWithListOfFile(std::string name);
  bool isStopSignaled();
  static CZuError PathWalkerStatic(char const* dir, char const* name, bool isDirectory, void* context);
  CZuError PathWalker(char const* dir, char const* name, bool isDirectory);
  // The client-side path of the walk's entry `name` of folder `dir`.
  std::string ClientPathOf(std::string const& dir, std::string const& name) const;
  static int countLines(char const* path);

  // The local mount path of the volume a client mount path
  // ("<VM GUID>\<volume>/") names, by GUID or name: the volume named exactly
  // so, else the one volume named so ignoring case. False (logged, naming
  // every candidate) when no volume or several match.
  [[nodiscard]] bool FindVolumeMountPath(std::string const& clientMountPath, std::string* mountPath);
  // Closes the collect file while it is being written.
  void CloseCollectFile();
  // The steps of CreateListOfFilesToRead.
  bool SplitRequestedPath();
  bool OpenNewCollectFile();
  bool WriteListOfFiles(FSRSnapSrcPath const& request);
  // Opens a collect file to read: a regular file only, not through a final
  // link, never blocking (a FIFO is refused). -1 with errno on failure.
  static int OpenCollectFileToRead(char const* path);

  CPipelayer* m_pVMwarePipelayer = nullptr;
  ClBackupFile* m_pClBackup = nullptr;
  FSIDANameMapper* m_pNameMapper = nullptr;
  DMInitParams m_VMwareInitParams;
  DMOpenArchiveParams m_VMwareOpenParams;
  SnapSrcPath m_SnapSrcPath;
  KyEvent* m_pVMwareStopEvent = nullptr;
  bool m_bValid = false;
  std::string m_sSnapMountPath;
  std::string m_sPathToRestore;
  std::string m_sFilePattern;
  std::string m_sOrigClientMountPath;
  FILE* m_pCollectFile = nullptr;
  std::string m_sCollectFileName;
  std::string m_sVMGuid;
  std::string m_sVolumeGuid;
  vsArchive* m_pArchive = nullptr;
  vsSim m_vsSim;
  std::map<std::string, std::string> VMGuidVolGuidToVolumePathMap;
  // Every volume key as the service gave it, with its mount path in its own
  // case: the upper-cased map above holds one of two volumes whose names
  // differ only in case ("C" and "c"), and its values name no folder on a
  // file system that tells case apart.
  struct MountedVolume {
    std::string vmGuid;
    std::string key;  // the volume's GUID or name
    std::string mountPath;
  };
  std::vector<MountedVolume> m_vecMountedVolumes;
  // Set while a failed volume lookup calls Close(): that Close ends the
  // request only, and counts no archive file closed.
  bool m_bClosingFailedLookup = false;
};
