// A VM running on a depth-3 chain of delta disks (a hosted sparse base,
// a hosted sparse child made by qemu-img, a VMFS sparse child and a
// seSparse child on top) copied through the real plug-in and service: the
// copy equals qemu-img's raw conversion of the top disk. A broken chain is
// a disk the service cannot open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "DeltaImageWriter.h"
#include "ExtentFixture.h"

namespace {

using namespace extenttest;

const std::string kGuid = "564d0011-2233-4455-6677-8899aabbccdd";
constexpr uint64_t kSectors = 4 << 11;  // 4 MiB

void Shell(const std::string& command) { ASSERT_EQ(0, std::system((command + " >/dev/null").c_str())) << command; }

testsupport::TestGrain Grain(uint64_t grainBytes, uint64_t offset, char value) {
  testsupport::TestGrain g;
  g.index = offset / grainBytes;
  g.data.assign(grainBytes, value);
  return g;
}

class ExtentDeltaChainTest : public ExtentJob {
 protected:
  // base.vmdk <- snap-000001.vmdk (hosted) <- snap-000002.vmdk (COWD) <- snap-000003.vmdk (seSparse).
  void MakeChain() {
    VmSpec vm;
    vm.disks = {"snap-000003.vmdk"};
    WriteVm(vm);
    const std::string d = vmDir();
    Shell("cd " + d +
          " && qemu-img create -q -f vmdk base.vmdk 4M && qemu-io -f vmdk -c 'write -P 0x5a 0 192k' "
          "-c 'write -P 0x6b 1M 64k' -c 'write -P 0x7c 3M 64k' base.vmdk");
    Shell("cd " + d +
          " && qemu-img create -q -f vmdk -b base.vmdk -F vmdk snap-000001.vmdk && qemu-io -f vmdk "
          "-c 'write -P 0x11 64k 64k' -c 'write -P 0x12 2M 4k' snap-000001.vmdk");
    testsupport::WriteCowdExtent(d + "/snap-000002-delta.vmdk", kSectors, 128,
                                 {Grain(64 << 10, 0, 0x21), Grain(64 << 10, 1 << 20, 0x22)});
    testsupport::WriteFile(
        d + "/snap-000002.vmdk",
        testsupport::SparseDescriptor("vmfsSparse", "00000002", testsupport::CidOf(d + "/snap-000001.vmdk"),
                                      "snap-000001.vmdk", kSectors, "VMFSSPARSE", "snap-000002-delta.vmdk"));
    testsupport::TestGrain zero;
    zero.kind = testsupport::TestGrain::kZero;
    zero.index = (3 << 20) / 4096;  // masks the base's grain at 3 MiB
    testsupport::WriteSeSparseExtent(d + "/snap-000003-sesparse.vmdk", kSectors,
                                     {Grain(4096, 4096, 0x31), zero, Grain(4096, (3 << 20) + 65536, 0x32)});
    testsupport::WriteFile(d + "/snap-000003.vmdk",
                           testsupport::SparseDescriptor("seSparse", "00000003", "00000002", "snap-000002.vmdk",
                                                         kSectors, "SESPARSE", "snap-000003-sesparse.vmdk"));
  }
};

TEST_F(ExtentDeltaChainTest, ACopyOfTheTopDiskEqualsQemusRawConversion) {
  MakeChain();
  Shell("qemu-img convert -f vmdk -O raw " + vmDir() + "/snap-000003.vmdk " + machine_->root() + "/expected.raw");
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\snap-000003.vmdk")) << Log() << machine_->Log("VMINFO");
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  const std::string expected = testsupport::ReadFile(machine_->root() + "/expected.raw");
  ASSERT_EQ(4u << 20, expected.size());
  std::string rebuilt(expected.size(), '\0');
  ApplyExtents(s, "\\" + kGuid + "\\snap-000003.vmdk", &rebuilt);
  EXPECT_TRUE(expected == rebuilt);
  // Only the parents' files make the disk: none of them is sent as an item of its own.
  EXPECT_EQ(std::string::npos, s.Joined().find("base.vmdk")) << s.Joined();
}

// A job restarted from an extent: the chain is read from there on.
TEST_F(ExtentDeltaChainTest, ARestartFromAnExtentReadsThroughTheChainFromThere) {
  MakeChain();
  Shell("qemu-img convert -f vmdk -O raw " + vmDir() + "/snap-000003.vmdk " + machine_->root() + "/expected.raw");
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid + "\\snap-000003.vmdk", DiskOptions("snap-000003.vmdk", "", 17, false, "", false)))
      << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  const std::string item = "item \\" + kGuid + "\\snap-000003.vmdk\\Extent";
  EXPECT_EQ(0, s.Count(item + "2 ")) << s.Joined();
  EXPECT_EQ(1, s.Count(item + "17 ")) << s.Joined();
  const std::string expected = testsupport::ReadFile(machine_->root() + "/expected.raw");
  std::string rebuilt(expected.size(), '\0');
  ApplyExtents(s, "\\" + kGuid + "\\snap-000003.vmdk", &rebuilt);
  const size_t from = 16 * kExtent;
  EXPECT_TRUE(expected.substr(from) == rebuilt.substr(from));
}

TEST_F(ExtentDeltaChainTest, AMissingParentIsADiskTheServiceCannotOpen) {
  MakeChain();
  ASSERT_EQ(0, unlink((vmDir() + "/snap-000001.vmdk").c_str()));
  ASSERT_TRUE(Open());
  EXPECT_NE(0, Request(kGuid + "\\snap-000003.vmdk"));
  DecodedStream s = Finish(false);
  const std::string service = machine_->Log("VMINFO");
  EXPECT_NE(std::string::npos, service.find("GetFullMountInfo failed: code [23]")) << service;
  EXPECT_NE(std::string::npos, service.find("snap-000001.vmdk")) << service;
}

}  // namespace
