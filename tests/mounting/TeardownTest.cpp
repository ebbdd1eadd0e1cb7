// The full teardown: the last Close of the archive-file list unmounts every
// VM and the snapshot and releases the service, in that order; deleting the
// reader closes once more and removes the job's temporary folders. Driven
// through the built plug-in, as the host drives it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "MountingWorld.h"
#include "PluginJob.h"

namespace mounting {
namespace {

// Positions of `needles` in `text`, each searched after the previous one.
bool InOrder(std::string const& text, std::vector<std::string> const& needles, std::string* missing) {
  std::string::size_type from = 0;
  for (std::string const& needle : needles) {
    std::string::size_type at = text.find(needle, from);
    if (at == std::string::npos) {
      *missing = needle;
      return false;
    }
    from = at + needle.size();
  }
  return true;
}

TEST_F(MountingTest, LastCloseTearsDownAndDestructionClosesAgain) {
  world.Load(std::string(kStandardApplication) + kStandardJob);
  PluginJob job(world, ReaderSetup());
  ASSERT_NE(nullptr, job.get());
  char list[] = "3|17";
  ASSERT_EQ(0, job->PreOpenArchiveFile(list));
  ASSERT_EQ(0, job.Open(3));
  ASSERT_EQ(0, job.Open(17));
  ASSERT_EQ(0, job.Request(kVmGuid));
  EXPECT_EQ(1, Lines(world.ServiceLog(), std::string("MountVM [") + kVmGuid + "]"));

  // The first Close only counts down.
  ASSERT_EQ(0, job->Close(1));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::Close AFileList Ref Count:[1]"));
  EXPECT_EQ(0, Lines(world.ServiceLog(), "UnMountVM"));
  EXPECT_EQ(0, Lines(world.ServiceLog(), "UnMountSnap"));

  // The last one tears everything down, in order.
  ASSERT_EQ(0, job->Close(1));
  std::string missing;
  EXPECT_TRUE(InOrder(
      world.ServiceLog(),
      {std::string("UnMountVM [") + kVmGuid + "]", "UnMountSnap afile [3]", "Disconnect", "UnInit(1)", "Delete"},
      &missing))
      << missing << "\n"
      << world.ServiceLog();
  EXPECT_TRUE(InOrder(
      world.ReaderLog(),
      {"DataReaderVSBase::Close AFileList Ref Count:[0]", "DataReaderVSBase::UnMountAllMountedVMs: Unmounting All VMs",
       std::string("DataReaderVSBase::UnMountAllMountedVMs: Unmounting VM [") + kVmGuid + "]",
       "DataReaderVSBase::UnMountAllMountedVMs: All VMs unmounted",
       "DataReaderVSBase::UnMountPath: UnMounting snapshot for archive file Id [3] cliendId [12]."},
      &missing))
      << missing;

  // Destruction closes again, but the snapshot left the list when it was
  // unmounted: nothing repeats.
  job.Destroy();
  std::string reader = world.ReaderLog();
  EXPECT_EQ(1, Lines(reader, "UnMounting snapshot for archive file Id [3]"));
  EXPECT_EQ(1, Lines(reader, "Unmounting All VMs"));
  EXPECT_EQ(1, Lines(reader, "DataReaderVSBase deleted successfully."));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "UnMountSnap afile [3]"));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "Delete"));
}

// Deleting the extent reader with archive files open counts one close, not
// one for the extent reader and another for the base, and still tears down.
TEST_F(MountingTest, DeletingADerivedReaderCountsOneClose) {
  world.Load(std::string(kStandardApplication) + kStandardJob);
  PluginJob job(world, ReaderSetup());
  ASSERT_NE(nullptr, job.get());
  char list[] = "3|17|3";
  ASSERT_EQ(0, job->PreOpenArchiveFile(list));
  ASSERT_EQ(0, job.Open(3));
  ASSERT_EQ(0, job.Request(kVmGuid));
  job.Destroy();
  std::string log = world.ReaderLog();
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::Close AFileList Ref Count:[2]"));
  EXPECT_EQ(0, Lines(log, "DataReaderVSBase::Close AFileList Ref Count:[1]"));
  EXPECT_EQ(1, Lines(log, "Reader deleted with [2] archive file(s) still open; tearing down."));
  EXPECT_EQ(1, Lines(world.ServiceLog(), std::string("UnMountVM [") + kVmGuid + "]"));
  EXPECT_EQ(1, Lines(world.ServiceLog(), "UnMountSnap afile [3]"));
}

// A recorded temporary path that is a link: the link goes, what it points
// at stays, and the log says so.
TEST_F(MountingTest, TemporaryPathsThatAreLinksLoseOnlyTheLink) {
  world.Load("");
  std::string outside = world.root() + "/outside";
  testsupport::WriteFile(outside + "/keep.txt", "keep");
  std::string fileLink = world.jobResults() + "file-link";
  std::string dirLink = world.jobResults() + "dir-link";
  ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(), fileLink.c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), dirLink.c_str()));
  {
    std::unique_ptr<TestReader> reader = world.NewReader();
    reader->m_vecTempPaths = {fileLink, dirLink};
  }
  struct stat st;
  EXPECT_NE(0, lstat(fileLink.c_str(), &st));
  EXPECT_NE(0, lstat(dirLink.c_str(), &st));
  EXPECT_EQ("keep", testsupport::ReadFile(outside + "/keep.txt"));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Cleaning up link [" + fileLink + "]"));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Cleaning up link [" + dirLink + "]"));
}

// With instance type 102 the per-job folder goes when the reader goes, and
// the remote cache of an indexed VM mount with it (a temporary folder).
TEST_F(MountingTest, DestructionRemovesThePerJobFolderAndTemporaryFolders) {
  world.Load(R"(
    <section name="Application">
      <instance id="3" type="102" hostName="vc-src.example"/>
      <application id="42" realmId="1" instanceId="3" clientId="30" indexingVersion="2"/>
    </section>
    <section name="Index"><value name="sIndexDir">index</value></section>)" +
             std::string(kStandardJob));
  testsupport::WriteFile(world.root() + "/index/backup_5123.xml",
                         std::string("<VMSnapBackup><backup><datastore><vm guid=\"") + kVmGuid +
                             "\" clientInfoId=\"9\" clientInfoNumber=\"90\" clientInfoText=\"t\"/></datastore>"
                             "</backup></VMSnapBackup>");
  testsupport::WriteFile(world.root() + "/index/" + kVmGuid + "/meta.bin", "m");
  ReaderSetup setup;
  setup.instanceType = 102;
  PluginJob job(world, setup);
  ASSERT_NE(nullptr, job.get());
  ASSERT_EQ(0, job.Open(3));
  ASSERT_EQ(0, job.Request(kVmGuid));

  std::string perJob = world.jobResults() + std::to_string(kJobId);
  std::string cache = perJob + "/" + kVmGuid + "_SnapCache";
  EXPECT_TRUE(testsupport::Exists(perJob + "/backup_5123.xml"));
  EXPECT_EQ("m", testsupport::ReadFile(cache + "/meta.bin"));

  ASSERT_EQ(0, job->Close(1));
  EXPECT_TRUE(testsupport::Exists(cache));  // kept until the reader goes
  job.Destroy();
  EXPECT_FALSE(testsupport::Exists(perJob));
  EXPECT_TRUE(testsupport::Exists(world.jobResults()));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "Cleaning up job results folder [" + perJob + "]"));
}

}  // namespace
}  // namespace mounting
