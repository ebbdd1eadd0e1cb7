// What a damaged disk hides from the guest volumes reaches the user: `vms`,
// `volumes` and `copy --volumes` name the disk and the reason on standard
// error and exit 1, and list or copy what the other disks hold. `vms` asks
// the service for the volumes (partitions and folders alike) and shows a
// folder disk as a folder.
#include "HostFixture.h"
#include "volumes/VolumeImages.h"

namespace hosttest {
namespace {

using volumetest::Shell;

const char kGuid[] = "564d1234-5678-90ab-cdef-1234567890ab";

class VolumeDamageTest : public HostFixture {};

TEST_F(VolumeDamageTest, OverlappingPartitionsAreNamedWithTheReason) {
  for (const char* tool : {"sfdisk", "mkfs.ext4"}) {
    if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
  }
  const std::string vm = Snapshot() + "/two";
  testsupport::WriteFile(vm + "/two.vmx", std::string("displayName = \"two\"\nuuid.bios = \"") + kGuid +
                                              "\"\nscsi0:0.fileName = \"good.img\"\nscsi0:1.fileName = \"bad.img\"\n"
                                              "scsi0:2.fileName = \"files\"\n");
  testsupport::WriteFile(vm + "/files/a.txt", "a");
  const std::string good = vm + "/good.img";
  Shell("truncate -s 12M " + good +
        " && echo 'start=2048, size=16384, type=83' | sfdisk --no-reread --no-tell-kernel -q " + good +
        " && mkfs.ext4 -q -F -L root -E offset=1048576 " + good + " 8M");
  // Two MBR entries whose ranges overlap: sectors 2048+8192 and 4096+8192.
  const std::string bad = vm + "/bad.img";
  Shell("truncate -s 12M " + bad);
  const std::string entries = std::string("\x00\x00\x00\x00\x83\x00\x00\x00\x00\x08\x00\x00\x00\x20\x00\x00", 16) +
                              std::string("\x00\x00\x00\x00\x83\x00\x00\x00\x00\x10\x00\x00\x00\x20\x00\x00", 16);
  volumetest::PutBytes(bad, 446, entries);
  volumetest::PutBytes(bad, 510, "\x55\xaa");
  const std::string reason = "disk bad.img has no guest volumes: ";

  RunResult vms = Dmhost({"vms", "--snapshot", Snapshot()});
  EXPECT_EQ(1, vms.exitCode) << vms.out << vms.err;
  EXPECT_EQ(1u, LinesWith(vms.out, "volume root ").size()) << vms.out;
  ASSERT_EQ(1u, LinesWith(vms.out, "disk files ").size()) << vms.out;
  EXPECT_NE(std::string::npos, LinesWith(vms.out, "disk files ")[0].find("folder")) << vms.out;
  EXPECT_TRUE(LinesWith(vms.out, "cannot be read").empty()) << vms.out;
  ASSERT_EQ(1u, LinesWith(vms.err, reason).size()) << vms.err;
  EXPECT_NE(std::string::npos, LinesWith(vms.err, reason)[0].find("overlap")) << vms.err;

  RunResult volumes = Dmhost({"volumes", "--snapshot", Snapshot(), "--vm", "two"});
  EXPECT_EQ(1, volumes.exitCode) << volumes.out << volumes.err;
  EXPECT_EQ(1u, LinesWith(volumes.out, "root ").size()) << volumes.out;
  ASSERT_EQ(1u, LinesWith(volumes.err, reason).size()) << volumes.err;
  EXPECT_NE(std::string::npos, LinesWith(volumes.err, reason)[0].find("overlap")) << volumes.err;

  RunResult copied = Copy("v.stream", {"--volumes"});
  EXPECT_EQ(1, copied.exitCode) << copied.err;
  ASSERT_EQ(1u, LinesWith(copied.err, reason).size()) << copied.err;
  EXPECT_NE(std::string::npos, LinesWith(copied.err, reason)[0].find("its volumes are not copied")) << copied.err;
  EXPECT_EQ(1u, LinesWith(copied.err, "the volumes of 1 disk(s) were not copied").size()) << copied.err;
  // What could be copied was, and the stream is whole.
  RunResult verified = Verify("v.stream");
  EXPECT_EQ(0, verified.exitCode) << verified.out << verified.err;
  EXPECT_FALSE(LinesWith(List("v.stream").out, "\\Extent").empty());
}

}  // namespace
}  // namespace hosttest
