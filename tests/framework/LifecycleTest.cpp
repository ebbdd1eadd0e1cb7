// The readers' common lifecycle: archive-file lists, the reference count of
// Close, the snap engine, the setters, Initialize's checks and the
// destructor's cleanup rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "interfaces/KyEvent.h"
#include "readers/DataReaderVSBase.h"
#include "readers/DataReaderVSExtent.h"

using testsupport::CountOf;
using testsupport::Exists;
using testsupport::TestMachine;

namespace {

// The base reader with its state opened up for inspection. It logs as the
// extent reader does, so its lines land in DM_VSEXT.log.
class ProbeReader : public DataReaderVSBase {
 public:
  // The base reader is built with a null pipelayer, so these tests keep to calls that need no
  // pipe. Job id 4711 is used unless a test passes its own, as the destructor's cleanup cases do.
  explicit ProbeReader(KyEvent* stop, KYJobID jobId = 4711) : DataReaderVSBase(nullptr, stop, jobId) {
    InitKYLog("DM_VSEXT\t", "nDATAREADERVSEXT", jobId);
  }
  using DataReaderVSBase::m_eVSInstanceType;
  using DataReaderVSBase::m_InitParams;
  using DataReaderVSBase::m_mapProcessedSnapPaths;
  using DataReaderVSBase::m_nAFileRefCount;
  using DataReaderVSBase::m_nSnapEngineId;
  using DataReaderVSBase::m_sJobResultsDir;
  using DataReaderVSBase::m_sShortClientName;
  using DataReaderVSBase::m_sSnapJobResultsDir;
  using DataReaderVSBase::m_vecAFileIDs;
  using DataReaderVSBase::m_vecTempPaths;
};

// GoogleTest builds a new fixture for each test, so a set stop event does not carry over to the
// next one. Readers are locals of the test bodies and die before these members: the stop event
// they point to still exists in their destructors, and the log can be read once they are gone.
class LifecycleTest : public ::testing::Test {
 protected:
  TestMachine machine_;
  KyEvent stop_;
};

// The expected ids are 64 bits wide because an id taken without sign can exceed a signed 32-bit
// int, as 4294967291 does.
struct ListCase {
  const char* list;  // nullptr: no list
  int status;
  long long count;
  std::vector<long long> ids;
};

// Leading blanks and a sign are accepted and reading stops at the first other character, so "
// 12x|+3" gives 12 and 3, while "abc" still counts as one file, with id 0. A null list succeeds
// with nothing open, but a list without a single id in it, "" or "|", fails with -1.
TEST_F(LifecycleTest, ArchiveFileListsFollowTheAtoiRule) {
  const ListCase cases[] = {
      {"7", 0, 1, {7}},
      {"7|8|9", 0, 3, {7, 8, 9}},
      {nullptr, 0, 0, {}},
      {"abc", 0, 1, {0}},
      // Ids are the host's 32-bit ids taken without sign, as OpenArchiveFile
      // takes them: -5 is the id 2^32-5; one past 32 bits is refused.
      {"-5", 0, 1, {4294967291LL}},
      {"3000000000|7", 0, 2, {3000000000LL, 7}},
      {"4294967296", -1, 0, {}},
      {" 12x|+3", 0, 2, {12, 3}},
      {"", -1, 0, {}},
      {"|", -1, 0, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(null)");
    ProbeReader reader(&stop_);
    // PreOpenArchiveFile takes a writable char pointer, so the literal is copied first. For "" the
    // address is that of the terminating zero, which keeps the empty list distinct from the null
    // one.
    std::string text = c.list ? c.list : "";
    EXPECT_EQ(c.status, reader.PreOpenArchiveFile(c.list ? &text[0] : nullptr));
    EXPECT_EQ(c.count, reader.m_nAFileRefCount);
    // Has to end the test on a mismatch, since the loop indexes the reader's vector by the
    // expected size.
    ASSERT_EQ(c.ids.size(), reader.m_vecAFileIDs.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(static_cast<uint64_t>(c.ids[i]), reader.m_vecAFileIDs[i].archiveFileId);
      EXPECT_FALSE(reader.m_vecAFileIDs[i].mounted);
    }
  }
}

// The entries of the first list would hold the teardown back or bring it
// early and reach the snapshot mount: the new list replaces them.
TEST_F(LifecycleTest, ASecondListReplacesTheFirst) {
  ProbeReader reader(&stop_);
  char first[] = "1|2";
  char second[] = "3";
  ASSERT_EQ(0, reader.PreOpenArchiveFile(first));
  ASSERT_EQ(0, reader.PreOpenArchiveFile(second));
  EXPECT_EQ(1, reader.m_nAFileRefCount);
  ASSERT_EQ(1u, reader.m_vecAFileIDs.size());
  EXPECT_EQ(3u, reader.m_vecAFileIDs[0].archiveFileId);
  // One Close is enough to empty the list. Had the second list been added to the first, the count
  // would be 3 and this call would only bring it to 2.
  EXPECT_EQ(0, reader.Close(1));
  EXPECT_TRUE(reader.m_vecAFileIDs.empty());
}

// Each Close(1) takes one off the count, 3 to 2 to 1, while the id list keeps all three entries;
// they go together when the count reaches 0.
TEST_F(LifecycleTest, CloseTearsDownOnlyWhenTheLastArchiveFileCloses) {
  {
    ProbeReader reader(&stop_);
    char list[] = "7|8|9";
    ASSERT_EQ(0, reader.PreOpenArchiveFile(list));
    // A planted entry marks the moment of teardown: it must survive the first two closes and
    // vanish with the third.
    reader.m_mapProcessedSnapPaths["guid"] = true;

    EXPECT_EQ(0, reader.Close(1));
    EXPECT_EQ(2, reader.m_nAFileRefCount);
    EXPECT_EQ(0, reader.Close(1));
    EXPECT_EQ(1, reader.m_nAFileRefCount);
    EXPECT_EQ(3u, reader.m_vecAFileIDs.size());
    EXPECT_EQ(1u, reader.m_mapProcessedSnapPaths.size());

    EXPECT_EQ(0, reader.Close(1));
    EXPECT_EQ(0, reader.m_nAFileRefCount);
    EXPECT_TRUE(reader.m_vecAFileIDs.empty());
    EXPECT_TRUE(reader.m_mapProcessedSnapPaths.empty());

    // Already at 0: tears down again at once.
    EXPECT_EQ(0, reader.Close(0));
  }
  // Read after the block because the last line comes from the destructor. Exactly one line with
  // [0] also means that neither the repeated Close nor the destructor logs it again.
  std::string log = machine_.Log("DM_VSEXT");
  EXPECT_EQ(1, CountOf(log, "DataReaderVSBase::Close AFileList Ref Count:[2]"));
  EXPECT_EQ(1, CountOf(log, "DataReaderVSBase::Close AFileList Ref Count:[1]"));
  EXPECT_EQ(1, CountOf(log, "DataReaderVSBase::Close AFileList Ref Count:[0]"));
  EXPECT_EQ(1, CountOf(log, "DataReaderVSBase deleted successfully."));
}

TEST_F(LifecycleTest, DeletingWithArchiveFilesStillOpenTearsDownAnyway) {
  {
    ProbeReader reader(&stop_);
    char list[] = "7|8|9";
    ASSERT_EQ(0, reader.PreOpenArchiveFile(list));
  }
  std::string log = machine_.Log("DM_VSEXT");
  // Three files were opened and none closed, yet the line is expected to say 2, one less than the
  // number opened.
  EXPECT_EQ(1, CountOf(log, "Reader deleted with [2] archive file(s) still open; tearing down."));
}

// Zero is accepted but stores nothing, so 5 can still be set afterwards. Repeating 5 is harmless;
// 6 is refused, 5 stays, and the log names the kept id before the refused one.
TEST_F(LifecycleTest, SnapEngineIsSetOnceAndAZeroIdLeavesItUnset) {
  ProbeReader reader(&stop_);
  EXPECT_EQ(0, reader.SetSnapEngineID(0));
  EXPECT_EQ(0u, reader.m_nSnapEngineId);
  EXPECT_EQ(0, reader.SetSnapEngineID(5));
  EXPECT_EQ(0, reader.SetSnapEngineID(5));
  EXPECT_EQ(-1, reader.SetSnapEngineID(6));
  EXPECT_EQ(5u, reader.m_nSnapEngineId);
  EXPECT_NE(std::string::npos, machine_.Log("DM_VSEXT")
                                   .find("DataReaderVSBase::SetSnapEngineID:[ERROR] Reader doesn't support "
                                         "multiple snap-engines.[5] [6]"));
}

TEST_F(LifecycleTest, SettersStoreAndShortClientNameIgnoresNullAndEmpty) {
  ProbeReader reader(&stop_);
  reader.setShortClientName("sn1");
  reader.setShortClientName(nullptr);
  reader.setShortClientName("");
  EXPECT_EQ("sn1", reader.m_sShortClientName);

  reader.setVSInstanceType(static_cast<VirtualServerInstanceType>(102));
  reader.setMountType(static_cast<MountType>(3));
  EXPECT_EQ(102, static_cast<int>(reader.getVSInstanceType()));
  EXPECT_EQ(3, static_cast<int>(reader.getMountType()));
}

// The base class only logs and returns -1 here, so a reader that serves such requests has to bring
// its own handler.
TEST_F(LifecycleTest, BaseOnSnapSrcPathFails) {
  ProbeReader reader(&stop_);
  FSRSnapSrcPath request;
  EXPECT_EQ(-1, reader.OnSnapSrcPath(&request));
  EXPECT_NE(std::string::npos,
            machine_.Log("DM_VSEXT").find("DataReaderVSBase::OnSnapSrcPath: Base class handling SnapSrcPath"));
}

// A null stop event does not prevent construction; it is Initialize that reports it.
// IsStopSignaled must still answer false instead of following the pointer.
TEST_F(LifecycleTest, InitializeRefusesANullStopEvent) {
  ProbeReader reader(nullptr);
  EXPECT_EQ(-1, reader.Initialize());
  EXPECT_FALSE(reader.IsStopSignaled());
  EXPECT_NE(std::string::npos, machine_.Log("DM_VSEXT").find("Invalid KyEvent pointer passed in."));
}

TEST_F(LifecycleTest, InitializeRefusesAMissingJobResultsDirectory) {
  std::filesystem::remove_all(machine_.jobResultsDir());
  ProbeReader reader(&stop_);
  EXPECT_EQ(-1, reader.Initialize());
  // The logged path has no trailing slash, unlike the stored one after a successful Initialize.
  EXPECT_NE(std::string::npos, machine_.Log("DM_VSEXT")
                                   .find("Job Results directory path is empty, or it does not exist. Path: [" +
                                         machine_.jobResultsDir() + "]"));
}

TEST_F(LifecycleTest, InitializeAppendsTheDelimiterToTheJobResultsDirectory) {
  ProbeReader reader(&stop_);
  ASSERT_EQ(0, reader.Initialize());
  EXPECT_EQ(machine_.jobResultsDir() + "/", reader.m_sJobResultsDir);
}

TEST_F(LifecycleTest, StopEventIsPolledWithoutBlocking) {
  ProbeReader reader(&stop_);
  // Nothing sets the event until this call has returned, so a poll that waited for it would hang
  // the test here.
  EXPECT_FALSE(reader.IsStopSignaled());
  stop_.Set();
  EXPECT_TRUE(reader.IsStopSignaled());
  EXPECT_NE(std::string::npos,
            machine_.Log("DM_VSEXT").find("DataReaderVSBase::IsStopSignaled: Stop signaled by FsRestoreHead."));
}

struct CleanupCase {
  int instanceType;
  const char* folder;  // under the job results directory
  long long jobId;
  bool removed;
};

// Removal needs instance type 102 and a last path component equal to the job id, with or without a
// trailing slash. For job 77, "77/" and "77" go; "78/" belongs to another job and "x77/" merely
// ends in the right digits, so both stay. Loosening the match could delete another job's results.
TEST_F(LifecycleTest, DestructorRemovesTheJobResultsFolderOnlyWhenItNamesTheJob) {
  const CleanupCase cases[] = {
      {102, "77/", 77, true},  {102, "77", 77, true},  {102, "78/", 77, false},
      {101, "77/", 77, false}, {102, "77/", 0, false}, {102, "x77/", 77, false},
  };
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " type " + std::to_string(c.instanceType));
    std::string folder = machine_.jobResultsDir() + "/" + c.folder;
    // The file makes the folder non-empty, so only a recursive removal can pass.
    testsupport::WriteFile(folder + "/inside.txt", "x");
    {
      ProbeReader reader(&stop_, c.jobId);
      // The state is planted directly and Initialize is not called: the destructor has to decide
      // from these three fields as they stand when the block ends.
      reader.m_eVSInstanceType = static_cast<VirtualServerInstanceType>(c.instanceType);
      reader.m_InitParams.jobId = c.jobId;
      reader.m_sSnapJobResultsDir = folder;
    }
    EXPECT_EQ(!c.removed, Exists(folder));
    std::filesystem::remove_all(folder);
  }
}

TEST_F(LifecycleTest, DestructorRemovesRecordedTempPaths) {
  std::string file = machine_.root() + "/temp/file.txt";
  std::string dir = machine_.root() + "/temp/dir";
  testsupport::WriteFile(file, "x");
  testsupport::WriteFile(dir + "/nested/y", "y");
  {
    ProbeReader reader(&stop_);
    // One file, one non-empty folder and one path that does not exist. The destructor must cope
    // with the missing one too, since an exception leaving it would end the test program.
    reader.m_vecTempPaths = {file, dir, machine_.root() + "/temp/missing"};
  }
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Exists(dir));
  std::string log = machine_.Log("DM_VSEXT");
  EXPECT_NE(std::string::npos, log.find("Cleaning up file [" + file + "]"));
  EXPECT_NE(std::string::npos, log.find("Cleaning up temp folder [" + dir + "]"));
}

}  // namespace
