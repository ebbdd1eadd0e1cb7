// One VM that cannot be copied does not stop the others: the copy goes on,
// exits 1 and names the VM (once, also when its disks' requests failed in
// several streams of a set), its disk and the service's reason.
#include <unistd.h>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d8";
const char kGuid2[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d9";

// The parameter is the copy's --streams.
class FailedVMTest : public HostFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailedVMTest, TheOtherVMsAreCopiedAndTheFailedOneIsNamed) {
  DiskLayout l;
  l.data = {1, 2};
  TestVM broken = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}, {DiskKind::kRaw, l}});
  TestVM fine = MakeVM(Snapshot(), "vm2", kGuid2, {{DiskKind::kRaw, l}, {DiskKind::kRaw, l}});
  ASSERT_EQ(unlink(broken.disks[0].path.c_str()), 0);

  RunResult copy = Copy("s.stream", {"--streams", GetParam()});
  EXPECT_EQ(copy.exitCode, 1) << copy.err;
  EXPECT_NE(copy.err.find("1 of 2 VMs failed"), std::string::npos) << copy.err;
  std::vector<std::string> named = LinesWith(copy.err, kGuid);
  ASSERT_EQ(named.size(), 1u) << copy.err;
  EXPECT_NE(named[0].find("VM \"vm1\" "), std::string::npos) << named[0];
  EXPECT_NE(named[0].find("disk [" + broken.disks[0].name + "]"), std::string::npos) << named[0];
  EXPECT_NE(named[0].find("No such file or directory"), std::string::npos) << named[0];
  EXPECT_TRUE(LinesWith(copy.err, kGuid2).empty()) << copy.err;

  // The stream holds the VM that worked; closed as failed, it restores
  // with --force.
  RunResult restore = Restore("s.stream", "restored", true);
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(fine, Path("restored"), tmp_.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, FailedVMTest, ::testing::Values("1", "3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("Streams") + info.param;
                         });

}  // namespace
}  // namespace hosttest
