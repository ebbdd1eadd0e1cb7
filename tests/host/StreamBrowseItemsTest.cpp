// ls, dump and restore --include of the items a stream holds beside disks:
// a folder disk's nodes (files, folders, a link), configuration files, and
// an item that did not end complete, which is listed but not given back;
// and the entries of a `files` stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "CraftedStream.h"
#include "HostFixture.h"

namespace {

using hosttest::Dmhost;
using hosttest::RunResult;

// Each test starts from a stream crafted item by item in SetUp, so one small stream can hold every
// node kind as well as an item that failed.
class StreamBrowseItemsTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    hosttest::CraftedStream s(Path("coll.stream"));
    s.File("\\vm", "");
    // The number is the node's kind, as the long listing below bears out: 1 is listed as a file, 2
    // as a folder, 3 as a link, and 0 is the folder disk itself. The last argument is a file's
    // content or a link's target.
    s.Node("\\vm\\coll", 0, "");
    s.Node("\\vm\\coll\\sub", 2, "");
    // Names inside the folder disk go on with "/" after the first level, while the levels above
    // are parted by a backslash.
    s.Node("\\vm\\coll\\sub/a.txt", 1, "alpha");
    s.Node("\\vm\\coll\\sub/deeper", 2, "");
    s.Node("\\vm\\coll\\sub/deeper/b.txt", 1, "beta");
    s.Node("\\vm\\coll\\link", 3, "sub/a.txt");
    // The display name lets the tests write files-vm where the item names say vm; both forms are
    // used below.
    s.File("\\vm\\vm.vmx", "displayName = \"files-vm\"\n");
    s.FailedFile("\\vm\\broken.log", "part");
    s.Close();
  }
};

TEST_F(StreamBrowseItemsTest, AFolderDiskIsListedAndPickedFrom) {
  RunResult vm = Dmhost({"ls", Path("coll.stream"), "files-vm"});
  ASSERT_EQ(vm.exitCode, 0) << vm.err;
  // Sorted by name, not in stream order: broken.log was added last and comes first.
  EXPECT_EQ(vm.out, "broken.log\ncoll/\nvm.vmx\n");

  RunResult tree = Dmhost({"ls", Path("coll.stream"), "files-vm/coll", "-lR"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  // A link's size is the length of its target: "sub/a.txt" has 9 characters.
  EXPECT_EQ(tree.out,
            "lrw-r--r-- 0 0 9 2017-07-14 02:40:00 link -> sub/a.txt\n"
            "drw-r--r-- 0 0 0 2017-07-14 02:40:00 sub\n"
            "-rw-r--r-- 0 0 5 2017-07-14 02:40:00 sub/a.txt\n"
            "drw-r--r-- 0 0 0 2017-07-14 02:40:00 sub/deeper\n"
            "-rw-r--r-- 0 0 4 2017-07-14 02:40:00 sub/deeper/b.txt\n");

  // Exit code 1 is for an item that is there but incomplete, 2 for a path that names no file.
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
    // An empty `err` is found at position 0, so the rows that succeed check nothing here.
    EXPECT_NE(r.err.find(d.err), std::string::npos) << r.err;
  }

  // The exclude wins over the include: files-vm/coll/sub/a.txt matches both and stays out, while
  // b.txt lies one level deeper and is kept.
  RunResult picked = Dmhost({"restore", Path("coll.stream"), "--to", Path("out"), "--include", "files-vm/coll/sub/**",
                             "--include", "files-vm/coll/link", "--exclude", "*/*/*/a.txt"});
  ASSERT_EQ(picked.exitCode, 0) << picked.err;
  // The restored tree uses the item name vm, not the display name given in the pattern.
  EXPECT_EQ(testsupport::ReadFile(Path("out/vm/coll/sub/deeper/b.txt")), "beta");
  EXPECT_FALSE(testsupport::Exists(Path("out/vm/coll/sub/a.txt")));
  // readlink adds no terminating zero; the zeroed buffer, read one byte short, supplies it.
  char target[64] = {};
  EXPECT_GT(readlink(Path("out/vm/coll/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "sub/a.txt");
  EXPECT_FALSE(testsupport::Exists(Path("out/vm/vm.vmx")));
}

}  // namespace

namespace {

// A `files` stream: its entries are listed under their volume, and a file
// and a folder are taken out of it.
TEST(StreamBrowseFileEntries, AFilesStreamIsListedAndPickedFrom) {
  testsupport::TempDir dir;
  const std::string volume = dir / "snap/vm1/volumes/C";
  testsupport::WriteFile(volume + "/readme.txt", "hello\n");
  testsupport::WriteFile(volume + "/docs/a.txt", "doc\n");
  ASSERT_EQ(symlink("readme.txt", (volume + "/link").c_str()), 0);
  testsupport::WriteFile(dir / "snap/vm1/vm1.vmx",
                         "displayName = \"vm1\"\nuuid.bios = \"564d1234567890abcdef1234567890a1\"\n");
  RunResult copied = Dmhost({"files", "--snapshot", dir / "snap", "--vm", "vm1", "--volume", "C", "--out",
                             dir / "f.stream", "--progress", "never", "/"});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  // The VM goes by its uuid.bios from the .vmx, written with dashes, in paths into the stream and
  // in the restored tree.
  const std::string vm = "564d1234-5678-90ab-cdef-1234567890a1";

  RunResult ls = Dmhost({"ls", dir / "f.stream", vm + "/C", "-R"});
  ASSERT_EQ(ls.exitCode, 0) << ls.err;
  // Without -l a folder is marked by a trailing slash.
  EXPECT_EQ(ls.out, "docs/\ndocs/a.txt\nlink\nreadme.txt\n");
  RunResult dumped = Dmhost({"dump", dir / "f.stream", vm + "/C/docs/a.txt"});
  ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
  EXPECT_EQ(dumped.out, "doc\n");

  // A folder named without a wildcard brings what is below it.
  RunResult picked = Dmhost(
      {"restore", dir / "f.stream", "--to", dir / "out", "--include", vm + "/C/docs", "--include", vm + "/C/link"});
  ASSERT_EQ(picked.exitCode, 0) << picked.err;
  EXPECT_EQ(testsupport::ReadFile(dir / "out/" + vm + "/C/docs/a.txt"), "doc\n");
  // The link is restored as a link and does not pull in the file it points to.
  EXPECT_FALSE(testsupport::Exists(dir / "out/" + vm + "/C/readme.txt"));
  char target[64] = {};
  EXPECT_GT(readlink((dir / "out/" + vm + "/C/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "readme.txt");
}

}  // namespace
