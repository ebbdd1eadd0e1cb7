// A VM that took a snapshot of its own between two copies: its .vmx names
// a delta disk on top of the disk the first copy recorded. The incremental
// copy still starts from the first copy's change id (the chain's base is
// the same disk), sends only the delta's extents, and restores onto the
// first restore equal to qemu-img's conversion of the delta.
#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7e2";

class DeltaChainCopyTest : public HostFixture {
 protected:
  void SetUp() override {
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img is not installed";
  }
};

TEST_F(DeltaChainCopyTest, AnIncrementalAfterTheVMsOwnSnapshotSendsOnlyTheDelta) {
  DiskLayout l;
  l.extents = 32;
  l.data = {1, 2, 3, 9};
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kVmdkFlat, l}, {DiskKind::kRaw, l}});
  ASSERT_EQ(Copy("full.stream", {"--extent-size", "65536"}).exitCode, 0);
  ASSERT_EQ(Restore("full.stream", "restored").exitCode, 0);

  AddDelta(&vm, 0, {2, 20}, 500);
  RunResult incr = Copy("incr.stream", {"--extent-size", "65536", "--since", Path("full.stream")});
  ASSERT_EQ(incr.exitCode, 0) << incr.err;
  EXPECT_NE(incr.err.find("disk \"vm1-0-000001.vmdk\" of VM " + std::string(kGuid) + ": the changes since change id "),
            std::string::npos)
      << incr.err;
  std::vector<ListedItem> extents = Extents("incr.stream");
  ASSERT_EQ(extents.size(), 2u) << List("incr.stream").out;
  EXPECT_NE(extents[0].name.find("\\vm1-0-000001.vmdk\\Extent2"), std::string::npos) << extents[0].name;
  EXPECT_NE(extents[1].name.find("\\vm1-0-000001.vmdk\\Extent20"), std::string::npos) << extents[1].name;

  RunResult restore = Restore("incr.stream", "restored");
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(CompareVM(vm, Path("restored"), tmp_.path()), "");
  EXPECT_FALSE(testsupport::Exists(Path("restored") + "/" + kGuid + "/vm1-0.vmdk.raw"))
      << "the base's image took the delta's name";

  // The next incremental starts from the delta's own change id.
  RunResult again = Copy("again.stream", {"--extent-size", "65536", "--since", Path("incr.stream")});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(Extents("again.stream").size(), 0u) << List("again.stream").out;
}

}  // namespace
}  // namespace hosttest
