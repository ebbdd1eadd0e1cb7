/*
 * Builds and edits image files with plain system calls or shell commands, then checks a virtual
 * disk against a raw copy. The file helpers reopen the path on every call and work at absolute
 * offsets, so they share no descriptor or position. ExpectRoundTrip ties them together:
 * GetFirstBlock fills the context, ReadAll drains the disk through it, and ReadRange and HasData
 * supply the reference side. Failed system calls mostly become non-fatal gtest failures, so a test
 * runs on with a fallback value.
 */
#include "DiskTestHelpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vdisktest {
namespace {

int OpenOrFail(const std::string& path, int flags) {
  // The mode matters only when O_CREAT is among the flags. A failed open is recorded here and
  // still returned, so callers test for a negative descriptor.
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  return fd;
}

}  // namespace

bool Sh(const std::string& command) {
  // The parentheses make the redirection cover the whole command; in "cd d && qemu-img ..." it
  // would otherwise apply to the last part alone.
  std::string full = "(" + command + ") 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return false;
  }
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
  // The output is drained first, as a child blocked on a full pipe would never exit. The status is
  // the raw wait status: exit code 1 shows up as 256.
  int status = pclose(p);
  if (status != 0) ADD_FAILURE() << command << " exited with " << status << ":\n" << output;
  return status == 0;
}

void MakeSparseFile(const std::string& path, uint64_t size) {
  int fd = OpenOrFail(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return;
  // O_TRUNC has already dropped old contents, so growing from zero leaves nothing but hole.
  EXPECT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
  close(fd);
}

void Fill(const std::string& path, uint64_t offset, uint64_t length, unsigned char value) {
  int fd = OpenOrFail(path, O_WRONLY);
  if (fd < 0) return;
  std::string data(static_cast<size_t>(length), static_cast<char>(value));
  // The range goes out in one call, and a short write counts as a failure.
  EXPECT_EQ(static_cast<ssize_t>(length), pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)));
  close(fd);
}

void PunchHole(const std::string& path, uint64_t offset, uint64_t length) {
  int fd = OpenOrFail(path, O_WRONLY);
  if (fd < 0) return;
  // Linux accepts PUNCH_HOLE only together with KEEP_SIZE.
  EXPECT_EQ(0, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(length)))
      << std::strerror(errno);
  close(fd);
}

std::string ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
  std::string data(static_cast<size_t>(length), '\0');
  int fd = OpenOrFail(path, O_RDONLY);
  if (fd < 0) return "";
  ssize_t n = pread(fd, &data[0], data.size(), static_cast<off_t>(offset));
  close(fd);
  // A range that crosses the end of the file comes back shorter than asked, and a failed read
  // comes back empty.
  data.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return data;
}

uint64_t FileSize(const std::string& path) {
  int fd = OpenOrFail(path, O_RDONLY);
  if (fd < 0) return 0;
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  return static_cast<uint64_t>(end);
}

void Patch32(const std::string& path, uint64_t offset, uint32_t value) {
  unsigned char b[4];
  // Lowest byte first whatever the host order: 0x564d444b is stored as 4b 44 4d 56.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  int fd = OpenOrFail(path, O_WRONLY);
  if (fd < 0) return;
  EXPECT_EQ(4, pwrite(fd, b, 4, static_cast<off_t>(offset)));
  close(fd);
}

void Patch64(const std::string& path, uint64_t offset, uint64_t value) {
  Patch32(path, offset, static_cast<uint32_t>(value));
  Patch32(path, offset + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t Read32(const std::string& path, uint64_t offset) {
  std::string b = ReadRange(path, offset, 4);
  if (b.size() != 4) return 0;
  uint32_t v = 0;
  // Without the unsigned cast a byte such as 0x80 could be sign-extended and overwrite the higher
  // bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

uint64_t Read64(const std::string& path, uint64_t offset) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return Read32(path, offset) | static_cast<uint64_t>(Read32(path, offset + 4)) << 32;
}

bool HasData(const std::string& path, uint64_t offset, uint64_t length) {
  int fd = OpenOrFail(path, O_RDONLY);
  if (fd < 0) return false;
  // SEEK_DATA gives the next data at or after the offset and fails if there is none. Data that
  // starts right at offset + length is outside the range.
  off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  close(fd);
  return data >= 0 && static_cast<uint64_t>(data) < offset + length;
}

void AddTouched(std::set<uint64_t>* extents, uint64_t offset, uint64_t length, uint64_t extentSize) {
  // With 1 MiB extents, 64 KiB at offset 1 MiB gives e = 1 and so extent 2. The length must not be
  // 0, because the last byte is offset + length - 1.
  for (uint64_t e = offset / extentSize; e <= (offset + length - 1) / extentSize; ++e) extents->insert(e + 1);
}

std::vector<Returned> ReadAll(CArchiveVirtualDiskFile& disk, CArchiveVirtualDiskFile::Context_t& ctx, CZuError* end) {
  std::vector<Returned> out;
  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  for (;;) {
    unsigned long long number = 0;
    CZuError e = disk.GetNextBlock(buffer, number, bits, ctx);
    if (e.IsError()) {
      *end = e;
      return out;
    }
    EXPECT_EQ(number, ctx.nExtent);
    // The bytes are copied out because the next round reuses the buffer.
    out.push_back(Returned{number, std::string(buffer.data(), buffer.size())});
    // Stops a disk that never reports an end; *end is left as the caller set it.
    if (out.size() > 10000000) {
      ADD_FAILURE() << "GetNextBlock never ends";
      return out;
    }
  }
}

std::set<uint64_t> Numbers(const std::vector<Returned>& extents) {
  std::set<uint64_t> out;
  for (const Returned& r : extents) out.insert(r.number);
  return out;
}

void ExpectRoundTrip(CArchiveVirtualDiskFile& disk, const std::string& reference, uint64_t extentSize,
                     const std::set<uint64_t>& expected) {
  const uint64_t size = FileSize(reference);
  const uint64_t count = size / extentSize + (size % extentSize ? 1 : 0);

  CArchiveVirtualDiskFile::Context_t ctx;
  CAutoMemory<char> first;
  // Must come before ReadAll, which continues with this context. The extent number still has to be
  // 0 afterwards, so that the pass starts at extent 1.
  ASSERT_FALSE(disk.GetFirstBlock(first, 65536, ctx).IsError());
  EXPECT_EQ(extentSize, ctx.nExtentSize);
  EXPECT_EQ(0u, ctx.nExtent);
  EXPECT_EQ(ReadRange(reference, 0, std::min<uint64_t>(65536, size)), std::string(first.data(), first.size()));

  CZuError end;
  std::vector<Returned> extents = ReadAll(disk, ctx, &end);
  EXPECT_TRUE(CArchiveVirtualDiskFile::IsErrorEOF(end)) << end.Text();
  EXPECT_EQ(expected, Numbers(extents));
  EXPECT_EQ(extents.size(), disk.GetAllocatedExtentCount());
  // Starting from 0 also rejects extent number 0, for which the start offset below would wrap.
  uint64_t previous = 0;
  for (const Returned& r : extents) {
    EXPECT_GT(r.number, previous) << "extents out of order";
    previous = r.number;
    ASSERT_LE(r.number, count);
    const uint64_t start = (r.number - 1) * extentSize;
    const uint64_t length = std::min(extentSize, size - start);
    ASSERT_EQ(length, r.data.size()) << "extent " << r.number;
    // Compared as a bool so that a mismatch does not print a whole extent.
    EXPECT_TRUE(ReadRange(reference, start, length) == r.data) << "extent " << r.number << " differs";
  }
  std::set<uint64_t> returned = Numbers(extents);
  for (uint64_t n = 1; n <= count; ++n) {
    if (returned.count(n)) continue;
    const uint64_t start = (n - 1) * extentSize;
    const uint64_t length = std::min(extentSize, size - start);
    if (!HasData(reference, start, length)) continue;
    // qemu-img allocates the first block of what it writes; zeros are fine.
    EXPECT_EQ(std::string::npos, ReadRange(reference, start, length).find_first_not_of('\0'))
        << "extent " << n << " holds data but was not returned";
  }
}

std::string ConvertToRaw(const std::string& image) {
  const std::string raw = image + ".reference.raw";
  Sh("qemu-img convert -O raw '" + image + "' '" + raw + "'");
  return raw;
}

}  // namespace vdisktest
