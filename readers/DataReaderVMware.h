// DataReaderVMware: backs up chosen files of a VM's guest volume through the
// file backup engine. This build provides its lifecycle (construction with
// its validity rules, the writer, the engine and the name mapper,
// OpenArchiveFile, PreOpenArchiveFile with the non-snap flag, Close and
// destruction) and the appended operations in their slots; mounting a guest
// volume, listing and sending files are not available yet and fail with a
// log line.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "interfaces/FileBackupEngine.h"
#include "interfaces/vsArchive.h"
#include "readers/DataReaderVSBase.h"

class DataReaderVMware : public DataReaderVSBase {
 public:
  DataReaderVMware(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
  ~DataReaderVMware() override;

  int Initialize() override;
  int OpenArchiveFile(DMInitParams const& init, DMOpenArchiveParams const& open) override;
  using DataReaderVSBase::OnSnapSrcPath;
  using DataReaderVSBase::PreOpenArchiveFile;
  using DataReaderVSBase::Close;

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
  int cleanUp();
  void deleteFileWithListOfFile(std::string const& path);
  int NotAvailable(const char* operation);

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
};
