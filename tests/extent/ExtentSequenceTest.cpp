// Sequences of requests a data mover makes on one reader, and the results of
// the calls the reader makes on the way: what one request leaves behind must
// not change what the next one sends, and a refused or failed call must fail
// the request instead of being taken as success.
#include <gtest/gtest.h>

#include "ExtentFixture.h"
#include "readers/DataReaderVSExtent.h"

using namespace extenttest;
using testsupport::CountOf;

namespace {

const std::string kGuid = kVmGuid;
const std::string kDiskItem = "\\" + kGuid + "\\disk0.raw";

// The numbers of the extent items of `disk` in stream order.
std::vector<int> ExtentNumbers(const DecodedStream& s, const std::string& disk) {
  const std::string prefix = "item \\" + kGuid + "\\" + disk + "\\Extent";
  std::vector<int> numbers;
  for (const std::string& e : s.events) {
    if (e.compare(0, prefix.size(), prefix) == 0) numbers.push_back(std::stoi(e.substr(prefix.size())));
  }
  return numbers;
}

// The events that follow the last occurrence of `marker`.
DecodedStream After(const DecodedStream& s, const std::string& marker) {
  DecodedStream tail = s;
  tail.events.clear();
  size_t start = 0;
  for (size_t i = 0; i < s.events.size(); ++i) {
    if (s.events[i] == marker) start = i + 1;
  }
  tail.events.assign(s.events.begin() + static_cast<long>(start), s.events.end());
  return tail;
}

class ExtentSequenceTest : public ExtentJob {
 protected:
  // Two disks of four extents, each extent holding data.
  void TwoFourExtentDisks() {
    VmSpec vm;
    vm.disks = {"disk0.raw", "disk1.raw"};
    WriteVm(vm);
    for (const char* disk : {"disk0.raw", "disk1.raw"}) {
      std::vector<std::pair<unsigned long long, std::string>> pieces;
      for (int n = 1; n <= 4; ++n) pieces.push_back({(n - 1) * 1ull * kExtent, std::string(disk) + char('0' + n)});
      WriteRawDisk(vmDir() + "/" + disk, 4ull * kExtent, pieces);
    }
  }

  // Sends the file at `path` as configuration file "vm1.nvram" of `reported`
  // bytes into a new stream, through a newly initialised reader; the status
  // SendConfigFile returned. Finish() reads the stream back.
  int SendConfigFileOnce(const std::string& path, unsigned long long reported);
};

// A whole-disk request reads from its own start extent (the first one when
// the options name none), whatever single extents the handle read before.
TEST_F(ExtentSequenceTest, AWholeDiskRequestStartsWhereItsOptionsSayWhateverTheHandleReadBefore) {
  struct Case {
    std::vector<std::string> before;  // extent requests on the same handle first
    long long startExtent;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{"Extent4"}, 0, {1, 2, 3, 4}}, {{"Extent2", "Extent3"}, 0, {1, 2, 3, 4}}, {{"Extent4"}, 3, {3, 4}},
      {{"Extent1"}, 2, {2, 3, 4}},    {{"Extent3"}, -2, {1, 2, 3, 4}},  // no extent number: from the first, not past
                                                                        // the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.front() + " then start " + std::to_string(c.startExtent));
    FourExtentDisk();
    ASSERT_TRUE(Open());
    for (const std::string& extent : c.before) ASSERT_EQ(0, Request(kGuid + "\\disk0.raw\\" + extent)) << Log();
    ASSERT_EQ(0, Request(kGuid + "\\disk0.raw", DiskOptions("disk0.raw", "", c.startExtent, false, "", false)))
        << Log();
    DecodedStream s = Finish();
    ASSERT_TRUE(s.ok) << s.error;
    DecodedStream whole = After(s, "item " + kDiskItem + " size=" + std::to_string(4 * kExtent));
    EXPECT_EQ(c.expected, ExtentNumbers(whole, "disk0.raw")) << s.Joined();
    EXPECT_EQ(static_cast<int>(c.expected.size()), whole.Count("data 65536")) << s.Joined();
    EXPECT_EQ(1, whole.Count("diskdone disk0.raw"));
  }
}

// The change id a disk is read against and whether unchanged extents are
// left out come from the request that sends the disk, not from the request
// that happened to open its handle.
TEST_F(ExtentSequenceTest, TheChangeIdAndTheSkipDecisionComeFromTheRequestThatSendsTheDisk) {
  struct Case {
    const char* name;
    bool firstCarriesChangeId;   // the request for disk1 names disk0's change id
    bool secondCarriesChangeId;  // the request for disk0 does
    std::vector<int> expected;   // extents of disk0 sent by the second request
  };
  const Case cases[] = {
      {"change id only on the request for the other disk", true, false, {1, 2, 3, 4}},
      {"change id only on the request for the disk itself", false, true, {}},
      {"change id on both", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoFourExtentDisks();
    ASSERT_TRUE(Open());
    ASSERT_EQ(0, Request(kGuid, DiskOptions("disk0.raw"))) << Log();
    DecodedStream full = Finish();
    ASSERT_TRUE(full.ok) << full.error;
    std::string changeId = full.changeIds["disk0.raw"];
    ASSERT_FALSE(changeId.empty()) << full.Joined();

    ASSERT_TRUE(Open());
    ASSERT_EQ(0, Request(kGuid + "\\disk1.raw", DiskOptions("disk0.raw", c.firstCarriesChangeId ? changeId : "")))
        << Log();
    ASSERT_EQ(0, Request(kGuid + "\\disk0.raw", c.secondCarriesChangeId ? DiskOptions("disk0.raw", changeId) : ""))
        << Log();
    DecodedStream s = Finish();
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(c.expected, ExtentNumbers(s, "disk0.raw")) << s.Joined();
    EXPECT_EQ(0, s.Count("item " + kDiskItem + "\\Extent1 size=0")) << s.Joined();
    EXPECT_EQ(1, s.Count("diskdone disk0.raw"));
    std::string rebuilt(4 * kExtent, '\0');
    ApplyExtents(full, kDiskItem, &rebuilt);
    ApplyExtents(s, kDiskItem, &rebuilt);
    EXPECT_TRUE(testsupport::ReadFile(vmDir() + "/disk0.raw") == rebuilt);
  }
}

// With nothing to send for a VM, instance type 102 asks the service whether
// the VM has active disks on the volume; a failed question is a failed
// request, reported like every other service failure.
TEST_F(ExtentSequenceTest, AFailedActiveDiskCountFailsTheRequest) {
  struct Case {
    const char* fault;
    int status;
    std::string logLine;
  };
  const Case cases[] = {
      {"", 0, "No active disk(s) found for VM Guid[" + kGuid + "] on volume represented by archive FileId[7]"},
      {"GetActiveDiskCount:29", -1,
       "Failed to get the active disk count for VM Guid[" + kGuid + "] on volume represented by archive FileId[7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    VmSpec vm;
    vm.disks = {};
    WriteVm(vm);
    WriteSettings(std::string("<section name=\"VMInfo\"><value name=\"sFailOperation\">") + c.fault +
                  "</value></section>");
    ASSERT_TRUE(Open("7", 102));
    // Alternate-name mode sends no configuration files: nothing is handled.
    EXPECT_EQ(c.status, Request(kGuid, DiskOptions("Hard disk 1", "", 0, false, "disk0.raw"))) << Log();
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(c.logLine)) << log;
    std::string debug = machine_->Log("EvDebug");
    EXPECT_EQ(*c.fault ? 1 : 0, CountOf(debug, "Error with vol snap info")) << debug;
    DecodedStream s = Finish(c.status == 0);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(c.status == 0 ? 1 : 0, s.Count("vmdone"));
  }
}

// In alternate-name mode a disk is filed under the name the job knows it
// by, a single extent as much as a whole disk.
TEST_F(ExtentSequenceTest, AlternateNameModeFilesASingleExtentUnderTheReportedName) {
  FourExtentDisk();
  ASSERT_TRUE(Open());
  const std::string options = DiskOptions("Hard disk 1", "", 0, false, "disk0.raw");
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw\\Extent2", options)) << Log();
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw", options)) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(0, s.Count("item " + kDiskItem)) << s.Joined();
  EXPECT_EQ(std::vector<int>({2, 1, 2, 3, 4}), ExtentNumbers(s, "Hard disk 1")) << s.Joined();
  EXPECT_EQ("x", s.content["\\" + kGuid + "\\Hard disk 1\\Extent2"].substr(0, 1));
}

// A refused completion notice fails the request; the path is tried again
// when it comes again, and the notices that did go out stay in order.
TEST_F(ExtentSequenceTest, ARefusedCompletionNoticeFailsTheRequest) {
  struct Case {
    const char* refused;
    std::string path;
  };
  const Case cases[] = {
      {"disk-completed", kGuid + "\\disk0.raw"},
      {"disk-completed", kGuid},
      {"VM-completed", kGuid + "\\disk0.raw"},
      {"VM-completed", kGuid + "\\vm1.vmx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + " " + c.path);
    FourExtentDisk();
    WriteSettings(std::string("<section name=\"Pipeline\"><value name=\"sRefuseRecord\">") + c.refused +
                  "</value></section>");
    ASSERT_TRUE(Open());
    size_t logStart = Log().size();
    EXPECT_EQ(-1, Request(c.path));
    EXPECT_EQ(-1, Request(c.path));  // not marked processed: tried again
    std::string log = Log().substr(logStart);
    EXPECT_EQ(std::string::npos, log.find("Path:[" + c.path + "] already processed")) << log;
    EXPECT_EQ(2, CountOf(log, "Failed to send the ")) << log;
    DecodedStream s = Finish(false);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(0, s.Count("vmdone"));
  }
}

// The reader with its configuration-file sender opened up, writing to a
// real pipeline.
class ConfigFileSender : public DataReaderVSExtent {
 public:
  ConfigFileSender(CPipelayer* pipe, KyEvent* stop) : DataReaderVSExtent(pipe, stop, 4711) {}
  using DataReaderVSExtent::SendConfigFile;
};

int ExtentSequenceTest::SendConfigFileOnce(const std::string& path, unsigned long long reported) {
  fd_ = open(streamPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd_, 0);
  pipe_.reset(new CPipelayer(fd_));
  ConfigFileSender sender(pipe_.get(), &stop_);
  EXPECT_EQ(0, sender.Initialize()) << Log();
  std::string guid = kGuid, name = "vm1.nvram", volume, file = path;
  return sender.SendConfigFile(guid, name, volume, static_cast<ProductType_t>(1), static_cast<DiskType_t>(0), reported,
                               file);
}

// The header of a configuration file carries the size that is sent, whatever
// size the mount information gave a moment before.
TEST_F(ExtentSequenceTest, AConfigurationFileHeaderCarriesTheSizeSent) {
  const std::string path = vmDir() + "/vm1.nvram";
  const std::string body(40000, 'n');
  testsupport::WriteFile(path, body);
  for (unsigned long long reported : {0ull, 39990ull, 40000ull, 1000000ull}) {
    SCOPED_TRACE(reported);
    EXPECT_EQ(0, SendConfigFileOnce(path, reported)) << Log();
    DecodedStream s = Finish();
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(1, s.Count("item \\" + kGuid + "\\vm1.nvram size=40000")) << s.Joined();
    EXPECT_EQ(body, s.content["\\" + kGuid + "\\vm1.nvram"]);
  }
}

// A configuration file swapped after the service listed it: a link or a
// FIFO at its path is refused at once, never followed or waited on.
TEST_F(ExtentSequenceTest, AConfigurationFileSwappedForALinkOrFifoIsRefused) {
  const std::string target = vmDir() + "/elsewhere.txt";
  testsupport::WriteFile(target, "outside");
  const std::string linked = vmDir() + "/linked.nvram";
  ASSERT_EQ(0, symlink(target.c_str(), linked.c_str()));
  const std::string fifo = vmDir() + "/fifo.nvram";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {linked, fifo}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(-1, SendConfigFileOnce(path, 7)) << Log();
    DecodedStream s = Finish();
    EXPECT_EQ(0u, s.content.count("\\" + kGuid + "\\vm1.nvram")) << s.Joined();
  }
}

}  // namespace
