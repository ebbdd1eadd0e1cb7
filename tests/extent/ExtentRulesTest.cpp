// The extent reader's smaller rules: disk names, item kinds it does not
// open, name lengths, handles replaced by a repeated header pass, and images
// written by qemu-img read back through the whole chain.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "ExtentFixture.h"
#include "readers/DataReaderVSExtent.h"

using namespace extenttest;

namespace {

const std::string kGuid = kVmGuid;

// The extent reader with its protected helpers opened up.
class OpenExtentReader : public DataReaderVSExtent {
 public:
  // The null pipeline and stop event are enough here: the tests built on this class call the
  // helpers directly, without opening a job or sending anything.
  OpenExtentReader() : DataReaderVSExtent(nullptr, nullptr, 1) {}
  using DataReaderVSExtent::FixDiskName;
  using DataReaderVSExtent::GetFullMountInfo;
  using DataReaderVSExtent::m_bIncrementalReplication;
  using DataReaderVSExtent::m_pVMInfo;
};

// The cut runs from the marker up to, but not including, the next closing bracket:
// "x_TL_BACKUP_y]z" becomes "x]z". A marker with no bracket after it leaves the name unchanged,
// and a bracket in front of the marker does not count.
TEST(FixDiskName, RemovesTheBackupMarkerUpToTheNextBracket) {
  const std::pair<const char*, const char*> cases[] = {
      {"x_TL_BACKUP_y]z", "x]z"},
      {"[ds1] vm/disk_TL_BACKUP_123].vmdk", "[ds1] vm/disk].vmdk"},
      {"disk_TL_BACKUP_no-bracket", "disk_TL_BACKUP_no-bracket"},
      {"] before_TL_BACKUP_x", "] before_TL_BACKUP_x"},
      {"plain.vmdk", "plain.vmdk"},
      {"_TL_BACKUP_]", "]"},
      {"", ""},
  };
  testsupport::TestMachine machine;
  OpenExtentReader reader;
  for (const auto& c : cases) {
    // FixDiskName edits its argument in place, so each case works on its own copy and the literal
    // stays available for the failure message.
    std::string name = c.first;
    reader.FixDiskName(name);
    EXPECT_EQ(c.second, name) << c.first;
  }
}

// A service answer the local service never gives (version "9.0" mounts
// with disks of type 18), for the naming rule that depends on it.
class VersionNineService : public IVMInfo {
 public:
  // The service interface reports success as 1, while the reader method under test reports it as
  // 0. Apart from GetFullMountInfo, these overrides fill in no output.
  int Init(int) override { return 1; }
  int UnInit(int) override { return 1; }
  int Connect(std::string const&, std::string const&, std::string const&, std::vector<SHostCredentials>&) override {
    return 1;
  }
  int Disconnect() override { return 1; }
  int GetLastErrorCode() override { return 0; }
  int SetConnectionPurpose(std::string const&, int) override { return 1; }
  int MountVM(MountCtx&) override { return 1; }
  int UnMountVM(MountCtx&) override { return 1; }
  int GetFileMountInfo(MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) override { return 1; }
  int GetActiveDiskCount(MountCtx&, unsigned long long, int&) override { return 1; }
  int MountSnap(MountCtx&) override { return 1; }
  int UnMountSnap(MountCtx&) override { return 1; }
  int GetFullMountInfo(MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>& out) override {
    VMInfoStructs::SMountInfoFull info(VMInfoStructs::kByService);
    // The order fixes the positions the test relies on: type 18 arrives as items[0], type 2 as
    // items[1].
    for (int type : {18, 2}) {
      VMInfoStructs::SDisk disk(VMInfoStructs::kByService);
      disk.nDiskType = type;
      disk.nBackupType = 1;
      disk.sName = "name" + std::to_string(type);
      // For type 18 this gives "alt_TL_BACKUP_18].vmdk", which FixDiskName shortens to
      // "alt].vmdk". The marker shows whether the second name was cleaned or merely copied.
      disk.sAltName = "alt_TL_BACKUP_" + std::to_string(type) + "].vmdk";
      disk.sChangeId = "cid-" + std::to_string(type);
      info.vDisks.push_back(disk);
    }
    out.push_back(info);
    return 1;
  }
};

TEST(GetFullMountInfo, VersionNineNamesType18DisksByTheirCleanedSecondName) {
  testsupport::TestMachine machine;
  // The service gives the same answer in both rounds, so the version in the context alone decides
  // the name. Under "8.0" the type 18 disk keeps its first name, and the type 2 disk keeps it
  // under both.
  for (const char* version : {"9.0", "8.0"}) {
    SCOPED_TRACE(version);
    VersionNineService service;
    OpenExtentReader reader;
    reader.m_pVMInfo = &service;
    reader.m_bIncrementalReplication = true;
    MountCtx ctx;
    ctx.version = version;
    std::vector<DataReaderVSExent_VMMountInfo> items;
    std::string guid = kGuid;
    ASSERT_EQ(0, reader.GetFullMountInfo(guid, ctx, items));
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(std::string(version) == "9.0" ? "alt].vmdk" : "name18", items[0].Name);
    EXPECT_EQ("name2", items[1].Name);
    EXPECT_EQ("cid-18", items[0].ChangeId);
    // The service is a local object that the test owns, so the reader is detached from it before
    // its destructor runs.
    reader.m_pVMInfo = nullptr;
  }
}

class ExtentRulesTest : public ExtentJob {};

TEST_F(ExtentRulesTest, AnItemOfAnotherBackupTypeHasNoHandleUnlessProcessed) {
  VmSpec vm;
  vm.disks = {"disk0.raw", "files"};
  WriteVm(vm);
  WriteRawDisk(vmDir() + "/disk0.raw", kExtent, {{0, "d"}});
  testsupport::WriteFile(vmDir() + "/files/a.txt", "a");
  ASSERT_TRUE(Open());
  // The whole-VM request covers "files" too. That item gets no handle, and this one item is enough
  // to fail the request although disk0.raw can be read.
  EXPECT_EQ(-1, Request(kGuid));
  EXPECT_NE(std::string::npos, Log().find("No valid Disk Handle for Disk:[]"));
  // The trailing backslash still names the whole VM. With "files" reported as already processed,
  // its missing handle no longer matters and the request succeeds.
  EXPECT_EQ(0, Request(kGuid + "\\", DiskOptions("files", "", 0, /*processed=*/true))) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(0, s.Count("diskinfo files"));
}

TEST_F(ExtentRulesTest, NamesLongerThanTheItemNameFieldAreRefused) {
  WriteVm(VmSpec());
  WriteRawDisk(vmDir() + "/disk0.raw", kExtent, {{0, "d"}});
  ASSERT_TRUE(Open());
  // 1100 characters exceed the limit of 1023. The name comes from the job options, not from the
  // disk, whose file is the ordinary disk0.raw.
  std::string longDisk(1100, 'd');
  // Alternate-name mode reports the disk under the job's (too long) name.
  EXPECT_EQ(-1, Request(kGuid, DiskOptions(longDisk, "", 0, false, "disk0.raw")));
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  for (const std::string& e : s.events) EXPECT_LT(e.size(), 1200u);
  EXPECT_NE(std::string::npos, Log().find("is longer than the 1023 allowed"));
}

// The count includes "." and ".." and the descriptor that opendir itself holds. That surplus is
// the same on each call, so results are good for comparing with each other, not as absolute
// numbers.
int OpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir && readdir(dir)) ++n;
  if (dir) closedir(dir);
  return n;
}

TEST_F(ExtentRulesTest, RepeatedHeaderPassesLeakNoDescriptors) {
  WriteVm(VmSpec());
  WriteRawDisk(vmDir() + "/disk0.raw", 2ull * kExtent, {{0, "d"}});
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid)) << Log();
  // The baseline is taken after the first request, when the disk handles are already open, so only
  // descriptors added by the repeated passes can change the count.
  int before = OpenDescriptors();
  // Each distinct VM-only path runs the header pass over open handles again.
  for (int i = 1; i <= 5; ++i) {
    // The paths differ only in the number of trailing backslashes. An identical path would be
    // taken as already processed and would not run the header pass again.
    ASSERT_EQ(0, Request(kGuid + std::string(i, '\\'))) << Log();
  }
  EXPECT_EQ(before, OpenDescriptors());
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  // One header from the first request and five from the loop make six.
  EXPECT_EQ(6, s.Count("diskinfo disk0.raw kind=3"));
}

bool HaveQemuImg() { return std::system("qemu-img --version >/dev/null 2>&1") == 0; }

// ASSERT_EQ can only be used in a function returning void. A failure is recorded against the
// running test but returns from this helper alone.
void Shell(const std::string& command) { ASSERT_EQ(0, std::system((command + " >/dev/null").c_str())) << command; }

TEST_F(ExtentRulesTest, VmdkImagesWrittenByQemuImgRoundTrip) {
  if (!HaveQemuImg()) GTEST_SKIP() << "qemu-img is not installed";
  for (const char* subformat : {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse"}) {
    SCOPED_TRACE(subformat);
    VmSpec vm;
    vm.disks = {"disk.vmdk"};
    WriteVm(vm);
    std::string image = vmDir() + "/disk.vmdk";
    // Some subformats keep their data in extra files beside the descriptor, such as disk-flat.vmdk
    // or disk-s001.vmdk. The pattern clears those of the previous round too.
    Shell("rm -f " + vmDir() + "/disk*.vmdk");
    Shell("qemu-img create -q -f vmdk -o subformat=" + std::string(subformat) + " " + image + " 3M");
    // The three writes cover data across extents 1 and 2, a range explicitly written as zeros, and
    // 7 KiB inside extent 40, which starts at 2496 KiB.
    Shell("qemu-io -f vmdk -c 'write -P 0x5a 0 100k' -c 'write -P 0 1M 64k' -c 'write -P 0xc3 2500k 7k' " + image);
    Shell("qemu-img convert -f vmdk -O raw " + image + " " + machine_->root() + "/expected.raw");

    ASSERT_TRUE(Open());
    ASSERT_EQ(0, Request(kGuid + "\\disk.vmdk")) << Log() << machine_->Log("VMINFO");
    DecodedStream s = Finish();
    ASSERT_TRUE(s.ok) << s.error;
    std::string expected = testsupport::ReadFile(machine_->root() + "/expected.raw");
    // The buffer starts as zeros, so a range for which the stream carries no data must be zero in
    // the image for the comparison to hold.
    std::string rebuilt(expected.size(), '\0');
    ApplyExtents(s, "\\" + kGuid + "\\disk.vmdk", &rebuilt);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings.
    EXPECT_TRUE(expected == rebuilt);
  }
}

}  // namespace

namespace {

class ExtentRequestTest : public ExtentJob {};

TEST_F(ExtentRequestTest, AFailedRequestIsNotMarkedProcessed) {
  FourExtentDisk("3");
  ASSERT_TRUE(Open());
  for (const std::string& path : {kGuid, kGuid + "\\disk0.raw\\Extent3"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(-1, Request(path));
    EXPECT_EQ(-1, Request(path));  // asked again, it is tried again
    EXPECT_EQ(std::string::npos, Log().find("Path:[" + path + "] already processed"));
  }
  Finish(false);
}

TEST_F(ExtentRequestTest, AnUnmatchedDiskInAlternateNameModeKeepsItsOwnName) {
  FourExtentDisk();
  ASSERT_TRUE(Open());
  // The options match "other.vmdk", which this VM does not have, so the job's name "Hard disk 9"
  // must not be applied to disk0.raw.
  ASSERT_EQ(0, Request(kGuid, DiskOptions("Hard disk 9", "", 0, false, "other.vmdk"))) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(1, s.Count("diskinfo disk0.raw kind=3"));
  EXPECT_EQ(4, s.Count("item \\" + kGuid + "\\disk0.raw\\Extent"));
  // Two backslashes in a row would mean an item filed under an empty disk name.
  EXPECT_EQ(0, s.Count("item \\" + kGuid + "\\\\"));
}

TEST_F(ExtentRequestTest, ARequestNamingOnlyAProcessedDiskSucceeds) {
  FourExtentDisk();
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\disk0.raw", DiskOptions("disk0.raw", "", 0, /*processed=*/true))) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(0, s.Count("item \\" + kGuid + "\\disk0.raw"));
  // The VM is still closed with its completion notice even though no disk item was sent.
  EXPECT_EQ("vmdone " + kGuid, s.events.back());
}

TEST_F(ExtentRequestTest, ConfigurationFilesAreReadInPiecesOf32KiB) {
  VmSpec vm;
  vm.disks = {};
  WriteVm(vm, 40000);
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\vm1.nvram")) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  // 40000 bytes split into one full piece of 32768 and a remainder of 7232.
  EXPECT_EQ(1, s.Count("data 32768"));
  EXPECT_EQ(1, s.Count("data 7232"));
}

TEST_F(ExtentRequestTest, OpenWithoutAListTakesTheArchiveFileOfItsParameters) {
  FourExtentDisk();
  ASSERT_TRUE(Open(nullptr));
  EXPECT_NE(std::string::npos,
            Log().find("DataReaderVSBase::OpenArchiveFile: ArchiveFileIDList found empty. Adding archFileId: [7]"));
  ASSERT_EQ(0, Request(kGuid)) << Log();
  // One archive file: Close(0) tears down and, for this reader, still
  // releases the service.
  EXPECT_EQ(0, reader_->Close(0));
  EXPECT_EQ(1, testsupport::CountOf(machine_->Log("VMINFO"), "UnInit(1)"));
  Finish();
}

TEST_F(ExtentRequestTest, AFailedDataSendFailsTheExtentAndTheDisk) {
  FourExtentDisk();
  // Each extent goes out as one data record, so refusing the second lets Extent1 through and fails
  // Extent2. That is why the log must count one extent sent.
  WriteSettings("<section name=\"Pipeline\"><value name=\"nFailAtDataRecord\">2</value></section>");
  ASSERT_TRUE(Open());
  EXPECT_EQ(-1, Request(kGuid + "\\disk0.raw"));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Failed to send extent data [\\" + kGuid + "\\disk0.raw\\Extent2]")) << log;
  EXPECT_NE(std::string::npos, log.find("Number of extents sent = [1]"));
  EXPECT_NE(std::string::npos, log.find("Failure sending disk/volume [disk0.raw]"));
  Abandon();
}

TEST_F(ExtentRequestTest, APipelineThatCannotBeWrittenFailsTheRequest) {
  FourExtentDisk();
  // On Linux this device opens normally but fails each write as if the disk were full, so the
  // error appears during the request and not in Open.
  streamPath_ = "/dev/full";
  ASSERT_TRUE(Open());
  EXPECT_EQ(-1, Request(kGuid + "\\disk0.raw"));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("write to the pipeline failed")) << log;
  EXPECT_EQ(std::string::npos, log.find("Done sending disk/volume"));
  Abandon();
}

}  // namespace

namespace {

// A sparse disk larger than 2 GiB, split by qemu-img into 2 GiB files, whose
// size is no multiple of the extent size: written near the start, across
// the boundary of the two files and in its short last extent, read through
// whole requests on the reader. Only what was written is compared, so the
// test holds no image of the whole disk.
TEST_F(ExtentRulesTest, ASplitImageOver2GiBWithAShortLastExtentRoundTrips) {
  if (!HaveQemuImg()) GTEST_SKIP() << "qemu-img is not installed";
  const unsigned long long kTwoGiB = 1ull << 31;
  // 2 GiB holds 32768 extents of 64 KiB and the extra 1 MiB holds 16 more, so the remaining 3584
  // bytes form extent 32785. They are seven sectors of 512 bytes, which keeps the image size
  // sector-aligned.
  const unsigned long long size = kTwoGiB + (1ull << 20) + 3584;  // last extent: 3584 bytes
  struct Write {
    unsigned long long offset;
    unsigned long long length;
    int pattern;
  };
  const Write writes[] = {
      {0, 100 * 1024, 0x5a},         // extents 1 and 2
      {kTwoGiB - 4096, 8192, 0x3c},  // extents 32768 and 32769, across the split
      {size - 3584, 3584, 0xc3},     // the short last extent, 32785
  };
  VmSpec vm;
  vm.disks = {"big.vmdk"};
  WriteVm(vm);
  std::string image = vmDir() + "/big.vmdk";
  Shell("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " + image + " " + std::to_string(size));
  std::string io = "qemu-io -f vmdk";
  for (const Write& w : writes) {
    io += " -c 'write -P " + std::to_string(w.pattern) + " " + std::to_string(w.offset) + " " +
          std::to_string(w.length) + "'";
  }
  Shell(io + " " + image);

  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\big.vmdk")) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;

  const std::string item = "\\" + kGuid + "\\big.vmdk";
  EXPECT_EQ(1, s.Count("diskinfo big.vmdk kind=3 size=" + std::to_string(size) + " a=65536 b=5")) << s.Joined();
  EXPECT_EQ(1, s.Count("item " + item + " size=" + std::to_string(size)));
  // The expected bytes of every extent that holds data, from the writes.
  std::map<unsigned long long, std::string> expected;
  for (const Write& w : writes) {
    for (unsigned long long at = w.offset; at < w.offset + w.length; ++at) {
      // Extents are numbered from 1: offset 2147479552, 4096 bytes below the split, divides to
      // 32767 and so belongs to extent 32768.
      unsigned long long number = at / kExtent + 1;
      std::string& bytes = expected[number];
      // An empty string marks an extent touched for the first time. It starts as zeros, because a
      // write may cover only part of it, and is cut at the end of the disk: extent 32785 gets 3584
      // bytes, not 65536.
      if (bytes.empty()) bytes.assign(std::min<unsigned long long>(kExtent, size - (number - 1) * kExtent), '\0');
      bytes[at % kExtent] = static_cast<char>(w.pattern);
    }
  }
  std::vector<unsigned long long> numbers;
  for (const auto& e : expected) numbers.push_back(e.first);
  // This checks the test's own table, so a changed write or extent size shows up here before the
  // stream is compared.
  EXPECT_EQ(std::vector<unsigned long long>({1, 2, 32768, 32769, 32785}), numbers);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.first);
    const std::string name = item + "\\Extent" + std::to_string(e.first);
    EXPECT_EQ(1, s.Count("item " + name + " size=" + std::to_string(e.second.size()))) << s.Joined();
    EXPECT_TRUE(e.second == s.content[name]);
  }
  // Together with the five matches by name above, this total proves that no extent was sent for
  // the unwritten ranges.
  EXPECT_EQ(5, s.Count("item " + item + "\\Extent"));
  EXPECT_EQ(1, s.Count("item " + item + "\\Extent32785 size=3584"));
  EXPECT_EQ(1, s.Count("diskdone big.vmdk"));
}

}  // namespace
