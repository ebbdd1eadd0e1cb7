// ls, dump and restore --include of the guest volumes inside a stream's
// disk, without restoring the disk: a VM whose sparse VMDK holds a GPT with
// an ext4 and an NTFS partition, copied whole and then twice with the
// changes since, plain and compressed. Each copy lists as its source tree
// was when it was made, read through the chain; a folder and a file come
// back equal; a chain without its full copy is refused naming the change
// id, and a damaged record fails only the file whose blocks it holds.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "TestSupport.h"
#include "platform/streamsource/StreamDiskSource.h"
#include "volumes/VolumeImages.h"

namespace {

using hosttest::Dmhost;
using hosttest::RunResult;
using volumetest::Shell;

const char kVmGuid[] = "564d1234-5678-90ab-cdef-1234567890af";
constexpr uint64_t kExtStart = 2048 * 512;
constexpr uint64_t kExtMiB = 24;
constexpr uint64_t kNtfsStart = kExtStart + (kExtMiB << 20);

// One line of `ls -l -R` without what a folder's size is on its file
// system: "drwxr-xr-x 2027-01-04 18:00:00 etc", "-rw-r--r-- 6 ... etc/hostname",
// "lrwxrwxrwx 12 ... link -> etc/hostname".
std::string Entry(const std::string& mode, const std::string& size, const std::string& time, const std::string& path,
                  const std::string& target) {
  return mode + " " + (mode[0] == 'd' ? "" : size) + " " + time + " " + path + (target.empty() ? "" : " -> " + target);
}

std::map<std::string, std::string> g_tree;  // nftw has no context pointer
std::string g_root;

int Visit(const char* path, const struct stat* st, int, struct FTW*) {
  const std::string rel = std::string(path).substr(g_root.size());
  if (rel.empty()) return 0;
  const std::string p = rel.substr(1);
  char mode[11] = "----------";
  mode[0] = S_ISDIR(st->st_mode) ? 'd' : S_ISLNK(st->st_mode) ? 'l' : '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (st->st_mode & (0400 >> i)) mode[1 + i] = rwx[i];
  }
  char time[32];
  struct tm tm;
  gmtime_r(&st->st_mtime, &tm);
  std::strftime(time, sizeof(time), "%Y-%m-%d %H:%M:%S", &tm);
  std::string target;
  if (S_ISLNK(st->st_mode)) {
    char buf[4096];
    const ssize_t n = readlink(path, buf, sizeof(buf));
    target.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  g_tree[p] = Entry(mode, std::to_string(st->st_size), time, p, target);
  return 0;
}

// The source tree as `ls -l -R` of its volume shows it.
std::map<std::string, std::string> TreeListing(const std::string& root) {
  g_tree.clear();
  g_root = root;
  nftw(root.c_str(), Visit, 16, FTW_PHYS);
  return g_tree;
}

// `ls -l -R` output, by path, without lost+found (mkfs makes it).
std::map<std::string, std::string> LsListing(const std::string& out) {
  std::map<std::string, std::string> seen;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    char mode[16], uid[16], gid[16], size[32], date[16], clock[16];
    int used = 0;
    if (std::sscanf(line.c_str(), "%15s %15s %15s %31s %15s %15s %n", mode, uid, gid, size, date, clock, &used) < 6) {
      continue;
    }
    std::string rest = line.substr(static_cast<size_t>(used));
    std::string target;
    const size_t arrow = rest.find(" -> ");
    if (arrow != std::string::npos) {
      target = rest.substr(arrow + 4);
      rest = rest.substr(0, arrow);
    }
    if (rest.compare(0, 10, "lost+found") == 0) continue;
    seen[rest] = Entry(mode, size, std::string(date) + " " + clock, rest, target);
  }
  return seen;
}

class StreamBrowseTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const char* tool : {"sgdisk", "qemu-img", "mkfs.ext4", "mkntfs", "debugfs"}) {
      if (!volumetest::HaveTool(tool)) GTEST_SKIP() << tool;
    }
    Shell("truncate -s 56M " + Raw() + " && sgdisk -o -n 1:2048:+" + std::to_string(kExtMiB) + "M -n 2:0:+16M " +
          Raw() + " >/dev/null");
    testsupport::MakeDirs(dir_ / "snap/app01");
    testsupport::WriteFile(dir_ / "snap/app01/app01.vmx",
                           "displayName = \"app01\"\nuuid.bios = \"564d1234567890abcdef1234567890af\"\n"
                           "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"app01.vmdk\"\n");
    testsupport::WriteFile(dir_ / "ntfs/docs/readme.txt", "an NTFS file\n");
    Shell("head -c 300000 /dev/urandom > " + dir_.path() + "/ntfs/data.bin");
    volumetest::MakeNtfsImage(dir_ / "ntfs.img", dir_ / "ntfs", 16, "data");
    volumetest::PlaceImage(Raw(), dir_ / "ntfs.img", kNtfsStart);
  }
  std::string Raw() const { return dir_ / "disk.raw"; }

  // The ext4 volume made again from `tree`, then the disk copied.
  void CopyTree(const std::string& tree, const std::string& out, const std::string& since) {
    volumetest::MakeExtImage(dir_ / "ext.img", "mkfs.ext4", "-L root -b 4096", tree, kExtMiB);
    volumetest::PlaceImage(Raw(), dir_ / "ext.img", kExtStart);
    Shell("rm -f " + dir_.path() + "/snap/app01/app01.vmdk && qemu-img convert -f raw -O vmdk -o " +
          "subformat=monolithicSparse " + Raw() + " " + dir_.path() + "/snap/app01/app01.vmdk");
    std::vector<std::string> args = {"copy",        "--snapshot",   dir_ / "snap", "--out", dir_ / out,
                                     "--state-dir", dir_ / "state", "--progress",  "never"};
    if (*GetParam()) args.insert(args.end(), {"--compress", GetParam()});
    if (!since.empty()) args.insert(args.end(), {"--since", dir_ / since});
    RunResult r = Dmhost(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  testsupport::TempDir dir_;
};

TEST_P(StreamBrowseTest, EachCopyOfAChainListsAsItsTreeAndGivesItsFilesBack) {
  // Three states of one tree: files changed, added and removed between them.
  const std::string t1 = dir_ / "t1", t2 = dir_ / "t2", t3 = dir_ / "t3";
  testsupport::WriteFile(t1 + "/etc/hostname", "app01\n");
  testsupport::WriteFile(t1 + "/etc/sub/empty", "");
  testsupport::WriteFile(t1 + "/old.txt", "to be removed\n");
  Shell("head -c 2500000 /dev/urandom > " + t1 + "/blob.bin && ln -s etc/hostname " + t1 + "/link && chmod 0750 " + t1 +
        "/etc/sub && touch -d '2001-02-03 04:05:06' " + t1 + "/etc/hostname");
  Shell("cp -a " + t1 + " " + t2 + " && rm " + t2 + "/old.txt && echo new > " + t2 + "/etc/new.conf && " +
        "head -c 100000 /dev/urandom | dd of=" + t2 + "/blob.bin bs=1 seek=1000000 conv=notrunc status=none");
  Shell("cp -a " + t2 + " " + t3 + " && mkdir " + t3 + "/var && echo log > " + t3 + "/var/app.log && chmod 0604 " + t3 +
        "/var/app.log && ln -sf var/app.log " + t3 + "/link");
  CopyTree(t1, "full.stream", "");
  CopyTree(t2, "incr1.stream", "full.stream");
  CopyTree(t3, "incr2.stream", "incr1.stream");

  const std::string volume = "app01/app01.vmdk/root";  // by display name and label
  const struct {
    const char* stream;
    std::string tree;
  } copies[] = {{"full.stream", t1}, {"incr1.stream", t2}, {"incr2.stream", t3}};
  for (const auto& c : copies) {
    SCOPED_TRACE(c.stream);
    RunResult ls = Dmhost({"ls", dir_ / c.stream, volume, "-lR"});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(LsListing(ls.out), TreeListing(c.tree)) << ls.out;
  }

  // The disk level names both volumes.
  RunResult disk = Dmhost({"ls", dir_ / "incr2.stream", "app01/app01.vmdk", "-l"});
  ASSERT_EQ(disk.exitCode, 0) << disk.err;
  EXPECT_NE(disk.out.find("app01.vmdk-p1  ext4 \"root\""), std::string::npos) << disk.out;
  EXPECT_NE(disk.out.find("app01.vmdk-p2  ntfs \"data\""), std::string::npos) << disk.out;

  // A file and a folder out of the newest copy, through the chain.
  RunResult dumped = Dmhost({"dump", dir_ / "incr2.stream", volume + "/blob.bin"});
  ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
  EXPECT_TRUE(dumped.out == testsupport::ReadFile(t3 + "/blob.bin"));
  RunResult ntfs = Dmhost({"dump", dir_ / "incr2.stream", "app01/app01.vmdk/p2/data.bin"});
  ASSERT_EQ(ntfs.exitCode, 0) << ntfs.err;
  EXPECT_TRUE(ntfs.out == testsupport::ReadFile(dir_ / "ntfs/data.bin"));
  RunResult picked = Dmhost({"restore", dir_ / "incr2.stream", "--to", dir_ / "picked", "--include", volume + "/etc",
                             "--include", volume + "/**/*.log", "--exclude", volume + "/etc/sub"});
  ASSERT_EQ(picked.exitCode, 0) << picked.err;
  const std::string out = dir_ / "picked" + "/" + kVmGuid + "/app01.vmdk/app01.vmdk-p1";
  std::map<std::string, std::string> expected = TreeListing(t3);
  for (auto it = expected.begin(); it != expected.end();) {
    const bool kept = (it->first.compare(0, 4, "etc/") == 0 && it->first.compare(0, 7, "etc/sub") != 0) ||
                      it->first == "etc" || it->first == "var/app.log";
    it = kept ? std::next(it) : expected.erase(it);
  }
  std::map<std::string, std::string> got = TreeListing(out);
  got.erase("var");  // made on the way to var/app.log
  EXPECT_EQ(got, expected);
  for (const char* f : {"etc/hostname", "etc/new.conf", "var/app.log"}) {
    EXPECT_EQ(testsupport::ReadFile(out + "/" + f), testsupport::ReadFile(t3 + "/" + f)) << f;
  }

  // Without its full copy the chain misses a link: refused, naming the
  // change id; found again with --search.
  testsupport::MakeDirs(dir_ / "away");
  ASSERT_EQ(std::rename((dir_ / "full.stream").c_str(), (dir_ / "away/full.stream").c_str()), 0);
  RunResult missing = Dmhost({"ls", dir_ / "incr2.stream", volume});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("holds the changes since change id cid-"), std::string::npos) << missing.err;
  RunResult searched = Dmhost({"ls", dir_ / "incr2.stream", volume, "--search", dir_ / "away"});
  EXPECT_EQ(searched.exitCode, 0) << searched.err;
}

INSTANTIATE_TEST_SUITE_P(Plain, StreamBrowseTest, ::testing::Values(""));
INSTANTIATE_TEST_SUITE_P(Compressed, StreamBrowseTest, ::testing::Values("zstd"));

class StreamBrowseDamageTest : public StreamBrowseTest {};

// A record damaged after the copy: the file whose blocks it holds fails,
// naming the record's offset; every other file comes back; exit 1.
TEST_P(StreamBrowseDamageTest, ADamagedRecordFailsOnlyTheFilesTouchingIt) {
  const std::string t = dir_ / "t";
  testsupport::WriteFile(t + "/a.txt", "first\n");
  testsupport::WriteFile(t + "/z/b.txt", "second\n");
  Shell("head -c 2500000 /dev/urandom > " + t + "/blob.bin");
  CopyTree(t, "s.stream", "");
  // Where a block in the middle of blob.bin lies on the disk (its 2.5 MB
  // fill whole extents there, which no other file shares), and the record
  // holding it.
  const std::string block = Shell("debugfs -R 'bmap /blob.bin 300' " + dir_.path() + "/ext.img 2>/dev/null");
  const uint64_t at = kExtStart + std::stoull(block) * 4096;
  std::string note, error;
  std::shared_ptr<streamsource::IndexedStream> s = streamsource::IndexedStream::Open(dir_ / "s.stream", &note, &error);
  ASSERT_TRUE(s) << error;
  ASSERT_EQ(s->Index().DiskCount(), 1u);
  const streamsource::DiskEntry d = s->Index().Disk(0);
  const streamsource::PieceEntry hit = s->Index().Span(s->Index().FindSpan(d, at));
  ASSERT_LE(hit.offset, at);
  ASSERT_NE(hit.kind, uint32_t(streamsource::kPieceHole));
  std::string bytes = testsupport::ReadFile(dir_ / "s.stream");
  bytes[hit.recordOffset + 32 + hit.payloadSize / 2] ^= 0x10;
  testsupport::WriteFile(dir_ / "s.stream", bytes);

  RunResult r = Dmhost({"restore", dir_ / "s.stream", "--to", dir_ / "out", "--include", "app01/app01.vmdk/p1"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("blob.bin: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("offset " + std::to_string(hit.recordOffset) + ": checksum mismatch"), std::string::npos)
      << r.err;
  const std::string out = dir_ / "out" + "/" + kVmGuid + "/app01.vmdk/app01.vmdk-p1";
  EXPECT_EQ(testsupport::ReadFile(out + "/a.txt"), "first\n");
  EXPECT_EQ(testsupport::ReadFile(out + "/z/b.txt"), "second\n");
  EXPECT_FALSE(testsupport::Exists(out + "/blob.bin"));
  RunResult one = Dmhost({"dump", dir_ / "s.stream", "app01/app01.vmdk/p1/a.txt"});
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.out, "first\n");
}

INSTANTIATE_TEST_SUITE_P(Plain, StreamBrowseDamageTest, ::testing::Values(""));
INSTANTIATE_TEST_SUITE_P(Compressed, StreamBrowseDamageTest, ::testing::Values("zstd"));

}  // namespace
