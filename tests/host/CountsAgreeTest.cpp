// One stream, one count: what copy and run say they wrote is what list,
// verify and restore say the stream holds. A VM whose header comes once
// per reader is one VM; a folder disk is a disk, and its files are no
// configuration files.
#include <regex>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuidA[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7f1";
const char kGuidB[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7f2";

struct Counts {
  int vms = -1, disks = -1, files = -1;
  bool operator==(const Counts& o) const { return vms == o.vms && disks == o.disks && files == o.files; }
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.vms << " VMs, " << c.disks << " disks, " << c.files << " configuration files";
}

// The counts in `text` as `pattern` (three groups: VMs, disks, files) finds them.
Counts Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  Counts c;
  if (std::regex_search(text, m, std::regex(pattern))) {
    c.vms = std::stoi(m[1]);
    c.disks = std::stoi(m[2]);
    c.files = std::stoi(m[3]);
  }
  return c;
}

class CountsAgreeTest : public HostFixture {
 protected:
  // list, verify and restore of `stream` each agree with `written`.
  void ExpectReadersAgree(const std::string& stream, const Counts& written) {
    RunResult list = List(stream);
    EXPECT_EQ(Find(list.out, R"(VMs (\d+), disks (\d+), extents \d+, configuration files (\d+))"), written) << list.out;
    RunResult verify = Verify(stream);
    EXPECT_EQ(Find(verify.out, R"(verified: (\d+) VMs?, (\d+) disks?, \d+ extents?, (\d+) configuration files?)"),
              written)
        << verify.out;
    RunResult restore = Restore(stream, stream + ".restored");
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(Find(restore.out, R"(restore: (\d+) VMs?, (\d+) disks? \(\d+ extents?\), (\d+) configuration files?)"),
              written)
        << restore.out;
  }
};

TEST_F(CountsAgreeTest, CopyRunListVerifyAndRestoreCountOneStreamAlike) {
  DiskLayout l;
  l.extentSize = 65536;
  l.extents = 4;
  l.data = {1, 3};
  TestVM a = MakeVM(Snapshot(), "vmA", kGuidA, {{DiskKind::kRaw, l}});
  MakeVM(Snapshot(), "vmB", kGuidB, {{DiskKind::kRaw, l}, {DiskKind::kVmdkFlat, l}});
  // A folder disk with three files beside vmA's image disk.
  const std::string vmx = a.folder + "/vmA.vmx";
  testsupport::WriteFile(vmx, testsupport::ReadFile(vmx) + "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"docs\"\n");
  for (const char* f : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt"}) {
    testsupport::WriteFile(a.folder + "/" + f, std::string("the file ") + f + "\n");
  }

  RunResult copy = Copy("copy.stream", {"--extent-size", "65536"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  // Two VMs, four disks (one a folder disk), three configuration files each.
  const Counts all{2, 4, 6};
  EXPECT_EQ(Find(copy.out, R"(copy: (\d+) VMs?, (\d+) disks?, (\d+) configuration files?, 3 folder-disk files;)"), all)
      << copy.out;
  ExpectReadersAgree("copy.stream", all);

  // run, with an extent job for vmB alone.
  testsupport::MakeDirs(Path("jobresults"));
  testsupport::WriteFile(
      Path("settings.xml"),
      "<settings>\n"
      "  <section name=\"Platform\">\n"
      "    <value name=\"sPhysicalMachineName\">sn1</value>\n"
      "    <value name=\"sJobResultsDir\">jobresults</value>\n"
      "    <value name=\"sBaseDir\">.</value>\n"
      "    <value name=\"sRealmServerHostName\">localhost</value>\n"
      "  </section>\n"
      "  <section name=\"Logging\"><value name=\"sLogDir\">logs</value></section>\n"
      "  <section name=\"VirtualDisk\"><value name=\"nExtentSize\">65536</value></section>\n"
      "  <section name=\"ChangeTracking\"><value name=\"sStateDir\">state</value></section>\n"
      "  <section name=\"Snapshots\"><snapshot archiveFileId=\"1\" jobId=\"1\" dir=\"snapshot\"/></section>\n"
      "  <section name=\"Application\"><application id=\"1\" realmId=\"1\" clientId=\"2\"/></section>\n"
      "  <section name=\"Clients\"><client name=\"sn1\" id=\"2\"/></section>\n"
      "  <section name=\"Jobs\"><job id=\"1\"/></section>\n"
      "</settings>\n");
  testsupport::WriteFile(Path("job.xml"), std::string("<job reader=\"extent\" jobId=\"1\">\n"
                                                      "  <setters instanceType=\"100\" mountType=\"0\" "
                                                      "blockLevel=\"false\" shortClientName=\"sn1\"/>\n"
                                                      "  <init realmId=\"1\" appId=\"1\" storeNodeName=\"sn1\"/>\n"
                                                      "  <archiveFile id=\"1\" archiveGroupId=\"1\" copyId=\"1\" "
                                                      "realmId=\"1\">\n"
                                                      "    <request path=\"") +
                                              kGuidB + "\"/>\n  </archiveFile>\n</job>\n");
  RunResult run = Dmhost({"run", "--settings", Path("settings.xml"), "--job", Path("job.xml"), "--out",
                          Path("run.stream"), "--progress", "never"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Counts one{1, 2, 3};
  EXPECT_EQ(Find(run.out, R"(run: (\d+) VMs?, (\d+) disks?, (\d+) configuration files?;)"), one) << run.out;
  ExpectReadersAgree("run.stream", one);
}

}  // namespace
}  // namespace hosttest
