// A restore holds descriptors for the image it writes now, not for every
// image of the stream: a thousand disks restore under a limit of 256 open
// files (soft and hard alike, so raising the soft limit cannot hide a
// leak), into a new folder and again over that restore.
#include <sys/resource.h>

#include <string>

#include "CraftedStream.h"
#include "HostFixture.h"

namespace hosttest {
namespace {

const int kVms = 10;
const int kDisksPerVm = 100;
const uint64_t kFiles = 256;

std::string DiskName(int d) { return "disk-" + std::to_string(d) + ".img"; }
std::string Content(int v, int d) { return std::string(512, static_cast<char>('a' + (v * 7 + d) % 26)); }

class ManyDisksRestoreTest : public HostFixture {};

TEST_F(ManyDisksRestoreTest, AThousandDisksUnderALimitOf256OpenFiles) {
  {
    CraftedStream s(Path("many.stream"));
    for (int v = 0; v < kVms; ++v) {
      const std::string vm = "vm" + std::to_string(v);
      s.File("\\" + vm + "\\" + vm + ".vmx", "displayName = \"" + vm + "\"\n");
      for (int d = 0; d < kDisksPerVm; ++d) {
        const std::string disk = "\\" + vm + "\\" + DiskName(d);
        s.DiskInfo(vm, DiskName(d), 4096, 4096);
        s.Disk(disk, 4096, 4096);
        s.Item(disk + "\\Extent1", 4096, {Data(Content(v, d)), Hole(4096 - 512)});
      }
    }
    s.Close();
  }
  const std::vector<Limit> limits = {{RLIMIT_NOFILE, kFiles, kFiles}};
  for (const char* round : {"into a new folder", "over that restore"}) {
    SCOPED_TRACE(round);
    RunResult r = DmhostLimited(limits, {"restore", Path("many.stream"), "--to", Path("r"), "--progress", "never"});
    ASSERT_EQ(0, r.exitCode) << r.err.substr(0, 2000);
    EXPECT_NE(std::string::npos, r.out.find("10 VMs, 1000 disks")) << r.out.substr(0, 2000);
    for (int v = 0; v < kVms; ++v) {
      const std::string folder = Path("r") + "/vm" + std::to_string(v);
      EXPECT_EQ("displayName = \"vm" + std::to_string(v) + "\"\n",
                testsupport::ReadFile(folder + "/vm" + std::to_string(v) + ".vmx"));
      for (int d = 0; d < kDisksPerVm; ++d) {
        ASSERT_EQ(Content(v, d) + std::string(4096 - 512, '\0'),
                  testsupport::ReadFile(folder + "/" + DiskName(d) + ".raw"))
            << v << "/" << d;
      }
    }
  }
}

}  // namespace
}  // namespace hosttest
