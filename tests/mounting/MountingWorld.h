// A machine for the mounting tests: settings with a key file, stored
// passwords, a store node client, a snapshot catalogue over real snapshot
// folders, and a reader subclass that opens the base's protected operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KeyedMachine.h"
#include "TestSupport.h"
#include "interfaces/KyEvent.h"
#include "readers/DataReaderVSBase.h"

namespace mounting {

// Job of the readers in these tests (factory job id and DMInitParams.jobId).
inline constexpr long long kJobId = 4711;
// The GUID the first VM of every snapshot folder has (canonical form), and
// the one of the second.
extern const char kVmGuid[];
extern const char kVm2Guid[];

// The base reader with its protected operations and members opened up.
class TestReader : public DataReaderVSBase {
 public:
  TestReader(KyEvent* stopEvent, long long jobId);

  using DataReaderVSBase::CleanupVMInfoObject;
  using DataReaderVSBase::CreateIVMInfoObject;
  using DataReaderVSBase::CreateTempMountPointDirectory;
  using DataReaderVSBase::CreateTempMountPointDirectoryForRemoteCache;
  using DataReaderVSBase::DeleteIVMInfoObject;
  using DataReaderVSBase::DeleteTempMountPointDirectory;
  using DataReaderVSBase::DownloadSnapXMLFromIndex;
  using DataReaderVSBase::GetCopyPrecedence;
  using DataReaderVSBase::GetDiskFiltersForRestore;
  using DataReaderVSBase::getInPlaceRestoreOptions;
  using DataReaderVSBase::getSnapMountPath;
  using DataReaderVSBase::GetVMClientInfo;
  using DataReaderVSBase::LoadVMInfoDLL;
  using DataReaderVSBase::MountSnap;
  using DataReaderVSBase::PrepareVMInfoObject;
  using DataReaderVSBase::PrintSnapMountPath;
  using DataReaderVSBase::UnMountAllMountedVMs;
  using DataReaderVSBase::UnMountSnap;

  using DataReaderVSBase::m_AppMgr;
  using DataReaderVSBase::m_bIncrementalReplication;
  using DataReaderVSBase::m_bSkipVMGuidMatch;
  using DataReaderVSBase::m_bSnapRestore;
  using DataReaderVSBase::m_hVMInfoLib;
  using DataReaderVSBase::m_mapMountedVMs;
  using DataReaderVSBase::m_mapVMMountPaths;
  using DataReaderVSBase::m_nBackupJobId;
  using DataReaderVSBase::m_nSnapJobId;
  using DataReaderVSBase::m_pVMInfo;
  using DataReaderVSBase::m_sESXName;
  using DataReaderVSBase::m_sJobResultsDir;
  using DataReaderVSBase::m_sPassword;
  using DataReaderVSBase::m_sSnapJobResultsDir;
  using DataReaderVSBase::m_sUserName;
  using DataReaderVSBase::m_sVCName;
  using DataReaderVSBase::m_vecAFileIDs;
  using DataReaderVSBase::m_vecSnapMountCtx;
  using DataReaderVSBase::m_vecTempPaths;
};

// How a reader is set up before its first OpenArchiveFile.
struct ReaderSetup {
  int instanceType = 101;
  int mountType = 0;
  unsigned int engine = 0;
  bool blockLevel = false;
  long long jobId = kJobId;
};

class World {
 public:
  World();

  // Writes and loads the settings: the Security, Clients and Snapshots
  // sections, then `extraSections`. Every "{enc:TEXT}" in it becomes the
  // stored form of password TEXT; every "{root}" the machine's root folder.
  void Load(std::string const& extraSections, std::string const& loggingValues = kDetailLogging);
  static const char kDetailLogging[];

  // The stored form of `plain` (made once per plain text and remembered).
  std::string Stored(std::string const& plain) { return keyed_.Stored(plain); }
  // Every plain password that went into the settings so far.
  std::vector<std::string> Secrets() const { return keyed_.Secrets(); }

  // A snapshot folder <root>/snaps/<name> holding the two test VMs.
  std::string MakeSnapshot(std::string const& name);

  std::unique_ptr<TestReader> NewReader(ReaderSetup const& setup = ReaderSetup());
  static DMInitParams Init(long long jobId = kJobId);
  static DMOpenArchiveParams Open(int archiveFileId);

  std::string ReaderLog() const { return machine().Log("DM_VSEXT"); }
  std::string ServiceLog() const { return machine().Log("VMINFO"); }
  std::string DebugLog() const { return machine().Log("EvDebug"); }
  std::string PlatformLog() const { return machine().Log("VSPLATFORM"); }
  // The job events file's lines.
  std::vector<std::string> Events(long long jobId = kJobId) const { return machine().JobEvents(jobId); }

  testsupport::TestMachine& machine() { return keyed_.machine(); }
  testsupport::TestMachine const& machine() const { return keyed_.machine(); }
  std::string root() const { return keyed_.root(); }
  std::string jobResults() const { return machine().jobResultsDir() + "/"; }
  KyEvent* stopEvent() { return &stop_; }

  // Asserts no plain password of the settings is in any file of the machine.
  void ExpectNoSecretAnywhere() const { keyed_.ExpectNoSecretAnywhere(); }

 private:
  testsupport::KeyedMachine keyed_;
  KyEvent stop_;
};

using testsupport::Lines;
// The restore-options log lines carry this name.
inline constexpr char kRestore[] = "DataReaderVSBase::getInPlaceRestoreOptions";

// The standard application: instance 3 (type 101, host vc-src.example) with
// one credential for vc1.example, application 42 of it, and job 4711 asking
// for vc1.example through esx-a as admin with a task password.
extern const char kStandardApplication[];
extern const char kStandardJob[];
// Stored-password plain texts used by the standard sections.
extern const char kVcSecret[];
extern const char kTaskSecret[];

// A fixture that checks, after the test body, that no secret was written.
class MountingTest : public ::testing::Test {
 protected:
  void TearDown() override { world.ExpectNoSecretAnywhere(); }
  World world;
};

}  // namespace mounting
