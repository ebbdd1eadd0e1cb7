// The figures a person reads after a copy and in `dmhost list`: counts in
// the singular or plural, the extents not sent told apart by why, and list
// totals that do not count a disk twice.
#include "CraftedStream.h"
#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7d8";

class FiguresTest : public HostFixture {
 protected:
  // Leaves full.stream behind for each test. The copy's extent size equals the layout's default of
  // 65536, so both count the same extents: 16 in all, 3 with data and 13 not allocated.
  void SetUp() override {
    DiskLayout l;
    l.extents = 16;
    l.data = {1, 2, 9};
    vm_ = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
    ASSERT_EQ(Copy("full.stream", {"--extent-size", "65536"}).exitCode, 0);
  }
  TestVM vm_;
};

TEST_F(FiguresTest, CopySummarySaysWhyExtentsWereNotSent) {
  // Extent 2 already held data, so a full copy still sends extents 1, 2 and 9, while a copy since
  // full.stream sends extent 2 alone and counts 15 unchanged. Starting at extent 3 leaves extent 9
  // to send: 1 sent, 13 not allocated and 2 skipped make 16.
  ChangeExtent(vm_.disks[0], 2, Change::kNewData, 5);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"full copy", {}, "in 3 extents; not sent: 13 extents (13 not allocated);"},
      {"since", {"--since", Path("full.stream")}, "in 1 extent; not sent: 15 extents (15 unchanged);"},
      {"start extent",
       {"--start-extent", vm_.disks[0].name + "=3"},
       "in 1 extent; not sent: 15 extents (13 not allocated, 2 before the start extent);"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--extent-size", "65536"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Copy("s" + std::to_string(++n) + ".stream", args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("copy: 1 VM, 1 disk, 3 configuration files; sent "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("read"), std::string::npos) << r.out;
  }
}

TEST_F(FiguresTest, ListTotalDoesNotAddTheDiskToItsExtents) {
  RunResult list = List("full.stream");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  uint64_t files = 0;
  for (const ListedItem& item : ParseList(list.out)) {
    // The item named after the disk itself is left out of the sum; its extents and the
    // configuration files make up the expected total.
    if (item.name != std::string("\\") + kGuid + "\\" + vm_.disks[0].name) files += item.size;
  }
  EXPECT_NE(list.out.find(", size " + std::to_string(files) + ", "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("disk sizes " + std::to_string(vm_.disks[0].size) + " (not added"), std::string::npos)
      << list.out;
}

TEST_F(FiguresTest, ListOfAStreamWithoutItemsShowsItsHeading) {
  {
    // The block destroys the writer before the list command opens the file.
    CraftedStream s(Path("empty.stream"));
    s.Close();
  }
  RunResult list = List("empty.stream");
  EXPECT_EQ(list.exitCode, 0) << list.err;
  // Position 0 means the heading comes first, with nothing printed ahead of it.
  EXPECT_EQ(list.out.find("ENDED"), 0u) << list.out;
  EXPECT_NE(list.out.find("total: 0 items"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace hosttest
