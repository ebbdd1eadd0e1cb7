// A stream through a real pipe, decoded while it is written, and its items
// put back into files by SparseFileWriter.
#include <sys/stat.h>

#include <random>
#include <thread>

#include "StreamFixture.h"
#include "platform/stream/SparseFileWriter.h"

using namespace streamtest;

namespace {

// Restores every item into dir/<item number> and remembers what it saw.
class Restorer : public vsstream::ItemVisitor {
 public:
  explicit Restorer(const std::string& dir) : dir_(dir) {}
  bool OnItemBegin(const vsstream::Item&) override {
    path_ = dir_ + "/" + std::to_string(count_++);
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // Made even when the open failed, because StopReason uses writer_ to explain why the item was
    // refused.
    writer_.reset(new vsstream::SparseFileWriter(fd_));
    return fd_ >= 0;
  }
  bool OnItemData(const vsstream::Item&, uint64_t offset, const char* data, size_t size) override {
    return writer_->Data(offset, data, size);
  }
  bool OnItemHole(const vsstream::Item&, uint64_t offset, uint64_t size) override {
    return writer_->Hole(offset, size);
  }
  bool OnItemEnd(const vsstream::Item&, const vsstream::EndOfItem&) override {
    // Finish comes before the close because the writer works on this descriptor. Its result is
    // kept so that the file is closed either way.
    bool ok = writer_->Finish();
    ::close(fd_);
    return ok;
  }
  std::string StopReason() const override { return "restore failed: " + writer_->Error(); }
  int count() const { return count_; }

 private:
  std::string dir_;
  std::string path_;
  int count_ = 0;
  int fd_ = -1;
  std::unique_ptr<vsstream::SparseFileWriter> writer_;
};

std::string Random(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(StreamPipe, AStreamDecodedWhileItIsWrittenThroughAPipe) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  testsupport::TempDir out;
  Restorer restorer(out.path());
  // This and error are written by the reader thread and read here only after the join, so neither
  // needs a lock.
  bool decoded = false;
  std::string error;
  std::thread reader([&]() {
    vsstream::RecordReader records(fds[0]);
    vsstream::ItemDecoder items(&records);
    decoded = items.Run(&restorer);
    error = items.Error();
  });

  const size_t kExtent = 1 << 20;
  std::vector<std::string> extents;
  // Writes with EXPECT only: the reader thread must be joined whatever fails.
  auto write = [&]() {
    CPipelayer pipe(fds[1]);
    vsSim sim;
    vsArchive a(nullptr, nullptr, &sim, "");
    // Leaves just the lambda, so the close and the join below still happen.
    if (a.init(&pipe, nullptr, "") != 0) return;
    // Extents 2 and 5 become holes and the other six random data seeded with i. A data extent of 1
    // MiB is larger than a pipe's usual buffer, so the writer depends on the reader thread
    // draining it meanwhile.
    for (unsigned i = 0; i < 8; ++i) {
      // Every third extent is a hole; the others are data.
      extents.push_back(i % 3 == 2 ? std::string(kExtent, '\0') : Random(kExtent, i));
      EXPECT_EQ(0, a.sendFileHeader("\\vm\\d\\Extent" + std::to_string(i), kExtent, 0, false, false, false, 0, 0, 0, 0,
                                    false, true, false));
      if (i % 3 == 2) {
        EXPECT_EQ(0, a.sendHole(kExtent));
      } else {
        EXPECT_EQ(0, a.allocateAndSendDataBuffer(extents.back().data(), kExtent));
      }
      EXPECT_EQ(0, a.sendEOF(true, 0));
    }
    // The archive is closed first because it sends through the pipe layer, which must still be
    // open then.
    EXPECT_EQ(0, a.close(true));
    EXPECT_TRUE(pipe.Close(true)) << pipe.LastError();
  };
  // The write end is closed straight after this, because a pipe reports its end to the reader only
  // when no writer is left; joining before that could wait forever.
  write();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(decoded) << error;
  ASSERT_EQ(8, restorer.count());
  for (size_t i = 0; i < extents.size(); ++i) {
    EXPECT_TRUE(testsupport::ReadFile(out / std::to_string(i)) == extents[i]) << "extent " << i;
  }
}

TEST(SparseFileWriter, NewFileGetsDataAtOffsetsAndHolesAsZeros) {
  testsupport::TempDir dir;
  int fd = ::open((dir / "f").c_str(), O_CREAT | O_RDWR, 0600);
  vsstream::SparseFileWriter w(fd);
  ASSERT_TRUE(w.Hole(0, 4096));
  ASSERT_TRUE(w.Data(4096, "abc", 3));
  // This hole ends the file, from 4099 to 14099, with no data behind it, so the file has to reach
  // its full length of 14099 bytes without a last write of data.
  ASSERT_TRUE(w.Hole(4099, 10000));
  ASSERT_TRUE(w.Finish()) << w.Error();
  ::close(fd);
  std::string expected = std::string(4096, '\0') + "abc" + std::string(10000, '\0');
  EXPECT_TRUE(testsupport::ReadFile(dir / "f") == expected);
}

TEST(SparseFileWriter, HolesOverAnEarlierRestoreAreZeroedAndTheSizeKept) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", std::string(20000, 'x'));
  int fd = ::open((dir / "f").c_str(), O_RDWR);
  vsstream::SparseFileWriter w(fd);
  ASSERT_TRUE(w.Data(0, "new", 3));
  ASSERT_TRUE(w.Hole(8192, 4096)) << w.Error();
  ASSERT_TRUE(w.Hole(19000, 5000)) << w.Error();  // partly beyond the end
  ASSERT_TRUE(w.Finish()) << w.Error();
  ::close(fd);
  // The hole at 19000 overlaps 1000 old bytes and extends the 20000-byte file by 4000. The 'x'
  // filled in beyond 20000 does not survive, as the replacement at 19000 covers it.
  std::string expected(24000, 'x');
  expected.replace(0, 3, "new");
  expected.replace(8192, 4096, std::string(4096, '\0'));
  expected.replace(19000, 5000, std::string(5000, '\0'));
  EXPECT_TRUE(testsupport::ReadFile(dir / "f") == expected);
}

TEST(SparseFileWriter, ALongerFileIsNeverShortened) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", std::string(100, 'x'));
  int fd = ::open((dir / "f").c_str(), O_RDWR);
  vsstream::SparseFileWriter w(fd);
  // The data ends at byte 11, so a Finish that set the file size to the end of the data would cut
  // off the other 89 bytes.
  ASSERT_TRUE(w.Data(10, "y", 1));
  ASSERT_TRUE(w.Finish());
  ::close(fd);
  struct stat st;
  ASSERT_EQ(0, stat((dir / "f").c_str(), &st));
  EXPECT_EQ(100, st.st_size);
}

TEST(SparseFileWriter, WriteFailuresAndImpossibleOffsetsAreReported) {
  // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
  int fd = ::open("/dev/full", O_WRONLY);
  vsstream::SparseFileWriter full(fd);
  EXPECT_FALSE(full.Data(0, "abc", 3));
  EXPECT_NE(std::string::npos, full.Error().find("ENOSPC")) << full.Error();
  ::close(fd);

  testsupport::TempDir dir;
  int f = ::open((dir / "f").c_str(), O_CREAT | O_RDWR, 0600);
  vsstream::SparseFileWriter w(f);
  // The end of this hole wraps round to 4 in 64 bits, so a check of the computed end alone would
  // let it pass.
  EXPECT_FALSE(w.Hole(UINT64_MAX - 5, 10));
  EXPECT_NE(std::string::npos, w.Error().find("beyond the largest file offset")) << w.Error();
  ::close(f);
}

TEST(StreamPipe, AVisitorThatFailsStopsTheDecodeWithItsReason) {
  StreamFile f;
  ASSERT_EQ(0, f.archive().sendFileHeader("\\x", 3, 0, false, false, false, 0, 0, 0, 0, false, true, false));
  ASSERT_EQ(0, f.archive().allocateAndSendDataBuffer("abc", 3));
  ASSERT_EQ(0, f.archive().sendEOF(true, 0));
  f.Finish();

  // OnItemBegin is left to the base class, so the refusal comes from the item's first data record.
  class Refuse : public vsstream::ItemVisitor {
    bool OnItemData(const vsstream::Item&, uint64_t, const char*, size_t) override { return false; }
    std::string StopReason() const override { return "disk full"; }
  } refuse;
  std::string error;
  EXPECT_FALSE(vsstream::DecodeFile(f.path(), &refuse, &error));
  EXPECT_NE(std::string::npos, error.find(": disk full")) << error;
  EXPECT_TRUE(StartsWith(error, "offset ")) << error;
}

}  // namespace
