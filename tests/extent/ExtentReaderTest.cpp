// The extent reader end to end: the real plug-in, the real service over a
// snapshot folder, the real disk reader, a real stream decoded back.
#include <gtest/gtest.h>

#include "ExtentFixture.h"

using namespace extenttest;
using testsupport::CountOf;

namespace {

std::string Bytes(size_t n, char c) { return std::string(n, c); }

const std::string kGuid = kVmGuid;
// Item names in the stream start with a backslash; the paths passed to Request do not.
const std::string kDiskItem = "\\" + kGuid + "\\disk0.raw";

// Keeps the bytes written to the disk in source_, so that a test can compare them with what the
// stream rebuilds.
class ExtentReaderTest : public ExtentJob {
 protected:
  // One VM, one raw disk of 3.5 extents: data, allocated zeros, a hole, and
  // a short last extent with data.
  void OneDiskVm() {
    WriteVm(VmSpec());
    // 3.5 extents are 229376 bytes, which leaves 32768 for the fourth extent.
    source_ = Bytes(kExtent * 3 + kExtent / 2, '\0');
    source_.replace(0, 5, "hello");
    source_.replace(3 * kExtent + 7, 3, "end");
    // Extent 2 is written as zeros and is therefore allocated. Extent 3 is left out of the pieces
    // and stays a hole in the file. The two read the same but are treated differently in a
    // whole-disk copy.
    WriteRawDisk(
        vmDir() + "/disk0.raw", source_.size(),
        {{0, source_.substr(0, kExtent)}, {kExtent, Bytes(kExtent, '\0')}, {3 * kExtent, source_.substr(3 * kExtent)}});
  }
  std::string source_;
};

// Checks the order of the records as well as the bytes. The allocated zeros of extent 2 arrive as
// a hole record, while the unallocated extent 3 gets no item at all.
TEST_F(ExtentReaderTest, VmOnlyRequestSendsEverythingInOrderAndRoundTrips) {
  OneDiskVm();
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid)) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;

  const std::string nvram = "\\" + kGuid + "\\vm1.nvram";
  const std::string vmx = "\\" + kGuid + "\\vm1.vmx";
  std::vector<std::string> expected = {
      "vm \\" + kGuid,
      "eof complete",
      "diskinfo disk0.raw kind=3 size=" + std::to_string(source_.size()) + " a=65536 b=3",
      "volheader disk0.raw 65536",
  };
  // Configuration files come first in the service's order, then the disk.
  size_t i = 0;
  // at() throws when the stream is too short instead of reading past the end. The loop leaves i at
  // 4, the position of the record checked next.
  for (; i < expected.size(); ++i) ASSERT_EQ(expected[i], s.events.at(i)) << s.Joined();
  EXPECT_EQ(
      "diskinfo vm1.vmx kind=4 size=" + std::to_string(testsupport::ReadFile(vmDir() + "/vm1.vmx").size()) + " a=0 b=1",
      s.events.at(i));
  std::string joined = s.Joined();
  std::vector<std::string> tail = {
      "item " + kDiskItem + " size=" + std::to_string(source_.size()),
      "eof complete",
      "item " + kDiskItem + "\\Extent1 size=65536",
      "data 65536",
      "eof complete",
      "item " + kDiskItem + "\\Extent2 size=65536",
      "hole 65536",
      "eof complete",
      "item " + kDiskItem + "\\Extent4 size=32768",
      "data 32768",
      "eof complete",
  };
  // The lines are joined and searched for as one block, so an extra record between two of them,
  // such as an Extent3 item, fails the test.
  std::string tailText;
  for (const std::string& t : tail) tailText += t + "\n";
  EXPECT_NE(std::string::npos, joined.find(tailText)) << joined;
  EXPECT_EQ("vmdone " + kGuid, s.events.back());
  // Without incremental replication the notice carries no change id.
  EXPECT_EQ(1, s.Count("diskdone disk0.raw "));
  EXPECT_EQ(0, s.Count("diskdone disk0.raw cid-"));

  // The extents rebuild the disk; the configuration files arrive whole.
  std::string rebuilt(source_.size(), '\0');
  // The image starts as zeros, so extent 3 matches the source although nothing was sent for it.
  ApplyExtents(s, kDiskItem, &rebuilt);
  EXPECT_EQ(source_, rebuilt);
  EXPECT_EQ(testsupport::ReadFile(vmDir() + "/vm1.nvram"), s.content[nvram]);
  EXPECT_EQ(testsupport::ReadFile(vmDir() + "/vm1.vmx"), s.content[vmx]);
  EXPECT_NE(std::string::npos, Log().find("Done sending disk/volume [disk0.raw]"));
}

// The repeated request succeeds, too: it returns 0, adds a log line and sends no second copy.
TEST_F(ExtentReaderTest, SamePathTwiceIsSentOnce) {
  OneDiskVm();
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw")) << Log();
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw"));
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  // The trailing space limits the match to the disk's own item and leaves out its "\Extent<N>"
  // items.
  EXPECT_EQ(1, s.Count("item " + kDiskItem + " "));
  EXPECT_EQ(1, CountOf(Log(), "Path:[" + kGuid + "\\disk0.raw] already processed"));
}

// The first two paths fail while being parsed, one for having too many parts and one for being
// empty. The third is well formed but names an unknown VM, so it is requested after the parse
// errors have been counted.
TEST_F(ExtentReaderTest, MalformedPathsFail) {
  OneDiskVm();
  ASSERT_TRUE(Open());
  EXPECT_EQ(-1, Request(kGuid + "\\a\\b\\c"));
  EXPECT_EQ(-1, Request(""));
  EXPECT_EQ(2, CountOf(Log(), "Error parsing the VM Guid from the snap source path"));
  EXPECT_EQ(-1, Request("00000000-0000-0000-0000-000000000000"));  // not in the snapshot
}

// Two requests share one reader. The VM header and the announcements of both disks are sent once,
// while each request sends its own disk's extents and notices.
TEST_F(ExtentReaderTest, APathNamingOneDiskAfterTheHandlesAreOpenSendsOnlyThatDisk) {
  VmSpec vm;
  vm.disks = {"disk0.raw", "disk1.raw"};
  WriteVm(vm);
  // Each disk: data, allocated zeros (a hole in the stream), data.
  std::map<std::string, std::string> sources;
  for (const std::string disk : {"disk0.raw", "disk1.raw"}) {
    std::string& source = sources[disk];
    // Three full extents, with text in the first and the third. The middle one is written as zeros
    // below, so it is allocated and its item holds a hole record.
    source = Bytes(3 * kExtent, '\0');
    source.replace(10, disk.size(), disk);
    source.replace(2 * kExtent + 5, 4, "last");
    WriteRawDisk(
        vmDir() + "/" + disk, source.size(),
        {{0, source.substr(0, kExtent)}, {kExtent, Bytes(kExtent, '\0')}, {2 * kExtent, source.substr(2 * kExtent)}});
  }
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw")) << Log();
  ASSERT_EQ(0, Request(kGuid + "\\disk1.raw")) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(1, s.Count("vm "));
  std::string joined = s.Joined();
  for (const auto& disk : sources) {
    SCOPED_TRACE(disk.first);
    const std::string item = "\\" + kGuid + "\\" + disk.first;
    EXPECT_EQ(1, s.Count("diskinfo " + disk.first));  // announced once, in the first header pass
    EXPECT_EQ(1, s.Count("diskdone " + disk.first));
    // The container, then every extent with its kind and size, then the notice.
    std::string expected = "item " + item + " size=" + std::to_string(3 * kExtent) + "\neof complete\n";
    const char* kinds[] = {"data", "hole", "data"};
    for (int n = 1; n <= 3; ++n) {
      expected +=
          "item " + item + "\\Extent" + std::to_string(n) + " size=65536\n" + kinds[n - 1] + " 65536\neof complete\n";
    }
    // No change id follows the disk name, but its space remains. The VM notice comes at the end of
    // each request, even one that named a single disk, hence the two counted below.
    expected += "diskdone " + disk.first + " \nvmdone " + kGuid + "\n";
    EXPECT_NE(std::string::npos, joined.find(expected)) << joined;
    EXPECT_EQ(3, s.Count("item " + item + "\\Extent"));
    std::string rebuilt(disk.second.size(), '\0');
    ApplyExtents(s, item, &rebuilt);
    EXPECT_TRUE(disk.second == rebuilt);
  }
  EXPECT_EQ(2, s.Count("vmdone"));
  EXPECT_EQ(0, s.Count("item \\" + kGuid + "\\vm1.vmx"));  // only named items are sent
}

// The request names the whole VM, so disk1.raw is still copied and completed; just the disk marked
// as processed is left out, including its announcement.
TEST_F(ExtentReaderTest, AProcessedDiskGetsNoHandleAndNothingIsSent) {
  VmSpec vm;
  vm.disks = {"disk0.raw", "disk1.raw"};
  WriteVm(vm);
  WriteRawDisk(vmDir() + "/disk0.raw", kExtent, {{0, "zero"}});
  WriteRawDisk(vmDir() + "/disk1.raw", kExtent, {{10, "one"}});
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid, DiskOptions("disk0.raw", "", 0, /*processed=*/true))) << Log();
  // An extent of the processed disk is not read through another handle.
  EXPECT_EQ(-1, Request(kGuid + "\\disk0.raw\\Extent1", DiskOptions("disk0.raw", "", 0, true)));
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(0, s.Count("diskinfo disk0.raw"));
  EXPECT_EQ(0, s.Count("item " + kDiskItem));
  EXPECT_EQ(1, s.Count("diskdone disk1.raw"));
  EXPECT_NE(std::string::npos,
            Log().find("Disk [disk0.raw]: Already processed in a previous attempt of the job? [Yes]"));
}

// The options pair the job's name "Hard disk 1" with the snapshot's file name. "DISK0.RAW" finds
// disk0.raw, so case does not matter in that match, and the stream carries the job's name
// throughout.
TEST_F(ExtentReaderTest, AlternateNameModeReportsTheJobsNameAndSkipsConfigurationFiles) {
  OneDiskVm();
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid, DiskOptions("Hard disk 1", "", 0, false, "DISK0.RAW"))) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(1, s.Count("diskinfo Hard disk 1 kind=3"));
  EXPECT_EQ(1, s.Count("item \\" + kGuid + "\\Hard disk 1 size="));
  EXPECT_EQ(1, s.Count("diskdone Hard disk 1"));
  EXPECT_EQ(0, s.Count("diskinfo vm1.vmx"));
  EXPECT_EQ(0, s.Count("diskinfo vm1.nvram"));
}

// The same empty request fails for instance type 100 and succeeds for 102, where the log reports
// that no active disk was found.
TEST_F(ExtentReaderTest, NothingToSendFailsExceptWhenTheVolumeHoldsNoActiveDisk) {
  for (int instanceType : {100, 102}) {
    SCOPED_TRACE(instanceType);
    VmSpec vm;
    vm.disks = {};
    WriteVm(vm);
    ASSERT_TRUE(Open("7", instanceType));
    // Alternate-name mode skips the configuration files: nothing remains.
    int status = Request(kGuid, DiskOptions("Hard disk 1", "", 0, false, "nosuchdisk"));
    // The decoded stream is not needed, but the reader must be closed before the next round calls
    // Open again.
    Finish();
    if (instanceType == 100) {
      EXPECT_EQ(-1, status);
      EXPECT_NE(std::string::npos, Log().find("No items sent for [" + kGuid + "] []"));
    } else {
      EXPECT_EQ(0, status) << Log();
      EXPECT_NE(std::string::npos, Log().find("No active disk(s) found for VM Guid[" + kGuid + "]"));
    }
  }
}

// All eight extents hold data, so a start at 5 must send exactly 5, 6, 7 and 8.
TEST_F(ExtentReaderTest, StartExtentRestartsTheDiskThere) {
  WriteVm(VmSpec());
  std::vector<std::pair<unsigned long long, std::string>> pieces;
  for (int n = 1; n <= 8; ++n) pieces.push_back({(n - 1) * 1ull * kExtent, "x" + std::to_string(n)});
  WriteRawDisk(vmDir() + "/disk0.raw", 8ull * kExtent, pieces);
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw", DiskOptions("disk0.raw", "", 5))) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  // The space after the number keeps it exact; without it, "Extent1" would also match "Extent12".
  EXPECT_EQ(0, s.Count("item " + kDiskItem + "\\Extent4 "));
  EXPECT_EQ(1, s.Count("item " + kDiskItem + "\\Extent5 "));
  EXPECT_EQ(4, s.Count("item " + kDiskItem + "\\Extent"));
  EXPECT_NE(std::string::npos, Log().find("Starting to read disk from extent [5]"));
}

// Each request names a single extent. One that is unallocated still gets an item when asked for by
// name, unlike in a whole-disk copy, which passes over it.
TEST_F(ExtentReaderTest, SpecificExtentsByNameAndAnUndecodableName) {
  WriteVm(VmSpec());
  // Extent 12 starts at 11 * 65536 = 720896, and the rest of the disk is left unallocated.
  WriteRawDisk(vmDir() + "/disk0.raw", 16ull * kExtent, {{11ull * kExtent, "twelve"}});
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw\\Extent12")) << Log();
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw\\Extent3")) << Log();  // unallocated: a hole
  // The undecodable name fails its own request; the two extents sent before it remain intact in
  // the stream.
  EXPECT_EQ(-1, Request(kGuid + "\\disk0.raw\\block-seven"));
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ("twelve", s.content[kDiskItem + "\\Extent12"].substr(0, 6));
  EXPECT_EQ(Bytes(kExtent, '\0'), s.content[kDiskItem + "\\Extent3"]);
  EXPECT_NE(std::string::npos, Log().find("Cannot decode the extent number from the header [block-seven]"));
  EXPECT_EQ(0, s.Count("diskdone"));  // single extents complete no disk
}

TEST_F(ExtentReaderTest, StopBeforeTheFirstExtentFailsTheDisk) {
  OneDiskVm();
  ASSERT_TRUE(Open("7|8|9"));
  // Set after Open, so the reader is fully open and the interruption is met while the disk is
  // being sent.
  stop_.Set();
  EXPECT_EQ(-1, Request(kGuid));
  // The reference count is now 1: the next Close tears everything down.
  EXPECT_EQ(0, reader_->Close(1));
  // The job is marked as failed, yet the stream must still decode: an interrupted job leaves
  // complete records and an end record.
  DecodedStream s = Finish(false);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_FALSE(s.jobSucceeded);
  EXPECT_EQ(0, s.Count("item " + kDiskItem + "\\Extent"));
  EXPECT_EQ(0, s.Count("diskdone"));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Received job interruption flag..."));
  EXPECT_NE(std::string::npos, log.find("Failure sending disk/volume [disk0.raw]"));
  EXPECT_NE(std::string::npos, log.find("DataReaderVSBase::Close AFileList Ref Count:[0]"));
}

// The read of extent 3 is made to fail, so extents 1 and 2 have already gone out when the disk
// fails. Neither the disk nor the VM may then be reported as completed, since a receiver would
// take the partial copy as whole.
TEST_F(ExtentReaderTest, AReadErrorMidDiskFailsItWithoutACompletionNotice) {
  FourExtentDisk("3");
  ASSERT_TRUE(Open());
  EXPECT_EQ(-1, Request(kGuid));
  DecodedStream s = Finish(false);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(2, s.Count("item " + kDiskItem + "\\Extent"));
  EXPECT_EQ(0, s.Count("diskdone"));
  EXPECT_EQ(0, s.Count("vmdone"));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("virtual disk read error detected ["));
  EXPECT_NE(std::string::npos, log.find("Number of extents sent = [2]"));
  EXPECT_NE(std::string::npos, log.find("Failure sending disk/volume [disk0.raw]"));
}

// With a limit of 10000, a file of 40000 bytes takes exactly four buffers. An empty file produces
// no data record but still has to arrive as an item.
TEST_F(ExtentReaderTest, ConfigurationFilesGoInBuffersOfAtMostTheGrantedSize) {
  WriteSettings("<section name=\"Pipeline\"><value name=\"nMaxBufferSize\">10000</value></section>");
  for (size_t size : {size_t(0), size_t(40000)}) {
    SCOPED_TRACE(size);
    VmSpec vm;
    vm.disks = {};
    WriteVm(vm, size);
    ASSERT_TRUE(Open());
    ASSERT_EQ(0, Request(kGuid + "\\vm1.nvram")) << Log();
    DecodedStream s = Finish();
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(std::string(size, 'n'), s.content["\\" + kGuid + "\\vm1.nvram"]);
    EXPECT_EQ(size == 0 ? 0 : 4, s.Count("data 10000"));
    // Counts data records of whatever size, so together with the line above it rules out an
    // additional shorter buffer.
    EXPECT_EQ(size == 0 ? 0 : 4, s.Count("data "));
  }
}

// The first copy passes no change id and is full; the second passes the id returned by the first.
// Its three changes cover new data, zeros written in place and blocks released.
TEST_F(ExtentReaderTest, IncrementalCopySendsOnlyChangedExtentsAndRestoresExactly) {
  WriteVm(VmSpec());
  std::vector<std::pair<unsigned long long, std::string>> pieces;
  // Each extent is filled with its own letter, from 'b' for extent 1 to 'g' for extent 6, so stale
  // or misplaced data shows up in the comparison.
  for (int n = 1; n <= 6; ++n) pieces.push_back({(n - 1) * 1ull * kExtent, Bytes(kExtent, char('a' + n))});
  WriteRawDisk(vmDir() + "/disk0.raw", 6ull * kExtent, pieces);
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid, DiskOptions("disk0.raw"))) << Log();
  DecodedStream full = Finish();
  ASSERT_TRUE(full.ok) << full.error;
  std::string changeId = full.changeIds["disk0.raw"];
  ASSERT_FALSE(changeId.empty());

  // Change extent 2, zero extent 4 in place, punch out extent 6.
  int fd = open((vmDir() + "/disk0.raw").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(3, pwrite(fd, "new", 3, kExtent + 100));
  std::string zeros(kExtent, '\0');
  ASSERT_EQ(static_cast<ssize_t>(kExtent), pwrite(fd, zeros.data(), kExtent, 3 * kExtent));
  // Extent 6 starts at 5 * 65536. Punching a hole requires the keep-size flag, and the file stays
  // six extents long.
  ASSERT_EQ(0, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 5 * kExtent, kExtent));
  close(fd);

  // Opening again overwrites the stream file, but the full copy has already been decoded into
  // memory.
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw", DiskOptions("disk0.raw", changeId))) << Log();
  DecodedStream inc = Finish();
  ASSERT_TRUE(inc.ok) << inc.error;
  EXPECT_EQ(3, inc.Count("item " + kDiskItem + "\\Extent")) << inc.Joined();
  EXPECT_EQ(1, inc.Count("item " + kDiskItem + "\\Extent2 "));
  EXPECT_EQ(1, inc.Count("item " + kDiskItem + "\\Extent4 "));
  // The punched extent has to be sent although it is no longer allocated; otherwise the target
  // would keep its old 'g' bytes.
  EXPECT_EQ(1, inc.Count("item " + kDiskItem + "\\Extent6 "));
  EXPECT_NE(changeId, inc.changeIds["disk0.raw"]);

  // Full, then incremental, rebuild the changed disk.
  std::string rebuilt(6 * kExtent, '\0');
  // The order matters: the incremental extents must overwrite those of the full copy. The holes of
  // extents 4 and 6 are held as zeros and so erase the old letters.
  ApplyExtents(full, kDiskItem, &rebuilt);
  ApplyExtents(inc, kDiskItem, &rebuilt);
  EXPECT_EQ(testsupport::ReadFile(vmDir() + "/disk0.raw"), rebuilt);
}

// Both extents are written and thus allocated, so their content alone decides. The single non-zero
// byte is the last one, at index 65535, which a check that stops early would miss.
TEST_F(ExtentReaderTest, ASingleNonZeroByteMakesDataAndAllZerosAHole) {
  WriteVm(VmSpec());
  std::string last = Bytes(kExtent, '\0');
  last[kExtent - 1] = 1;
  WriteRawDisk(vmDir() + "/disk0.raw", 2ull * kExtent, {{0, Bytes(kExtent, '\0')}, {kExtent, last}});
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw")) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(1, s.Count("hole 65536"));
  EXPECT_EQ(1, s.Count("data 65536"));
  EXPECT_EQ(last, s.content[kDiskItem + "\\Extent2"]);
}

}  // namespace
