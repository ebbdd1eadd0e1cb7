// `dmhost volumes`, `dmhost copy --volumes` and the restore of what it
// wrote: a VM whose sparse VMDK holds an ext4 guest volume in a GPT
// partition, or in a logical partition of an MBR, beside a folder volume.
// The partition's bytes were random before mkfs, as on a disk that held
// data before, so its free blocks hold bytes a plain copy must keep and
// --used-blocks-only leaves out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "HostHarness.h"
#include "TestSupport.h"
#include "volumes/VolumeImages.h"

namespace {

using hosttest::Dmhost;
using hosttest::RunResult;
using volumetest::Shell;

const char kVmGuid[] = "564d1234-5678-90ab-cdef-1234567890ac";
const char kFsUuid[] = "a1b2c3d4-e5f6-4789-9abc-def012345678";

struct TableCase {
  const char* name;
  const char* table;  // writes the table into $D
  int partition;
  uint64_t startSector;
  std::string label;       // the file system's label, the volume's name
  std::string volumeName;  // as the service names it
  std::string volumeGuid;  // as the service names it
};

class VolumeCopy : public ::testing::TestWithParam<TableCase> {};

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST_P(VolumeCopy, RestoredVolumesEqualThePartitionOrItsUsedBlocks) {
  const TableCase& c = GetParam();
  for (const char* tool : {"sfdisk", "sgdisk", "qemu-img", "mkfs.ext4", "e2fsck", "debugfs"}) {
    if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
  }
  testsupport::TempDir dir;
  const std::string tree = dir / "tree";
  testsupport::MakeDirs(tree + "/etc/sub");
  testsupport::WriteFile(tree + "/etc/hostname", "web02\n");
  testsupport::WriteFile(tree + "/etc/sub/empty", "");
  Shell("head -c 2500000 /dev/urandom > " + tree + "/blob.bin && ln -s etc/hostname " + tree + "/link");
  const std::string vm = dir / "snap/web02";
  testsupport::WriteFile(vm + "/volumes/C/readme.txt", "folder volume\n");
  const std::string raw = dir / "disk.raw";
  constexpr uint64_t kVolumeBytes = 24 << 20;
  const uint64_t start = c.startSector * 512;
  Shell("truncate -s 48M " + raw + " && D=" + raw + " && " + c.table);
  // Random bytes first, then the file system over them without discarding.
  Shell("head -c " + std::to_string(kVolumeBytes) + " /dev/urandom > " + dir.path() + "/p.img && mkfs.ext4 -q -F " +
        "-E nodiscard -U " + kFsUuid + (c.label.empty() ? "" : " -L " + c.label) + " -d " + tree + " " + dir.path() +
        "/p.img");
  Shell("dd if=" + dir.path() + "/p.img of=" + raw + " bs=1M oflag=seek_bytes seek=" + std::to_string(start) +
        " conv=notrunc status=none");
  Shell("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " + raw + " " + vm + "/web02.vmdk");
  testsupport::WriteFile(vm + "/web02.vmx",
                         "displayName = \"web02\"\nuuid.bios = \"564d1234567890abcdef1234567890ac\"\n"
                         "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"web02.vmdk\"\n");
  Shell("dd if=" + raw + " of=" + dir.path() + "/expected.img bs=1M iflag=skip_bytes,count_bytes skip=" +
        std::to_string(start) + " count=" + std::to_string(kVolumeBytes) + " status=none");

  RunResult listed = Dmhost({"volumes", "--snapshot", dir / "snap", "--vm", "web02"});
  ASSERT_EQ(0, listed.exitCode) << listed.err;
  EXPECT_EQ(1u, hosttest::LinesWith(listed.out, "NAME").size()) << listed.out;
  const std::vector<std::string> row = hosttest::LinesWith(listed.out, c.volumeGuid);
  ASSERT_EQ(1u, row.size()) << listed.out;
  EXPECT_EQ(0u, row[0].find(c.volumeName + " ")) << listed.out;
  for (const std::string& column :
       {std::string(" ext4 "), std::string(" 24.0 MiB "), std::string(" web02.vmdk  " + std::to_string(c.partition))}) {
    EXPECT_NE(std::string::npos, row[0].find(column)) << column << "\n" << listed.out;
  }
  ASSERT_EQ(1u, hosttest::LinesWith(listed.out, " folder ").size()) << listed.out;
  EXPECT_EQ(0u, hosttest::LinesWith(listed.out, " folder ")[0].find("C ")) << listed.out;

  struct Run {
    bool usedBlocksOnly;
    std::string stream;
  };
  for (const Run& run : {Run{false, dir / "all.stream"}, Run{true, dir / "used.stream"}}) {
    SCOPED_TRACE(run.usedBlocksOnly ? "used blocks only" : "every allocated block");
    std::vector<std::string> args = {"copy",     "--snapshot", dir / "snap",    "--out",
                                     run.stream, "--volumes",  "--extent-size", "65536"};
    if (run.usedBlocksOnly) args.push_back("--used-blocks-only");
    RunResult copied = Dmhost(args);
    ASSERT_EQ(0, copied.exitCode) << copied.err;
    EXPECT_NE(std::string::npos, copied.err.find("volume C (")) << copied.err;
    const std::string to = run.stream + ".back";
    RunResult restored = Dmhost({"restore", run.stream, "--to", to});
    ASSERT_EQ(0, restored.exitCode) << restored.err;
    const std::string image = to + "/" + kVmGuid + "/" + c.volumeGuid + ".raw";
    ASSERT_TRUE(testsupport::Exists(image)) << restored.out;
    EXPECT_EQ(kVolumeBytes, FileSize(image));
    std::string out;
    if (!run.usedBlocksOnly) {
      EXPECT_EQ("", Shell("cmp " + image + " " + dir.path() + "/expected.img && echo -n"));
      continue;
    }
    // The used blocks came over: the file system checks clean and its
    // files read back as the source tree.
    Shell("e2fsck -fn " + image + " >/dev/null 2>&1");
    Shell("mkdir " + to + "/files && debugfs -R 'rdump / " + to + "/files' " + image + " 2>/dev/null");
    Shell("diff -r --no-dereference -x lost+found " + tree + " " + to + "/files");
    EXPECT_LT(FileSize(run.stream) * 3, FileSize(dir / "all.stream"))
        << "free blocks are left out: " << FileSize(run.stream) << " of " << FileSize(dir / "all.stream");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, VolumeCopy,
    ::testing::Values(
        // Named by its label, its GUID the GPT partition's.
        TableCase{"gpt", "sgdisk -o -n 1:2048:+24M -u 1:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 -n 2:0:+4M $D >/dev/null",
                  1, 2048, "root", "root", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
        // A logical partition (number 5) behind an empty primary; no label:
        // "<disk>-p5", its GUID the file system's UUID.
        TableCase{"mbr_logical",
                  "printf 'start=2048, size=8192, type=83\\nstart=10240, size=81920, type=5\\n"
                  "start=12288, size=49152, type=83\\n' | sfdisk --no-reread --no-tell-kernel -q $D",
                  5, 12288, "", "web02-p5", kFsUuid}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// Both kinds of guest volume the service reads, side by side in one GPT:
// each one's blocks come back as the partition's bytes.
TEST(VolumeCopyKinds, AnExt4AndAnNtfsPartitionRestoreEqualToTheirRanges) {
  for (const char* tool : {"sgdisk", "qemu-img", "mkfs.ext4", "mkntfs"}) {
    if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
  }
  testsupport::TempDir dir;
  const std::string tree = dir / "tree";
  testsupport::WriteFile(tree + "/etc/hostname", "app01\n");
  const std::string vm = dir / "snap/app01";
  testsupport::MakeDirs(vm);
  const std::string raw = dir / "disk.raw";
  const char kExtGuid[] = "11111111-2222-4333-8444-555555555555";
  const char kNtfsGuid[] = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  Shell("truncate -s 40M " + raw + " && sgdisk -o -n 1:2048:+16M -u 1:" + kExtGuid + " -n 2:0:+16M -u 2:" + kNtfsGuid +
        " " + raw + " >/dev/null");
  volumetest::MakeExtImage(dir / "ext.img", "mkfs.ext4", "-L root", tree, 16);
  volumetest::MakeNtfsImage(dir / "ntfs.img", "", 16, "data");
  const uint64_t extStart = 2048 * 512, ntfsStart = extStart + (16 << 20);
  for (const auto& part :
       {std::make_pair(std::string("ext.img"), extStart), std::make_pair(std::string("ntfs.img"), ntfsStart)}) {
    Shell("dd if=" + dir.path() + "/" + part.first + " of=" + raw +
          " bs=1M oflag=seek_bytes seek=" + std::to_string(part.second) + " conv=notrunc status=none");
  }
  Shell("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " + raw + " " + vm + "/app01.vmdk");
  testsupport::WriteFile(vm + "/app01.vmx",
                         "displayName = \"app01\"\nuuid.bios = \"564d1234567890abcdef1234567890ae\"\n"
                         "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"app01.vmdk\"\n");

  RunResult listed = Dmhost({"volumes", "--snapshot", dir / "snap", "--vm", "app01"});
  ASSERT_EQ(0, listed.exitCode) << listed.err;
  ASSERT_EQ(1u, hosttest::LinesWith(listed.out, " ext4 ").size()) << listed.out;
  ASSERT_EQ(1u, hosttest::LinesWith(listed.out, " ntfs ").size()) << listed.out;

  const std::string stream = dir / "v.stream";
  RunResult copied = Dmhost({"copy", "--snapshot", dir / "snap", "--out", stream, "--volumes"});
  ASSERT_EQ(0, copied.exitCode) << copied.err;
  RunResult restored = Dmhost({"restore", stream, "--to", dir / "back"});
  ASSERT_EQ(0, restored.exitCode) << restored.err;
  const std::string folder = dir / "back/564d1234-5678-90ab-cdef-1234567890ae";
  for (const auto& part : {std::make_pair(std::string(kExtGuid), std::string("ext.img")),
                           std::make_pair(std::string(kNtfsGuid), std::string("ntfs.img"))}) {
    SCOPED_TRACE(part.second);
    EXPECT_EQ("", Shell("cmp " + folder + "/" + part.first + ".raw " + dir.path() + "/" + part.second + " && echo -n"));
  }
}

}  // namespace

namespace {

// A VM without guest volumes is left out of a volume copy with a note; when
// no VM has any, there is nothing to copy (exit 2), rather than a job whose
// every request fails.
TEST(VolumeCopyNothing, AVMWithoutGuestVolumesIsLeftOut) {
  testsupport::TempDir dir;
  const std::string vm = dir / "snap/plain";
  testsupport::WriteFile(vm + "/plain.vmx",
                         "displayName = \"plain\"\nuuid.bios = \"564d1234567890abcdef1234567890ad\"\n"
                         "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"plain.img\"\n");
  Shell("truncate -s 1M " + vm + "/plain.img");
  RunResult listed = Dmhost({"volumes", "--snapshot", dir / "snap", "--vm", "plain"});
  EXPECT_EQ(0, listed.exitCode) << listed.err;
  EXPECT_EQ("VM 564d1234-5678-90ab-cdef-1234567890ad has no guest volumes\n", listed.out);
  RunResult copied = Dmhost({"copy", "--snapshot", dir / "snap", "--out", dir / "v.stream", "--volumes"});
  EXPECT_EQ(2, copied.exitCode) << copied.err;
  EXPECT_NE(std::string::npos,
            copied.err.find("VM 564d1234-5678-90ab-cdef-1234567890ad has no guest volumes: not copied"))
      << copied.err;
  EXPECT_NE(std::string::npos, copied.err.find("no VM copied has guest volumes")) << copied.err;
  RunResult refused = Dmhost({"copy", "--snapshot", dir / "snap", "--out", dir / "w.stream", "--used-blocks-only"});
  EXPECT_EQ(2, refused.exitCode);
  EXPECT_NE(std::string::npos, refused.err.find("--used-blocks-only needs --volumes")) << refused.err;
}

}  // namespace
