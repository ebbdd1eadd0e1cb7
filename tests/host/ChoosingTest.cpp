// How every command names VMs, disks and volumes: the one .vmx reading the
// service uses (disks in subfolders, "|XX" escapes, pass-through devices),
// one VM chooser and one volume chooser with the same case rule, refusals
// that list what there is, and what `vms` and `volumes` say of disks whose
// volumes cannot be listed.
#include <sys/stat.h>

#include "HostFixture.h"
#include "volumes/VolumeImages.h"

namespace hosttest {
namespace {

using volumetest::Shell;

const char kGuid[] = "564d1234-5678-90ab-cdef-1234567890ab";
const char kBios[] = "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab";
const char kOtherGuid[] = "564d1234-5678-90ab-cdef-1234567890cd";
const char kOtherBios[] = "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 cd";

class ChoosingTest : public HostFixture {
 protected:
  // A VM folder `folder` with `vmx` lines and the files it names.
  std::string WriteVM(const std::string& folder, const std::string& vmx) {
    const std::string dir = Snapshot() + "/" + folder;
    testsupport::WriteFile(dir + "/" + folder + ".vmx", vmx);
    return dir;
  }
  static std::string Text(const RunResult& r) { return r.out + r.err; }
};

// A disk in a subfolder of the VM folder is named as the .vmx names it,
// everywhere: `vms` reads it and --start-extent takes that name (its base
// name names no disk and is refused rather than ignored). A pass-through
// device is no disk and is passed over.
TEST_F(ChoosingTest, DisksAreNamedAsTheVmxNamesThem) {
  const std::string vm = WriteVM("sub", std::string("displayName = \"sub\"\nuuid.bios = \"") + kBios +
                                            "\"\n"
                                            "scsi0:0.fileName = \"top.raw\"\n"
                                            "scsi0:1.fileName = \"subfolder/x_1.raw\"\n"
                                            "scsi0:2.deviceType = \"scsi-passthru\"\n"
                                            "scsi0:2.fileName = \"/vmfs/devices/genscsi/naa.600\"\n");
  testsupport::MakeDirs(vm + "/subfolder");
  Shell("truncate -s 1M " + vm + "/top.raw " + vm + "/subfolder/x_1.raw");
  for (const char* at : {"0", "700000"}) {
    Shell("printf data | dd of=" + vm + "/subfolder/x_1.raw bs=1 seek=" + at + " conv=notrunc status=none");
  }

  RunResult listed = Dmhost({"vms", "--snapshot", Snapshot()});
  EXPECT_EQ(0, listed.exitCode) << Text(listed);
  ASSERT_EQ(1u, LinesWith(listed.out, "disk subfolder/x_1.raw").size()) << listed.out;
  EXPECT_NE(std::string::npos, LinesWith(listed.out, "disk subfolder/x_1.raw")[0].find("1.0 MiB")) << listed.out;
  EXPECT_TRUE(LinesWith(listed.out, "cannot").empty()) << listed.out;
  EXPECT_TRUE(LinesWith(listed.out, "disk /vmfs").empty()) << listed.out;
  EXPECT_EQ(1u, LinesWith(listed.out, "scsi-passthru").size()) << listed.out;

  // Extents of 64 KiB: the data at 700000 is in extent 11, the other in 1.
  RunResult copied = Copy("s.stream", {"--extent-size", "65536", "--start-extent", "subfolder/x_1.raw=11"});
  ASSERT_EQ(0, copied.exitCode) << Text(copied);
  std::vector<unsigned long> sent;
  const std::string prefix = "subfolder/x_1.raw\\Extent";
  for (const ListedItem& item : Extents("s.stream")) {
    const size_t at = item.name.find(prefix);
    if (at != std::string::npos) sent.push_back(std::stoul(item.name.substr(at + prefix.size())));
  }
  ASSERT_FALSE(sent.empty()) << List("s.stream").out;
  for (unsigned long extent : sent) EXPECT_LE(11u, extent);
  RunResult byBaseName = Copy("b.stream", {"--start-extent", "x_1.raw=11"});
  EXPECT_EQ(2, byBaseName.exitCode) << Text(byBaseName);
  EXPECT_NE(std::string::npos, byBaseName.err.find("no VM copied has a disk of that name (their disks: top.raw, "
                                                   "subfolder/x_1.raw)"))
      << byBaseName.err;
}

// --vm takes the same names in every command: GUID, display name (with the
// .vmx's escapes decoded), folder name, exactly or, when one VM only
// matches so, ignoring case. A name nothing matches lists the VMs there
// are; one several match lists them.
TEST_F(ChoosingTest, EveryCommandChoosesVMsAlike) {
  const std::string quoted =
      WriteVM("q", std::string("displayName = \"test |22quoted|22 |7C name\"\nuuid.bios = \"") + kBios + "\"\n");
  testsupport::WriteFile(quoted + "/volumes/C/a.txt", "q");
  const std::string db =
      WriteVM("dbfolder", std::string("displayName = \"Database Server\"\nuuid.bios = \"") + kOtherBios + "\"\n");
  testsupport::WriteFile(db + "/volumes/C/a.txt", "d");
  testsupport::WriteFile(Snapshot() + "/twin/twin.vmx",
                         "displayName = \"DATABASE SERVER\"\nuuid.bios = \"56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 "
                         "90 ef\"\n");
  struct Case {
    std::string vm;
    const char* guid;  // chosen; nullptr: refused
    const char* says;  // in the refusal
  } cases[] = {
      {"test \"quoted\" | name", kGuid, ""},
      {"TEST \"QUOTED\" | NAME", kGuid, ""},
      {"Database Server", kOtherGuid, ""},
      {"DBFOLDER", kOtherGuid, ""},
      {"{564D1234-5678-90AB-CDEF-1234567890CD}", kOtherGuid, ""},
      {"database server", nullptr, "names more than one VM; give its GUID:"},
      {"nobody", nullptr, "holds no VM named 'nobody' (by GUID, display name or folder name); its VMs:"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm);
    ++run;
    const std::string files = "f" + std::to_string(run) + ".stream";
    const std::string copied = "c" + std::to_string(run) + ".stream";
    for (const std::string command : {"volumes", "files", "copy"}) {
      SCOPED_TRACE(command);
      RunResult r = command == "volumes" ? Dmhost({"volumes", "--snapshot", Snapshot(), "--vm", c.vm})
                    : command == "files" ? Dmhost({"files", "--snapshot", Snapshot(), "--vm", c.vm, "--volume", "C",
                                                   "--out", Path(files), "/a.txt"})
                                         : Copy(copied, {"--vm", c.vm});
      if (!c.guid) {
        EXPECT_EQ(2, r.exitCode) << Text(r);
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        // The candidates are listed by GUID.
        EXPECT_NE(std::string::npos, r.err.find(kOtherGuid)) << r.err;
        continue;
      }
      EXPECT_EQ(0, r.exitCode) << Text(r);
      if (command == "volumes") {
        EXPECT_EQ(1u, LinesWith(r.out, "C ").size()) << r.out;
      } else {
        EXPECT_FALSE(LinesWith(List(command == "files" ? files : copied).out, c.guid).empty());
      }
    }
  }
}

// --volume: exact first (volumes "C" and "c" are two), then ignoring case
// when that names one volume; several that match only so are listed.
TEST_F(ChoosingTest, VolumesAreChosenExactlyFirst) {
  const std::string vm = WriteVM("web", std::string("displayName = \"web\"\nuuid.bios = \"") + kBios + "\"\n");
  for (const char* name : {"C", "c", "Data", "DATA", "Logs"}) {
    testsupport::WriteFile(vm + "/volumes/" + name + "/which.txt", name);
  }
  struct Case {
    const char* volume;
    const char* content;  // of which.txt in the stream; nullptr refused
  } cases[] = {{"C", "C"}, {"c", "c"}, {"DATA", "DATA"}, {"logs", "Logs"}, {"data", nullptr}, {"D", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const std::string stream = std::string("v-") + c.volume + ".stream";
    RunResult r = Dmhost(
        {"files", "--snapshot", Snapshot(), "--vm", "web", "--volume", c.volume, "--out", Path(stream), "/which.txt"});
    if (!c.content) {
      EXPECT_EQ(2, r.exitCode) << Text(r);
      const std::string expect =
          std::string(c.volume) == "data"
              ? "names more than one volume of VM " + std::string(kGuid) + " when case is ignored"
              : "has no guest volume 'D' (volumes: C, DATA, Data, Logs, c)";
      EXPECT_NE(std::string::npos, r.err.find(expect)) << r.err;
      continue;
    }
    ASSERT_EQ(0, r.exitCode) << Text(r);
    const std::string back = std::string("back-") + c.volume;
    RunResult restored = Restore(stream, back);
    ASSERT_EQ(0, restored.exitCode) << Text(restored);
    const std::string folder = Path(back + "/" + std::string(kGuid));
    std::string found;
    for (const char* name : {"C", "c", "Data", "DATA", "Logs"}) {
      const std::string file = folder + "/" + name + "/which.txt";
      if (testsupport::Exists(file)) found += testsupport::ReadFile(file);
    }
    EXPECT_EQ(c.content, found);
  }
}

TEST_F(ChoosingTest, AnUnknownOptionSuggestsTheNearestOne) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"copy", "--snaphot", "x"}, "unknown option '--snaphot'; did you mean --snapshot?"},
      {{"vms", "--snapshots", "x"}, "unknown option '--snapshots'; did you mean --snapshot?"},
      {{"files", "--volum", "x"}, "unknown option '--volum'; did you mean --volume?"},
      {{"restore", "-to", "x"}, "unknown option '-to'; did you mean --to?"},
      {{"copy", "--used-blocks"}, "unknown option '--used-blocks'; did you mean --used-blocks-only?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    RunResult r = Dmhost(c.args);
    EXPECT_EQ(2, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
  RunResult far = Dmhost({"copy", "--bogus"});
  EXPECT_EQ(std::string::npos, far.err.find("did you mean")) << far.err;
}

}  // namespace
}  // namespace hosttest
