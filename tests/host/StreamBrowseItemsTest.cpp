// ls, dump and restore --include of the items a stream holds beside disks:
// a folder disk's nodes (files, folders, a link), configuration files, and
// an item that did not end complete, which is listed but not given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "CraftedStream.h"
#include "HostFixture.h"

namespace {

using hosttest::Dmhost;
using hosttest::RunResult;

class StreamBrowseItemsTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    hosttest::CraftedStream s(Path("coll.stream"));
    s.File("\\vm", "");
    s.Node("\\vm\\coll", 0, "");
    s.Node("\\vm\\coll\\sub", 2, "");
    s.Node("\\vm\\coll\\sub/a.txt", 1, "alpha");
    s.Node("\\vm\\coll\\sub/deeper", 2, "");
    s.Node("\\vm\\coll\\sub/deeper/b.txt", 1, "beta");
    s.Node("\\vm\\coll\\link", 3, "sub/a.txt");
    s.File("\\vm\\vm.vmx", "displayName = \"files-vm\"\n");
    s.FailedFile("\\vm\\broken.log", "part");
    s.Close();
  }
};

TEST_F(StreamBrowseItemsTest, AFolderDiskIsListedAndPickedFrom) {
  RunResult vm = Dmhost({"ls", Path("coll.stream"), "files-vm"});
  ASSERT_EQ(vm.exitCode, 0) << vm.err;
  EXPECT_EQ(vm.out, "broken.log\ncoll/\nvm.vmx\n");

  RunResult tree = Dmhost({"ls", Path("coll.stream"), "files-vm/coll", "-lR"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out,
            "lrw-r--r-- 0 0 9 2017-07-14 02:40:00 link -> sub/a.txt\n"
            "drw-r--r-- 0 0 0 2017-07-14 02:40:00 sub\n"
            "-rw-r--r-- 0 0 5 2017-07-14 02:40:00 sub/a.txt\n"
            "drw-r--r-- 0 0 0 2017-07-14 02:40:00 sub/deeper\n"
            "-rw-r--r-- 0 0 4 2017-07-14 02:40:00 sub/deeper/b.txt\n");

  const struct {
    const char* path;
    int exitCode;
    const char* out;
    const char* err;
  } dumps[] = {
      {"files-vm/coll/sub/deeper/b.txt", 0, "beta", ""},
      {"vm/vm.vmx", 0, "displayName = \"files-vm\"\n", ""},
      {"files-vm/broken.log", 1, "", "did not end complete in the stream"},
      {"files-vm/coll/sub", 2, "", "not a file"},
      {"files-vm/coll/nothing", 2, "", "no entry \"nothing\""},
  };
  for (const auto& d : dumps) {
    SCOPED_TRACE(d.path);
    RunResult r = Dmhost({"dump", Path("coll.stream"), d.path});
    EXPECT_EQ(r.exitCode, d.exitCode) << r.err;
    EXPECT_EQ(r.out, d.out);
    EXPECT_NE(r.err.find(d.err), std::string::npos) << r.err;
  }

  RunResult picked = Dmhost({"restore", Path("coll.stream"), "--to", Path("out"), "--include", "files-vm/coll/sub/**",
                             "--include", "files-vm/coll/link", "--exclude", "*/*/*/a.txt"});
  ASSERT_EQ(picked.exitCode, 0) << picked.err;
  EXPECT_EQ(testsupport::ReadFile(Path("out/vm/coll/sub/deeper/b.txt")), "beta");
  EXPECT_FALSE(testsupport::Exists(Path("out/vm/coll/sub/a.txt")));
  char target[64] = {};
  EXPECT_GT(readlink(Path("out/vm/coll/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "sub/a.txt");
  EXPECT_FALSE(testsupport::Exists(Path("out/vm/vm.vmx")));
}

}  // namespace
