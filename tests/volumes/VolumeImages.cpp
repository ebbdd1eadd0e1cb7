/*
 * Builds disk images and file trees with shell tools, and reads file systems back through the
 * volumes interfaces for comparison. A tree builder writes a host folder with chosen edge cases,
 * an image maker formats a file and copies the tree into it, and PlaceImage can put the result
 * into a partition. Walk then turns a file system into a map from path to attributes and content,
 * while the Expect helpers check exact bytes and refusals. The offsets and texts that the builders
 * write are the ones the checks look for, so both must change together. Failures are reported
 * through GoogleTest, so the helpers belong inside a running test.
 */
#include "VolumeImages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "TestSupport.h"

namespace volumetest {

namespace {

// 4 * kGiB is the first offset that does not fit in 32 bits, which is why the large files have
// data there.
constexpr uint64_t kGiB = 1ull << 30;
// Files up to this size are compared whole; larger ones at a few places.
constexpr uint64_t kWholeCompareLimit = 16ull << 20;

// A failed read returns its error as the content, so a comparison of two trees fails and shows the
// reason. A read that meets the end of the file gives a shorter string.
std::string ReadRange(volumes::FileReader* reader, uint64_t offset, size_t length, std::string* error) {
  std::string out(length, '\0');
  size_t got = 0;
  if (!reader->ReadAt(offset, &out[0], length, &got, error)) return "<error: " + *error + ">";
  out.resize(got);
  return out;
}

std::string Digest(volumes::FileReader* reader) {
  std::string error;
  const uint64_t size = reader->Size();
  if (size <= kWholeCompareLimit) return ReadRange(reader, 0, static_cast<size_t>(size), &error);
  std::string out;
  // A file of 4 GiB + 65536 bytes is sampled at 0, at its middle, at 4 GiB and 4096 bytes before
  // its end, where the 8192-byte read must stop short. The check against the size drops the 4 GiB
  // sample for smaller files. The last subtraction cannot wrap, since files this small were read
  // whole above.
  for (uint64_t at : {uint64_t{0}, size / 2, 4 * kGiB, size - 4096}) {
    if (at < size) out += std::to_string(at) + ":" + ReadRange(reader, at, 8192, &error);
  }
  return out;
}

// Returns void because ASSERT_TRUE needs that; a folder that cannot be listed ends this call only,
// and the walk goes on with its siblings.
void WalkFolder(volumes::FileSystem* fs, const std::string& folder, std::map<std::string, Seen>* seen) {
  std::vector<volumes::DirectoryEntry> entries;
  std::string error;
  ASSERT_TRUE(fs->ListDirectory(folder, &entries, &error)) << error;
  for (const volumes::DirectoryEntry& e : entries) {
    const std::string path = folder + "/" + e.name;
    Seen s;
    s.type = e.attributes.type;
    s.mode = e.attributes.mode;
    s.size = e.attributes.size;
    s.uid = e.attributes.uid;
    s.gid = e.attributes.gid;
    s.mtime = e.attributes.modified.seconds;
    s.inode = e.attributes.inode;
    if (s.type == volumes::FileType::kSymlink) {
      EXPECT_TRUE(fs->ReadLink(path, &s.target, &error)) << error;
    } else if (s.type == volumes::FileType::kRegular) {
      std::unique_ptr<volumes::FileReader> reader = fs->OpenFile(path, &error);
      EXPECT_TRUE(reader) << error;
      if (reader) s.content = Digest(reader.get());
    }
    // Folders carry no comparable size: ext counts blocks, the host bytes.
    if (s.type == volumes::FileType::kDirectory) s.size = 0;
    (*seen)[path] = s;
    // A link has its own type, so a link to a folder is recorded but not entered and cannot lead
    // the walk in a circle. ListDirectory must not report "." or "..", or the recursion would not
    // end.
    if (s.type == volumes::FileType::kDirectory) WalkFolder(fs, path, seen);
  }
}

}  // namespace

// The braces send the output of the whole command, not just its last part, into the capture file,
// and the line break closes the command before the brace. A non-zero status fails the test with
// command and output, but the caller carries on.
std::string Shell(const std::string& command) {
  testsupport::TempDir out;
  const std::string capture = out / "out";
  const int rc = std::system(("{ " + command + "\n} >" + capture + " 2>&1").c_str());
  const std::string text = testsupport::ReadFile(capture);
  EXPECT_EQ(0, rc) << command << "\n" << text;
  return text;
}

bool HaveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Returns what one read delivers: fewer bytes near the end of the file, and an empty string if it
// cannot be opened or read.
std::string GetBytes(const std::string& path, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t n = pread(fd, &out[0], length, static_cast<off_t>(offset));
  close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Changes bytes in place: the file must exist, and nothing outside the range is touched. A failed
// ASSERT leaves this function only, not the test that called it.
void PutBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)));
  close(fd);
}

// seek_bytes makes seek count bytes while blocks stay at 1 MiB; notrunc keeps the disk beyond the
// image. With sparse, blocks of nothing but zeros are skipped, so what the disk held there stays.
void PlaceImage(const std::string& disk, const std::string& image, uint64_t offset) {
  Shell("dd if=" + image + " of=" + disk + " bs=1M oflag=seek_bytes seek=" + std::to_string(offset) +
        " conv=notrunc,sparse status=none");
}

void BuildSourceTree(const std::string& root) {
  const std::string q = "'" + root + "'";
  std::ostringstream script;
  // The folder must exist and its path may not contain a single quote. The chown to another user
  // needs root, and set -e makes any failing step fail the script. Files with holes take little
  // room on the host in spite of their size.
  script << "set -e; cd " << q << "; mkdir -p docs/deep/er many sticky empty-folder\n"
         << "printf 'hello, volume\\n' > docs/hello.txt\n"
         << ": > docs/empty\n"
         << "head -c 300000 /dev/urandom > docs/deep/er/random.bin\n"
         << "printf tiny > docs/tiny\n"
         // A file past 4 GiB with data at its start, at 4 GiB and at its end.
         << "printf start | dd of=large.bin bs=1 conv=notrunc status=none\n"
         << "printf four-gib | dd of=large.bin bs=1 seek=" << 4 * kGiB << " conv=notrunc status=none\n"
         << "truncate -s " << 4 * kGiB + 65536 << " large.bin\n"
         << "printf end | dd of=large.bin bs=1 seek=" << 4 * kGiB + 65536 - 3
         << " conv=notrunc status=none\n"
         // Data after the last hole too: mke2fs 1.47.0 cuts a trailing hole
         // off the size when inline_data is on.
         << "truncate -s 3M sparse.bin; printf middle | dd of=sparse.bin bs=1 seek=1048576 conv=notrunc status=none\n"
         << "printf tail | dd of=sparse.bin bs=1 seek=3145728 conv=notrunc status=none\n"
         << "ln -s docs/hello.txt fast-link\n"
         << "ln -s " << std::string(200, 'x')
         << "/deep/target slow-link\n"
         // Too long for the inode's block pointers, short enough to be
         // stored as inline data where that feature is on.
         << "ln -s " << std::string(100, 'y') << " inline-link\n"
         << "ln -s /nowhere/at/all dangling\n"
         << "ln -s ../../etc/passwd docs/escape\n"
         << "ln docs/hello.txt hard-link\n"
         << "mkfifo fifo\n"
         << "chmod 4755 docs/tiny; chmod 0600 docs/empty; chmod 1777 sticky; chmod 0750 docs/deep\n"
         << "chown 1234:5678 docs/deep/er/random.bin\n"
         << "for i in $(seq 1 " << kManyFiles << "); do printf \"$i\" > many/file-with-a-long-name-$i; done\n"
         << "touch -h -d '2001-02-03 04:05:06' docs/hello.txt fast-link\n"
         << "touch -d '2037-06-07 08:09:10' docs/tiny\n";
  // Put beside the tree, not in it, or the script itself would be copied into the image.
  const std::string scriptPath = root + "/../make-tree.sh";
  testsupport::WriteFile(scriptPath, script.str());
  Shell("sh " + scriptPath);
}

// Removing the old file first guarantees an image of zeros before formatting. -F accepts a plain
// file in place of a device, and -d copies the tree in without a mount. Options go to the shell as
// they are.
void MakeExtImage(const std::string& image, const std::string& mkfs, const std::string& options,
                  const std::string& tree, uint64_t mib) {
  Shell("rm -f " + image + " && truncate -s " + std::to_string(mib) + "M " + image + " && " + mkfs + " -q -F " +
        options + " -d " + tree + " " + image);
}

// The folder packed holds one file of a repeating 26-letter cycle, which compresses well, and one
// of random bytes, which does not. The times are set last, since writing would change them, and
// hello.txt after the general touch so that it keeps its own time with a fraction of a second. The
// large file is optional; its "end" starts 3 bytes before 4 GiB + 65536 and so fixes its size.
void BuildNtfsTree(const std::string& root, bool withLargeFile) {
  Shell("set -e; mkdir -p " + root + " && cd " + root +
        " && mkdir -p docs/deep/er many packed 'Ünïcode 名前'"
        " && printf 'hello, volume\\n' > docs/hello.txt && : > docs/empty && printf tiny > docs/tiny"
        " && head -c 300000 /dev/urandom > docs/deep/er/random.bin"
        " && truncate -s 3M sparse.bin && printf middle | dd of=sparse.bin bs=1 seek=1048576 conv=notrunc status=none"
        " && printf tail | dd of=sparse.bin bs=1 seek=3145728 conv=notrunc status=none"
        " && awk 'BEGIN{for(i=0;i<400000;i++) printf \"%c\", 65+(i*7)%26}' > packed/big.txt"
        " && head -c 70000 /dev/urandom > packed/noise.bin && head -c 300000 /dev/urandom > zz-last.bin" +
        (withLargeFile
             ? " && printf start > large.bin && printf four-gib | dd of=large.bin bs=1 seek=" +
                   std::to_string(4 * kGiB) + " conv=notrunc status=none && printf end | dd of=large.bin bs=1 seek=" +
                   std::to_string(4 * kGiB + 65536 - 3) + " conv=notrunc status=none"
             : std::string()) +
        " && printf 'named streams beside me\\n' > streams.txt && printf 'a link once' > docs/reparse"
        " && printf 'wide\\n' > 'Ünïcode 名前/ファイル.txt'"
        " && for i in $(seq 1 600); do printf \"$i\" > many/file-with-a-long-name-$i; done"
        " && find . -exec touch -d '2011-05-06 07:08:09' {} +"
        " && touch -d '2001-02-03 04:05:06.123456789' docs/hello.txt");
}

// An empty label or a cluster size of 0 leaves the choice to mkntfs, and an empty tree gives a
// formatted volume without files.
void MakeNtfsImage(const std::string& image, const std::string& tree, uint64_t mib, const std::string& label,
                   uint32_t clusterBytes) {
  Shell("rm -f " + image + " && truncate -s " + std::to_string(mib) + "M " + image + " && mkntfs -q -F -Q " +
        (label.empty() ? "" : "-L " + label + " ") +
        (clusterBytes == 0 ? "" : "-c " + std::to_string(clusterBytes) + " ") + image + " >/dev/null 2>&1");
  if (tree.empty()) return;
  // streams.txt, docs/reparse and packed are created by BuildNtfsTree, so the tree has to come
  // from there.
  Shell(std::string(VS_BUILD_BIN_DIR) + "/make-ntfs-tree " + image + " " + tree +
        " --compress packed --stream streams.txt:extra:hidden-data --reparse docs/reparse");
}

// Reading at or past the end must succeed with no bytes; only a reported error fails the test.
std::string ReadString(volumes::FileReader* reader, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  size_t got = 0;
  std::string error;
  EXPECT_TRUE(reader->ReadAt(offset, &out[0], length, &got, &error)) << error;
  out.resize(got);
  return out;
}

// The second pass repeats the reads on the same readers, so anything they keep from earlier reads
// must not change the answer. Some reads cross from a hole into data: 4 bytes before 4 GiB gives
// four zeros and then "four". Asking for 100 bytes at the last 3 must give just "end".
void ExpectLargeAndSparseReads(volumes::FileReader* large, volumes::FileReader* sparse) {
  EXPECT_EQ(4 * kGiB + 65536, large->Size());
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ("four-gib", ReadString(large, 4 * kGiB, 8));
    EXPECT_EQ("start", ReadString(large, 0, 5));
    EXPECT_EQ(std::string(4, '\0') + "four", ReadString(large, 4 * kGiB - 4, 8));
    EXPECT_EQ("end", ReadString(large, large->Size() - 3, 100));
    EXPECT_EQ("", ReadString(large, large->Size(), 10));
    EXPECT_EQ("", ReadString(large, large->Size() + 12345, 10));
    EXPECT_EQ(std::string(6, '\0') + "middle" + std::string(6, '\0'), ReadString(sparse, 1048576 - 6, 18));
    EXPECT_EQ("tail", ReadString(sparse, 3145728, 100));
  }
}

// Each error must hold the reason and also the file system's own description, so that a message
// tells which volume it is about.
void ExpectStatRefusals(volumes::FileSystem* fs, const std::vector<Refusal>& refusals) {
  volumes::FileAttributes a;
  std::string error;
  for (const Refusal& r : refusals) {
    EXPECT_FALSE(fs->Stat(r.path, &a, &error)) << r.path;
    EXPECT_NE(std::string::npos, error.find(r.expect)) << error;
    EXPECT_NE(std::string::npos, error.find(fs->Describe())) << error;
  }
}

void ExpectKindRefusals(volumes::FileSystem* fs, const std::vector<std::string>& notFiles, const std::string& notALink,
                        const std::string& notAFolder) {
  std::string error;
  for (const std::string& path : notFiles) {
    EXPECT_FALSE(fs->OpenFile(path, &error)) << path;
    EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
  }
  std::string target;
  EXPECT_FALSE(fs->ReadLink(notALink, &target, &error));
  EXPECT_NE(std::string::npos, error.find("not a link")) << error;
  std::vector<volumes::DirectoryEntry> entries;
  EXPECT_FALSE(fs->ListDirectory(notAFolder, &entries, &error));
  EXPECT_NE(std::string::npos, error.find("not a folder")) << error;
}

// Gives only the length of the content, which can be megabytes, so two entries that differ in
// content alone may print the same. std::dec is needed because std::oct would stay in force for
// the numbers after the mode.
std::string Describe(const Seen& s) {
  std::ostringstream out;
  out << "type " << static_cast<int>(s.type) << " mode " << std::oct << s.mode << std::dec << " size " << s.size
      << " uid " << s.uid << " gid " << s.gid << " mtime " << s.mtime << " target [" << s.target << "] content "
      << s.content.size() << " bytes";
  return out.str();
}

// Starting from the empty path gives keys such as /docs/hello.txt; the root itself gets no entry.
// The map sorts by path, so the order in which folders are listed does not affect a comparison.
std::map<std::string, Seen> Walk(volumes::FileSystem* fs) {
  std::map<std::string, Seen> seen;
  WalkFolder(fs, "", &seen);
  return seen;
}

}  // namespace volumetest
