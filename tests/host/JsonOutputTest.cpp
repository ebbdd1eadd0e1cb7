// --json: the summaries of copy and verify as the documented objects, read
// back by a JSON parser that is not ours (python3's), one object per line
// on standard output and nothing else there.
#include <cstdio>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7b1";

// `fields` of each JSON line of `json`, as python3's json module reads
// them, one line per object ("a b c"); "" when a line does not parse.
std::string Fields(const testsupport::TempDir& tmp, const std::string& json, const std::string& fields) {
  testsupport::WriteFile(tmp / "out.json", json);
  const std::string cmd = "python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n d=json.loads(l)\n print(" +
                          fields + ")' " + tmp / "out.json" + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  return pclose(p) == 0 ? out : "";
}

class JsonOutputTest : public HostFixture {};

TEST_F(JsonOutputTest, CopyAndVerifySummariesParse) {
  DiskLayout l;
  l.extentSize = 4096;
  l.extents = 8;
  l.data = {1, 5};
  l.zeroed = {2};
  MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});

  RunResult copy = Copy("full.stream", {"--extent-size", "4096", "--json"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_EQ(
      Fields(tmp_, copy.out,
             "d[\"command\"], d[\"succeeded\"], d[\"exitCode\"], d[\"vms\"], d[\"disks\"], "
             "d[\"configurationFiles\"], d[\"extentsSent\"], d[\"itemsNotWhole\"], d[\"notWhole\"], d[\"stream\"]"),
      "copy True 0 1 1 3 3 0 [] " + Path("full.stream") + "\n")
      << copy.out;

  RunResult verify = Dmhost({"verify", "--json", Path("full.stream")});
  ASSERT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_EQ(Fields(tmp_, verify.out,
                   "d[\"stream\"], d[\"verified\"], d[\"vms\"], d[\"disks\"], d[\"extents\"], d[\"holeBytes\"]"),
            Path("full.stream") + " True 1 1 3 4096\n")
      << verify.out;

  // A damaged stream: the object says why, and the exit says so too.
  std::string bytes = testsupport::ReadFile(Path("full.stream"));
  bytes[bytes.size() / 2] ^= 0x40;
  testsupport::WriteFile(Path("bad.stream"), bytes);
  RunResult bad = Dmhost({"verify", "--json", Path("bad.stream")});
  EXPECT_EQ(bad.exitCode, 1) << bad.err;
  EXPECT_EQ(Fields(tmp_, bad.out, "d[\"verified\"], \"mismatch\" in d[\"problem\"], d[\"offset\"] > 0"),
            "False True True\n")
      << bad.out;
}

// list --summary: one entry per disk, folder disk and file, not per extent;
// with --json, one object per VM and a closing one with the totals.
TEST_F(JsonOutputTest, ListSummaryIsATreeOfDisksAndFiles) {
  DiskLayout l;
  l.extentSize = 4096;
  l.extents = 8;
  l.data = {1, 5};
  l.zeroed = {2};
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  const std::string vmx = vm.folder + "/vm1.vmx";
  testsupport::WriteFile(vmx, testsupport::ReadFile(vmx) + "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"docs\"\n");
  testsupport::WriteFile(vm.folder + "/docs/a.txt", "abc");
  testsupport::WriteFile(vm.folder + "/docs/sub/b.txt", "defgh");
  ASSERT_EQ(Copy("full.stream", {"--extent-size", "4096"}).exitCode, 0);

  RunResult text = Dmhost({"list", "--summary", Path("full.stream")});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(LinesWith(text.out, "  disk " + vm.disks[0].name + ": size 32768, 3 extents, data 8192, holes 4096").size(),
            1u)
      << text.out;
  EXPECT_EQ(LinesWith(text.out, "  folder disk docs: size 8, 2 files, data 8").size(), 1u) << text.out;
  EXPECT_EQ(LinesWith(text.out, "  file vm1.vmx: size ").size(), 1u) << text.out;
  EXPECT_TRUE(LinesWith(text.out, "Extent").empty()) << "no line per extent:\n" << text.out;

  RunResult json = Dmhost({"list", "--summary", "--json", Path("full.stream")});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(Fields(tmp_, json.out,
                   "[(e[\"name\"], e[\"extents\"]) for e in d[\"disks\"]] if \"vm\" in d else "
                   "(d[\"vms\"], d[\"disks\"], d[\"folderDiskFiles\"], d[\"readToEnd\"])"),
            "[('" + vm.disks[0].name + "', 3)]\n(1, 2, 2, True)\n")
      << json.out;
  RunResult items = Dmhost({"list", "--json", Path("full.stream")});
  ASSERT_EQ(items.exitCode, 0) << items.err;
  EXPECT_NE(Fields(tmp_, items.out, "d.get(\"ended\", \"totals\")").find("complete\n"), std::string::npos) << items.out;
}

// volumes --json: an object per volume; none for a VM without volumes.
TEST_F(JsonOutputTest, VolumesAreObjects) {
  DiskLayout l;
  l.extentSize = 4096;
  l.extents = 2;
  TestVM vm = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
  testsupport::WriteFile(vm.folder + "/volumes/Data/readme.txt", "a folder volume\n");
  RunResult r = Dmhost({"volumes", "--snapshot", Snapshot(), "--vm", "vm1", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Fields(tmp_, r.out, "d[\"vm\"], d[\"name\"], d[\"kind\"], \"partition\" in d"),
            std::string(kGuid) + " Data folder False\n")
      << r.out;
}

}  // namespace
}  // namespace hosttest
