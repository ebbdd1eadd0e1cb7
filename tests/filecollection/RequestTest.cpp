// Requests of the file-collection reader: which items a path sends, in which
// order, and what a sequence of requests on one reader does.
#include <sys/stat.h>

#include "FcFixture.h"

namespace fctest {
namespace {

// Sends path requests to one open reader, over a VM of small folder disks and a raw disk, and
// compares the decoded stream and the logs with what should have been sent. A test lays out the
// VM, opens the reader, makes one or more requests and then calls Finish, so its counts are totals
// over the requests made on that reader. What carries over from one request to the next, such as
// open collections and processed paths, is the subject of the tests with several requests.
const std::string kGuid = kVmGuid;
const std::string kVm = "\\" + kGuid;

class FcRequest : public FcJob {
 protected:
  // Two folder disks "collA" (one file "a.txt") and "collB" (one file
  // "b.txt"), and a raw disk that this reader does not send.
  void TwoCollections() {
    WriteVm({"collA", "collB", "disk0.raw"});
    // The two texts differ in length, 5 and 6 bytes, so the sizes in the expected records tell the
    // disks apart as well as the names do.
    testsupport::WriteFile(vmDir() + "/collA/a.txt", "alpha");
    testsupport::WriteFile(vmDir() + "/collB/b.txt", "bravo!");
    testsupport::WriteFile(vmDir() + "/disk0.raw", std::string(4096, 'r'));
  }
};

TEST_F(FcRequest, VmOnlyPathSendsEveryCollectionInMountOrder) {
  TwoCollections();
  ASSERT_TRUE(Open());
  EXPECT_EQ(0, Request(kGuid)) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  // The whole event text is compared, so the order is checked and any record for disk0.raw would
  // fail the test. A container's size matches its one file: 5 for collA, 6 for collB.
  EXPECT_EQ("vm " + kVm + "\neof complete\n" + "item " + kVm + "\\collA size=5\neof complete\n" + "item " + kVm +
                "\\collA\\a.txt size=5\ndata 5\neof complete\n" + "diskdone collA \n" + "item " + kVm +
                "\\collB size=6\neof complete\n" + "item " + kVm + "\\collB\\b.txt size=6\ndata 6\neof complete\n" +
                "diskdone collB \n" + "vmdone " + kGuid + "\n",
            s.Joined());
  EXPECT_EQ("alpha", s.content[kVm + "\\collA\\a.txt"]);
  const vsstream::FCFileHeader& container = s.headers[kVm + "\\collA"];
  EXPECT_EQ(1, container.p6);
  EXPECT_TRUE(container.p11);
  EXPECT_EQ(16384u, container.attributes[2]);  // parameter 14
}

// A VM that names one folder twice has one disk of it: sent once, whether
// the request names the VM or the disk.
TEST_F(FcRequest, FolderNamedTwiceByTheVmIsSentOnce) {
  for (const std::string& path : {kGuid, kGuid + "\\collA"}) {
    WriteVm({"collA", "collA"});
    testsupport::WriteFile(vmDir() + "/collA/a.txt", "alpha");
    ASSERT_TRUE(Open());
    EXPECT_EQ(0, Request(path)) << Log();
    DecodedStream s = Finish();
    ASSERT_TRUE(s.ok) << s.error;
    // The space after the name ends the match there, so the container is counted without the items
    // below it, whose names go on with a backslash.
    EXPECT_EQ(1, s.Count("item " + kVm + "\\collA ")) << path;
    EXPECT_EQ(1, s.Count("item " + kVm + "\\collA\\a.txt ")) << path;
    EXPECT_EQ(1, s.Count("diskdone collA")) << path;
    EXPECT_EQ(std::string::npos, Log().find("No valid Disk Handle")) << Log();
  }
}

TEST_F(FcRequest, SamePathTwiceSendsOnce) {
  TwoCollections();
  ASSERT_TRUE(Open());
  EXPECT_EQ(0, Request(kGuid + "\\collA"));
  EXPECT_EQ(0, Request(kGuid + "\\collA"));
  DecodedStream s = Finish();
  EXPECT_EQ(1, s.Count("item " + kVm + "\\collA\\a.txt"));
  // The repeated request returns 0 just like the first, so this log line and the count of one are
  // what show that it sent nothing.
  EXPECT_EQ(1, testsupport::CountOf(Log(), "Path:[" + kGuid + "\\collA] already processed"));
}

// The suffix is appended to the VM's GUID to form the request; nodeItems is the number of items
// expected below collA, its container not included.
struct PathCase {
  const char* suffix;
  int status;
  int nodeItems;
};

class FcPathParts : public FcRequest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FcPathParts, ThirdPartIgnoredFourRefused) {
  TwoCollections();
  ASSERT_TRUE(Open());
  EXPECT_EQ(GetParam().status, Request(kGuid + GetParam().suffix)) << Log();
  DecodedStream s = Finish();
  EXPECT_EQ(GetParam().nodeItems, s.Count("item " + kVm + "\\collA\\"));
  if (GetParam().status != 0) {
    EXPECT_NE(std::string::npos, Log().find("Error parsing the VM Guid from the snap source path"));
  }
}

// A third part is dropped: "\collA\anything" sends a.txt once, as "\collA" does. "\collA\x\y"
// makes four parts with the GUID, which gives -1 and no node.
INSTANTIATE_TEST_SUITE_P(Parts, FcPathParts,
                         ::testing::Values(PathCase{"\\collA", 0, 1}, PathCase{"\\collA\\anything", 0, 1},
                                           PathCase{"\\collA\\x\\y", -1, 0}));

TEST_F(FcRequest, NamedDiskWithOpenCollectionSkipsTheOpenPass) {
  TwoCollections();
  ASSERT_TRUE(Open());
  EXPECT_EQ(0, Request(kGuid + "\\collB")) << Log();  // opens both, sends B
  EXPECT_EQ(0, Request(kGuid + "\\collA")) << Log();  // A already open
  DecodedStream s = Finish();
  // Both openings belong to the first request; opening collA again for the second would make
  // three.
  EXPECT_EQ(2, testsupport::CountOf(CollectionLog(), "Opened collection"));
  EXPECT_EQ(1, s.Count("item " + kVm + "\\collA\\a.txt"));
  EXPECT_EQ(1, s.Count("item " + kVm + "\\collB\\b.txt"));
  EXPECT_EQ(2, s.Count("vmdone"));
}

TEST_F(FcRequest, DiskAskedForAgainIsReopenedAndSentWhole) {
  TwoCollections();
  ASSERT_TRUE(Open());
  EXPECT_EQ(0, Request(kGuid + "\\collA"));
  // The third part plays no role in choosing the disk but makes the path a different one, so the
  // first request's processed mark does not apply.
  EXPECT_EQ(0, Request(kGuid + "\\collA\\again"));  // another path for the same disk
  DecodedStream s = Finish();
  EXPECT_EQ(2, s.Count("item " + kVm + "\\collA\\a.txt"));
}

TEST_F(FcRequest, VmWithoutCollectionsCountsEveryItem) {
  WriteVm({"disk0.raw"});
  testsupport::WriteFile(vmDir() + "/disk0.raw", std::string(4096, 'r'));
  ASSERT_TRUE(Open());
  EXPECT_EQ(0, Request(kGuid)) << Log();
  EXPECT_EQ(0, Request(kGuid));  // marked processed
  DecodedStream s = Finish();
  // The second request adds nothing at all, not even another vmdone record.
  EXPECT_EQ("vm " + kVm + "\neof complete\nvmdone " + kGuid + "\n", s.Joined());
}

TEST_F(FcRequest, ProcessedDiskIsCountedNotSentNorMarked) {
  TwoCollections();
  ASSERT_TRUE(Open());
  // These options say that an earlier attempt of the job has already sent collA.
  std::string options = DiskOptions("collA", true);
  EXPECT_EQ(0, Request(kGuid + "\\collA", options)) << Log();
  EXPECT_EQ(0, Request(kGuid + "\\collA", options)) << Log();
  DecodedStream s = Finish();
  EXPECT_EQ(0, s.Count("item " + kVm + "\\collA"));
  // Each request runs to its own vmdone record, which a path marked as processed would not do.
  EXPECT_EQ(2, s.Count("vmdone"));
  EXPECT_EQ(0, testsupport::CountOf(Log(), "already processed"));
  EXPECT_NE(std::string::npos, Log().find("Disk [collA]: Already processed in a previous attempt of the job? [Yes]"));
}

TEST_F(FcRequest, UnknownDiskNameFailsCaseSensitively) {
  TwoCollections();
  ASSERT_TRUE(Open());
  // Differs from the disk's name in case alone. A name that matches no disk is an error, not an
  // empty success.
  EXPECT_EQ(-1, Request(kGuid + "\\COLLA"));
  DecodedStream s = Finish();
  EXPECT_EQ(0, s.Count("item "));
  EXPECT_NE(std::string::npos, Log().find("No items sent for [" + kGuid + "] [COLLA]"));
}

TEST_F(FcRequest, AlternateNamesRenameMatchedDisksOnly) {
  TwoCollections();
  ASSERT_TRUE(Open());
  // Only collB has an entry; collA keeps its own name instead of an empty one.
  EXPECT_EQ(0, Request(kGuid, DiskOptions("job-disk-B", false, "collB"))) << Log();
  DecodedStream s = Finish();
  EXPECT_EQ(1, s.Count("item " + kVm + "\\collA\\a.txt"));
  // The job's name for the disk appears in the node items and in the diskdone record.
  EXPECT_EQ(1, s.Count("item " + kVm + "\\job-disk-B\\b.txt"));
  EXPECT_EQ(1, s.Count("item " + kVm + "\\collB size="));  // the container keeps the collection's name
  EXPECT_EQ(1, s.Count("diskdone job-disk-B"));
  EXPECT_EQ(1, s.Count("diskdone collA"));
}

TEST_F(FcRequest, CollectionThatCannotBeOpenedFailsTheRequestAndRetrySucceeds) {
  TwoCollections();
  ASSERT_TRUE(Open());
  EXPECT_EQ(0, Request(kGuid + "\\collB"));
  // The VM is mounted; the collections' own look-up through the service fails.
  WriteSettings("<section name=\"VMInfo\"><value name=\"sFailOperation\">MountVM:23</value></section>");
  // The request names collB, yet it fails over collA, because the open pass covers the VM's other
  // collections too. The third part keeps the path from matching the one processed above.
  EXPECT_EQ(-1, Request(kGuid + "\\collB\\retry"));
  EXPECT_NE(std::string::npos, Log().find("Failed to open disk to archive, Err=[disk [collA]: the VM information "
                                          "service cannot mount VM [" +
                                          kGuid + "] (code 23)]\nDisk=[collA]\nDiskType=[4]"))
      << Log();
  WriteSettings();
  EXPECT_EQ(0, Request(kGuid + "\\collB\\retry")) << Log();
  DecodedStream s = Finish();
  // One from the first request and one from the last; the failed request stopped before sending
  // any node.
  EXPECT_EQ(2, s.Count("item " + kVm + "\\collB\\b.txt"));
}

TEST_F(FcRequest, FailedRequestIsNotMarkedProcessed) {
  TwoCollections();
  WriteSettings("<section name=\"FileCollection\"><value name=\"sFailReadNodeAt\">b.txt</value></section>");
  ASSERT_TRUE(Open());
  EXPECT_EQ(-1, Request(kGuid));  // collA sent, collB fails
  // The reader stays open while the setting is cleared, and the next request already runs without
  // the failure.
  WriteSettings();
  EXPECT_EQ(0, Request(kGuid)) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  // The failed request had sent collA and begun b.txt before the read failed. As nothing was
  // marked, the second request sends the whole VM again, which makes two of each item but a single
  // failed marker.
  EXPECT_EQ(2, s.Count("item " + kVm + "\\collA\\a.txt"));
  EXPECT_EQ(2, s.Count("item " + kVm + "\\collB\\b.txt"));
  EXPECT_EQ(1, s.Count("eof failed"));
  EXPECT_EQ("bravo!", s.content[kVm + "\\collB\\b.txt"]);
}

}  // namespace
}  // namespace fctest
