// A guest volume in an LVM2 logical volume whose group spans two disks of
// the VM, laid out by lvm2 itself (volumes/LvmImages.h): the service offers
// the LV as a volume of its own, `dmhost volumes` lists it with the disks
// its group lies on, and `dmhost files` copies it out through the real
// plug-in, reading both sparse VMDKs in place. Without one of the disks the
// missing PV is named, and LVs of layouts it cannot map are refused by
// name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "volumes/LvmImages.h"
#include "volumes/VolumeImages.h"

namespace {

using volumetest::Shell;

int RunIn(const std::string& dir, const std::string& command, std::string* out) {
  const int status = std::system(("cd " + dir + " && " + command + " >" + dir + "/run.txt 2>&1").c_str());
  *out = testsupport::ReadFile(dir + "/run.txt");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Dmhost() { return std::string(VS_BUILD_BIN_DIR) + "/dmhost"; }

std::string Vmx(const std::vector<std::string>& disks) {
  std::string vmx =
      "displayName = \"web02\"\nuuid.bios = \"564d1234567890abcdef1234567890ac\"\nscsi0.present = \"TRUE\"\n";
  for (size_t i = 0; i < disks.size(); ++i) {
    const std::string dev = "scsi0:" + std::to_string(i);
    vmx += dev + ".present = \"TRUE\"\n" + dev + ".fileName = \"" + disks[i] + "\"\n";
  }
  return vmx;
}

const char kThinLvs[] = R"(
pool { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa1" status = ["READ", "WRITE", "VISIBLE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 4 type = "thin-pool" metadata = "pool_tmeta" pool = "pool_tdata"
    transaction_id = 1 chunk_size = 128 discards = "passdown" zero_new_blocks = 1 } }
pool_tmeta { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa2" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 1 type = "striped" stripe_count = 1 stripes = ["pv0", 30] } }
pool_tdata { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa3" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 4 type = "striped" stripe_count = 1 stripes = ["pv0", 31] } }
lvol0_pmspare { id = "pooool-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa4" status = ["READ", "WRITE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 1 type = "striped" stripe_count = 1 stripes = ["pv0", 35] } }
th { id = "ththth-aaaa-aaaa-aaaa-aaaa-aaaa-aaaaa1" status = ["READ", "WRITE", "VISIBLE"] flags = [] segment_count = 1
  segment1 { start_extent = 0 extent_count = 16 type = "thin" thin_pool = "pool" transaction_id = 0 device_id = 1 } }
)";

TEST(LogicalVolume, GroupOverTwoVmdksGivesItsFilesAndNamesAMissingPv) {
  std::string why;
  if (!volumetest::LvmAvailable(&why)) GTEST_SKIP() << why;
  for (const char* tool : {"sgdisk", "qemu-img", "mkfs.ext4"}) {
    if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
  }
  testsupport::TempDir dir;
  const std::string tree = dir / "tree";
  Shell("set -e; mkdir -p " + tree + "/etc/sub " + tree + "/home/bob && cd " + tree +
        " && printf 'alpha\\n' > etc/a.conf && head -c 3000000 /dev/urandom > home/big.bin"
        " && truncate -s 2M home/sparse.bin && printf middle | dd of=home/sparse.bin bs=1 seek=1048576 conv=notrunc"
        " status=none && ln -s ../etc/a.conf home/link && chmod 0700 home/bob && chown 1234:5678 home/big.bin"
        " && find . -depth -exec touch -h -d '2011-05-06 07:08:09' {} +");
  const std::string vg = "vgfl" + std::to_string(getpid());
  const std::string d0 = dir / "d0.raw", d1 = dir / "d1.raw";
  for (const std::string& d : {d0, d1})
    Shell("truncate -s 48M " + d + " && sgdisk -o -n 1:2048:+40M " + d + " >/dev/null");
  volumetest::MakeExtImage(dir / "lin.ext4", "mkfs.ext4", "", tree, 32);
  {
    volumetest::LvmDisks disks({{d0, 1 << 20, 40 << 20}, {d1, 1 << 20, 40 << 20}}, vg, "", "-s 1M");
    disks.Lvm("lvcreate", "-an -Zn -L 24M -n lin " + vg + " %0");
    disks.Lvm("lvextend", "-L +8M " + vg + "/lin %1");
    disks.PlaceIntoLv("lin", dir / "lin.ext4");
    // A thin pool and a thin LV, which lvm2 makes only with device-mapper:
    // as metadata text, loaded by vgcfgrestore.
    disks.Lvm("vgcfgbackup", "-f " + dir / "vg.txt " + vg);
    std::string text = testsupport::ReadFile(dir / "vg.txt");
    const size_t at = text.find("logical_volumes {");
    ASSERT_NE(std::string::npos, at);
    text.insert(at + 17, kThinLvs);
    testsupport::WriteFile(dir / "vg.txt", text);
    disks.Lvm("vgcfgrestore", "--force -f " + dir / "vg.txt " + vg);
  }
  const std::string vm = dir / "snap/web02";
  testsupport::MakeDirs(vm);
  Shell("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " + d0 + " " + vm + "/web02.vmdk && " +
        "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " + d1 + " " + vm + "/web02_1.vmdk");
  testsupport::WriteFile(vm + "/web02.vmx", Vmx({"web02.vmdk", "web02_1.vmdk"}));

  // The thin LVs are named with their reason, which the exit status
  // carries; the LV that can be read is listed.
  std::string out;
  ASSERT_EQ(1, RunIn(dir.path(), Dmhost() + " volumes --snapshot snap --vm web02", &out)) << out;
  for (const char* refused : {"pool (segment type thin-pool) is not read: a thin pool cannot be read here",
                              "th (segment type thin) is not read: a thin LV cannot be read here"}) {
    EXPECT_NE(std::string::npos, out.find("LV " + vg + "/" + refused)) << out;
  }
  EXPECT_EQ(std::string::npos, out.find("pool_t")) << out;
  const std::string name = vg + "-lin";
  const size_t row = out.find(name + " ");
  ASSERT_NE(std::string::npos, row) << out;
  const std::string line = out.substr(row, out.find('\n', row) - row);
  EXPECT_NE(std::string::npos, line.find(" ext4 ")) << line;
  EXPECT_NE(std::string::npos, line.find("32.0 MiB")) << line;
  EXPECT_NE(std::string::npos, line.find(" " + vg + "/lin@web02.vmdk#p1,web02_1.vmdk#p1 ")) << line;

  ASSERT_EQ(0, RunIn(dir.path(),
                     Dmhost() + " files --snapshot snap --vm web02 --volume " + name + " --out all.stream /", &out))
      << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore all.stream --to all", &out)) << out;
  const std::string back = dir / ("all/564d1234-5678-90ab-cdef-1234567890ac/" + name);
  EXPECT_EQ(0, RunIn(dir.path(), "diff -r --no-dereference -x lost+found " + tree + " " + back, &out)) << out;
  const std::string listing =
      "find . -mindepth 1 -path ./lost+found -prune -o -printf '%P %y %m %U:%G %T@ %l\\n' | sort";
  std::string source, restored;
  ASSERT_EQ(0, RunIn(dir.path(), "cd " + tree + " && " + listing, &source));
  ASSERT_EQ(0, RunIn(dir.path(), "cd " + back + " && " + listing, &restored));
  EXPECT_EQ(source, restored);

  // Its blocks: `copy --volumes` writes the LV's bytes, which restore as
  // the file-system image that was placed into it.
  std::istringstream words(line);
  std::string guid;
  words >> guid >> guid;
  ASSERT_EQ(1, RunIn(dir.path(), Dmhost() + " copy --snapshot snap --out volumes.stream --volumes", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("th (segment type thin) is not read")) << out;
  ASSERT_EQ(0, RunIn(dir.path(), Dmhost() + " restore volumes.stream --to raw", &out)) << out;
  EXPECT_EQ(0,
            RunIn(dir.path(),
                  "cmp " + dir / "lin.ext4" + " " + dir / ("raw/564d1234-5678-90ab-cdef-1234567890ac/" + guid + ".raw"),
                  &out))
      << out;

  // Without the second disk the LV is not offered, and the PV it lacks is
  // named.
  testsupport::WriteFile(vm + "/web02.vmx", Vmx({"web02.vmdk"}));
  RunIn(dir.path(), Dmhost() + " volumes --snapshot snap --vm web02", &out);
  EXPECT_EQ(std::string::npos, out.find(name + " ")) << out;
  EXPECT_NE(std::string::npos, out.find("volume group " + vg + ": PV pv1 (")) << out;
  EXPECT_NE(std::string::npos, out.find("is on none of the VM's disks")) << out;
}

}  // namespace
