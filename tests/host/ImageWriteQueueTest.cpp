// The restore's write-behind queue: what it is handed lands in the file as
// written in order, whatever the caller does with its buffer afterwards,
// and the first failed write is the answer from then on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "TestSupport.h"
#include "host/restore/ImageWriteQueue.h"

namespace dmhost {
namespace {

TEST(ImageWriteQueueTest, WritesEveryPieceInOrderBeyondItsRoom) {
  testsupport::TempDir dir;
  const std::string path = dir / "image.raw";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  vsstream::SparseFileWriter writer(fd);
  const std::string display = "image.raw";
  std::string expected(64 * 1024 + 4096, '\0');
  std::string error;
  {
    // Far less room than the data, so the caller waits for the thread.
    ImageWriteQueue queue(3000);
    std::string buffer;
    for (int i = 0; i < 64; ++i) {
      buffer.assign(1000 + i, static_cast<char>('a' + i % 26));
      const uint64_t offset = static_cast<uint64_t>(i) * 1024;
      ASSERT_TRUE(queue.Data(&writer, &display, offset, buffer.data(), buffer.size(), &error)) << error;
      expected.replace(offset, buffer.size(), buffer);
      buffer.assign(buffer.size(), '#');  // the decoder reuses its buffer for the next record
    }
    // A later piece over an earlier one wins; a hole over data zeroes it.
    ASSERT_TRUE(queue.Data(&writer, &display, 10, "LATER", 5, &error));
    expected.replace(10, 5, "LATER");
    ASSERT_TRUE(queue.Hole(&writer, &display, 2048, 512, &error));
    expected.replace(2048, 512, std::string(512, '\0'));
    // The last hole ends past the data: the file grows to its end.
    ASSERT_TRUE(queue.Hole(&writer, &display, 64 * 1024, 4096, &error));
    expected.replace(64 * 1024, 4096, std::string(4096, '\0'));
    ASSERT_TRUE(queue.Drain(&error)) << error;
  }
  ASSERT_TRUE(writer.Finish()) << writer.Error();
  close(fd);
  const std::string written = testsupport::ReadFile(path);
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected) << "first difference at "
                                   << std::mismatch(written.begin(), written.end(), expected.begin()).first -
                                          written.begin();
}

TEST(ImageWriteQueueTest, TheFirstFailedWriteIsKeptAndTheRestDropped) {
  testsupport::TempDir dir;
  const std::string path = dir / "readonly.raw";
  testsupport::WriteFile(path, "before");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  vsstream::SparseFileWriter writer(fd);
  const std::string display = "VM x disk y";
  ImageWriteQueue queue(1 << 20);
  std::string error;
  (void)queue.Data(&writer, &display, 0, "data", 4, &error);
  EXPECT_FALSE(queue.Drain(&error));
  EXPECT_EQ(error.rfind(display + ": ", 0), 0u) << error;
  const std::string first = error;
  std::string later;
  EXPECT_FALSE(queue.Data(&writer, &display, 8, "more", 4, &later));
  EXPECT_EQ(later, first);
  EXPECT_FALSE(queue.Hole(&writer, &display, 0, 4096, &later));
  EXPECT_FALSE(queue.Drain(&later));
  EXPECT_EQ(later, first);
  close(fd);
  EXPECT_EQ(testsupport::ReadFile(path), "before");
}

}  // namespace
}  // namespace dmhost
