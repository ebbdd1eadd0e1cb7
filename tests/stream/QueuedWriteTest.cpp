// Large records leave through the endpoint's writer thread: the caller's
// memory is free when a send returns, the order of records is kept, Flush
// and Close wait for everything, and a failure while writing is reported
// by a later call and by Close. Each test runs with and without the thread.
#include <sys/stat.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "StreamFixture.h"
#include "interfaces/CAutoMemory.h"

using namespace streamtest;

namespace {

const size_t kMiB = 1024 * 1024;

int Header(vsArchive& a, const std::string& name) {
  return a.sendFileHeader(name, 0, 0, false, false, false, 0, 0, 0, 0, false, true, false);
}

// The bytes of data record `index`: a sequence no other record repeats.
void FillPattern(unsigned index, char* out, size_t size) {
  uint32_t x = 2463534242u ^ (index * 0x9E3779B9u);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
}

// Checks every data piece against the pattern of its record, in order.
class PatternCheck : public vsstream::ItemVisitor {
 public:
  explicit PatternCheck(const std::vector<size_t>& sizes) : sizes_(sizes) {}
  bool OnItemData(const vsstream::Item&, uint64_t, const char* data, size_t size) override {
    if (next_ >= sizes_.size()) {
      why_ = "more data records than were sent";
      return false;
    }
    if (size != sizes_[next_]) {
      why_ = "data record " + std::to_string(next_) + " holds " + std::to_string(size) + " bytes, not " +
             std::to_string(sizes_[next_]);
      return false;
    }
    expected_.resize(size);
    FillPattern(static_cast<unsigned>(next_), &expected_[0], size);
    if (std::memcmp(expected_.data(), data, size) != 0) {
      why_ = "data record " + std::to_string(next_) + " holds other bytes than were sent";
      return false;
    }
    ++next_;
    return true;
  }
  std::string StopReason() const override { return why_; }
  size_t seen() const { return next_; }

 private:
  const std::vector<size_t>& sizes_;
  size_t next_ = 0;
  std::string expected_;
  std::string why_;
};

// Sizes around the limits: gathered (small), just large, many of the
// extent size, and above the queue's 8 MiB (written on the caller's thread).
std::vector<size_t> RecordSizes() {
  std::vector<size_t> sizes;
  const size_t cycle[] = {kMiB, 100, 4065, kMiB, 3 * kMiB, kMiB + 7, 9 * kMiB, kMiB, 2 * kMiB, 5000};
  for (int round = 0; round < 4; ++round) {
    for (size_t size : cycle) sizes.push_back(size);
  }
  return sizes;
}

// Where a sender's bytes are: its own memory (copied when queued), or a
// CAutoMemory's pooled block, as a disk read leaves them (queued uncopied;
// the buffer's next fill lands in other memory).
class SendBuffer {
 public:
  explicit SendBuffer(bool pooled) : pooled_(pooled), plain_(pooled ? 0 : 9 * kMiB, '\0') {}
  // Memory for the next record, as a block reader asks for it.
  char* Fill(size_t size) {
    if (!pooled_) return &plain_[0];
    pooled_buffer_.Allocate(9 * kMiB);
    pooled_buffer_.SetSize(size);
    return pooled_buffer_.data();
  }
  const char* Sent() const {
    return pooled_ ? static_cast<const CAutoMemory<char>&>(pooled_buffer_).data() : &plain_[0];
  }
  // What a reader does next: writes the memory again at once.
  char* Reuse() { return pooled_ ? pooled_buffer_.data() : &plain_[0]; }

 private:
  bool pooled_;
  std::string plain_;
  CAutoMemory<char> pooled_buffer_;
};

// Also: the bytes of the stream do not depend on how the endpoint writes
// them (on the writer thread, which writes buffers in batches, or on the
// caller's thread) or on where the sender's bytes were, and they stay what
// this version has always written: the pinned hash is of a stream written
// before the writer thread learnt to batch.
TEST(StreamQueuedWrites, ACallerReusingItsBufferAtOnceStillSendsWhatItHad) {
  const std::vector<size_t> sizes = RecordSizes();
  for (const WriteMode& mode : kWriteModes) {
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (pooled ? ", pooled buffer" : ", plain buffer"));
      ScopedWriteMode settings(mode);
      SendBuffer buffer(pooled);
      StreamFile f;
      vsArchive& a = f.archive();
      for (size_t i = 0; i < sizes.size(); ++i) {
        // One item per extent, a few with a hole or a second record.
        if (i % 3 == 0) {
          ASSERT_EQ(0, Header(a, "\\vm\\disk\\Extent" + std::to_string(i)));
        }
        FillPattern(static_cast<unsigned>(i), buffer.Fill(sizes[i]), sizes[i]);
        ASSERT_EQ(0, a.allocateAndSendDataBuffer(buffer.Sent(), sizes[i])) << "record " << i;
        std::memset(buffer.Reuse(), 0xEE, sizes[i]);
        if (i % 3 == 1) {
          ASSERT_EQ(0, a.sendHole(4096));
        } else if (i % 3 == 2) {
          ASSERT_EQ(0, a.sendEOF(true, 0));
        }
      }
      std::string bytes = f.Finish();
      EXPECT_EQ(83u, Spans(bytes).size());
      EXPECT_EQ(0xa435dc3483d466c6ull, XXH3_64bits(bytes.data(), bytes.size())) << "the stream's bytes changed";

      int fd = MemoryFd(bytes);
      vsstream::RecordReader reader(fd);
      vsstream::ItemDecoder decoder(&reader);
      PatternCheck check(sizes);
      EXPECT_TRUE(decoder.Run(&check)) << decoder.Error();
      EXPECT_EQ(sizes.size(), check.seen());
      ::close(fd);
    }
  }
}

// A pipe whose reader takes `limit` bytes and then goes away.
class ShortLivedReader {
 public:
  explicit ShortLivedReader(size_t limit) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    readFd_ = fds[0];
    writeFd_ = fds[1];
    thread_ = std::thread([this, limit] {
      std::vector<char> chunk(64 * 1024);
      while (received_.size() < limit) {
        size_t want = std::min(chunk.size(), limit - received_.size());
        ssize_t n = ::read(readFd_, chunk.data(), want);
        if (n <= 0) break;
        received_.append(chunk.data(), static_cast<size_t>(n));
      }
      ::close(readFd_);
    });
  }
  ~ShortLivedReader() {
    if (thread_.joinable()) thread_.join();
    ::close(writeFd_);
  }
  int fd() const { return writeFd_; }
  // What the reader got; waits for it to be gone.
  const std::string& Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::string received_;
  std::thread thread_;
};

TEST(StreamQueuedWrites, AFailureInTheMiddleIsSeenByALaterCallAndByClose) {
  IgnoreSigpipe ignore;
  const size_t limit = 5 * kMiB + 123;
  std::string extent(kMiB, '\0');
  for (const WriteMode& mode : kWriteModes) {
    SCOPED_TRACE(mode.name);
    ScopedWriteMode settings(mode);
    ShortLivedReader reader(limit);
    CPipelayer pipe(reader.fd());
    vsSim sim;
    vsArchive a(nullptr, nullptr, &sim, "");
    ASSERT_EQ(0, a.init(&pipe, nullptr, ""));
    ASSERT_EQ(0, Header(a, "\\vm\\disk"));

    int failedAt = -1;
    for (int i = 0; i < 64; ++i) {
      FillPattern(static_cast<unsigned>(i), &extent[0], extent.size());
      int status = a.allocateAndSendDataBuffer(extent.data(), extent.size());
      if (failedAt < 0 && status != 0) {
        EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, status);
        failedAt = i;
      } else if (failedAt >= 0) {
        EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, status) << "record " << i << ": the error is sticky";
      }
    }
    // The first four records fit in what the reader takes.
    EXPECT_GE(failedAt, 4);
    EXPECT_LT(failedAt, 64) << "the failure surfaced before the end";
    EXPECT_TRUE(pipe.HasError());
    EXPECT_NE(std::string::npos, pipe.LastError().find("EPIPE")) << pipe.LastError();
    EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, a.close(true));
    EXPECT_FALSE(pipe.Close(true));
    EXPECT_NE(std::string::npos, pipe.LastError().find("EPIPE")) << "the first cause stays";

    const std::string& received = reader.Received();
    EXPECT_EQ(limit, received.size());
    EXPECT_GE(pipe.BytesWritten(), received.size());
    std::string offset = "at stream offset " + std::to_string(pipe.BytesWritten()) + ":";
    EXPECT_NE(std::string::npos, pipe.LastError().find(offset)) << pipe.LastError();
    // What got through is the stream's beginning: whole records, then a cut.
    int fd = MemoryFd(received);
    vsstream::RecordReader check(fd);
    vsstream::Record r;
    int records = 0;
    while (check.Next(&r)) ++records;
    EXPECT_GE(records, 6);  // start, header, four data records
    EXPECT_NE(std::string::npos, check.Error().find("cut inside")) << check.Error();
    ::close(fd);
  }
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::stat(path.c_str(), &st));
  return static_cast<uint64_t>(st.st_size);
}

TEST(StreamQueuedWrites, FlushAndCloseMakeBytesWrittenExact) {
  std::string extent(2 * kMiB, 'x');
  for (const WriteMode& mode : kWriteModes) {
    SCOPED_TRACE(mode.name);
    ScopedWriteMode settings(mode);
    StreamFile f;
    vsArchive& a = f.archive();
    for (int round = 0; round < 5; ++round) {
      ASSERT_EQ(0, Header(a, "\\r" + std::to_string(round)));
      for (int i = 0; i <= round; ++i) ASSERT_EQ(0, a.allocateAndSendDataBuffer(extent.data(), extent.size()));
      ASSERT_EQ(0, a.sendEOF(true, 0));  // gathered after the last large one
      ASSERT_TRUE(f.pipe().Flush());
      EXPECT_EQ(FileSize(f.path()), f.pipe().BytesWritten()) << "round " << round;
    }
    ASSERT_EQ(0, a.close(true));
    ASSERT_TRUE(f.pipe().Close(true));
    EXPECT_EQ(FileSize(f.path()), f.pipe().BytesWritten());
    EXPECT_TRUE(Check(testsupport::ReadFile(f.path())).itemsOk);
  }
}

TEST(StreamQueuedWrites, TheInjectedFailureFailsTheSendItIsMeantFor) {
  std::string extent(kMiB, 'i');
  for (const WriteMode& mode : kWriteModes) {
    SCOPED_TRACE(mode.name);
    ScopedWriteMode settings(mode, "<value name=\"nFailAtDataRecord\">3</value>");
    StreamFile f;
    vsArchive& a = f.archive();
    ASSERT_EQ(0, Header(a, "\\f"));
    EXPECT_EQ(0, a.allocateAndSendDataBuffer(extent.data(), extent.size()));
    EXPECT_EQ(0, a.allocateAndSendDataBuffer(extent.data(), extent.size()));
    EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, a.allocateAndSendDataBuffer(extent.data(), extent.size()));
    EXPECT_TRUE(f.pipe().HasError());
    // Everything before the failed record reached the file, nothing after.
    uint64_t size = FileSize(f.path());
    EXPECT_EQ(size, f.pipe().BytesWritten());
    EXPECT_GT(size, 2 * kMiB);
    EXPECT_EQ("write to the pipeline failed at stream offset " + std::to_string(size) + ": Input/output error (EIO)",
              f.pipe().LastError());
    EXPECT_FALSE(f.pipe().Close(true));
    EXPECT_EQ(size, FileSize(f.path()));
  }
}

TEST(StreamQueuedWrites, DestroyingTheEndpointWritesEverythingItAccepted) {
  std::string extent(kMiB, 'd');
  for (const WriteMode& mode : kWriteModes) {
    SCOPED_TRACE(mode.name);
    ScopedWriteMode settings(mode);
    testsupport::TempDir dir;
    int fd = ::open((dir / "cut.stream").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    unsigned long long records = 0;
    {
      CPipelayer pipe(fd);
      vsSim sim;
      vsArchive a(nullptr, nullptr, &sim, "");
      ASSERT_EQ(0, a.init(&pipe, nullptr, ""));
      ASSERT_EQ(0, Header(a, "\\d"));
      for (int i = 0; i < 6; ++i) ASSERT_EQ(0, a.allocateAndSendDataBuffer(extent.data(), extent.size()));
      ASSERT_EQ(0, a.sendHole(100));
      records = pipe.Totals().records;
    }  // no close: a cut stream, but with every record in it
    ::close(fd);

    int in = MemoryFd(testsupport::ReadFile(dir / "cut.stream"));
    vsstream::RecordReader reader(in);
    vsstream::Record r;
    unsigned long long read = 0;
    while (reader.Next(&r)) ++read;
    EXPECT_EQ(records, read);
    EXPECT_NE(std::string::npos, reader.Error().find("without an end record")) << reader.Error();
    ::close(in);
  }
}

class ThreadRecorder : public PipelineObserver {
 public:
  void OnItem(const std::string&, unsigned long long, bool) override { threads.push_back(std::this_thread::get_id()); }
  void OnData(unsigned long long) override { threads.push_back(std::this_thread::get_id()); }
  std::vector<std::thread::id> threads;
};

TEST(StreamQueuedWrites, TheObserverIsCalledOnTheCallersThread) {
  std::string extent(kMiB, 'o');
  StreamFile f;
  ThreadRecorder recorder;
  f.pipe().SetObserver(&recorder);
  ASSERT_EQ(0, Header(f.archive(), "\\o"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, f.archive().allocateAndSendDataBuffer(extent.data(), extent.size()));
  f.Finish();
  ASSERT_EQ(6u, recorder.threads.size());
  for (const std::thread::id& id : recorder.threads) EXPECT_EQ(std::this_thread::get_id(), id);
}

}  // namespace

// A pipe held open by a reader that takes nothing: once the cancel
// descriptor turns readable the blocked write gives up, whichever thread
// was writing, and the endpoint says why.
TEST(StreamQueuedWrites, AStopEndsAWriteBlockedOnAPipeNobodyReads) {
  for (const WriteMode& mode : kWriteModes) {
    SCOPED_TRACE(mode.name);
    ScopedWriteMode settings(mode);
    int data[2], cancel[2];
    ASSERT_EQ(0, pipe2(data, O_CLOEXEC | O_NONBLOCK));
    ASSERT_EQ(0, pipe2(cancel, O_CLOEXEC));
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(1, write(cancel[1], "x", 1));
    });
    {
      CPipelayer pipe(data[1]);
      pipe.SetCancelFd(cancel[0]);
      vsSim sim;
      vsArchive a(nullptr, nullptr, &sim, "");
      a.init(&pipe, nullptr, "test");
      ASSERT_EQ(0, Header(a, "\\vm\\disk\\Extent1"));
      std::string extent(kMiB, 'x');
      // Far more than the pipe and the queue hold: some send or the close
      // meets the stop.
      for (int i = 0; i < 32 && !pipe.HasError(); ++i) a.allocateAndSendDataBuffer(extent.data(), extent.size());
      EXPECT_FALSE(pipe.Close(true));
      EXPECT_EQ(ECANCELED, pipe.ErrorCode());
      EXPECT_NE(std::string::npos, pipe.LastError().find("ECANCELED")) << pipe.LastError();
    }
    stopper.join();
    for (int fd : {data[0], data[1], cancel[0], cancel[1]}) close(fd);
  }
}
