// Descriptors that fail: a pipe without a reader, a full device, a bad or
// read-only descriptor. Every send then reports an error status, the
// endpoint keeps a sticky error with the reason, and nothing crashes.
#include <signal.h>

#include "StreamFixture.h"

using namespace streamtest;

namespace {

// Each test declares its Target before the CPipelayer, so locals are destroyed in the reverse
// order: the pipeline goes first and the descriptor is closed only after it. Negative values are
// skipped, which lets a case leave fd at -1.
struct Target {
  int fd = -1;
  int other = -1;  // closed with it
  ~Target() {
    if (fd >= 0) ::close(fd);
    if (other >= 0) ::close(other);
  }
};

// `open` is a plain function pointer, so the lambdas in the table cannot capture and get the
// target and the temporary directory as arguments. `errnoName` is the text that LastError() must
// contain.
struct FailCase {
  const char* what;
  void (*open)(Target*, const testsupport::TempDir&);
  const char* errnoName;
};

const FailCase kCases[] = {
    {"pipe without reader",
     [](Target* t, const testsupport::TempDir&) {
       int fds[2];
       // A fatal assertion returns only from this lambda, not from the test that called it; fd
       // would then still be -1.
       ASSERT_EQ(0, pipe(fds));
       ::close(fds[0]);
       // With the read end closed, the first write gets EPIPE, provided that SIGPIPE is ignored.
       t->fd = fds[1];
     },
     "EPIPE"},
    {"full device", [](Target* t, const testsupport::TempDir&) { t->fd = ::open("/dev/full", O_WRONLY); }, "ENOSPC"},
    {"read-only file",
     [](Target* t, const testsupport::TempDir& dir) {
       testsupport::WriteFile(dir / "ro", "");
       // The open itself succeeds; it is the later write on a read-only descriptor that gives
       // EBADF, the same errno as for the descriptor -1 below.
       t->fd = ::open((dir / "ro").c_str(), O_RDONLY);
     },
     "EBADF"},
    {"closed descriptor", [](Target* t, const testsupport::TempDir&) { t->fd = -1; }, "EBADF"},
};

// Sends a header in which only the name varies, and hands back the archive's status for the caller
// to check.
int Header(vsArchive& a, const std::string& name) {
  return a.sendFileHeader(name, 0, 0, false, false, false, 0, 0, 0, 0, false, true, false);
}

// On the caller's thread the failing send reports it; the writer thread
// reports it at the latest when the third large send after it waits for its
// buffer.
TEST(StreamWriteErrors, ALargeSendFailsSoonAndEverythingAfterIt) {
  // Without this the pipe case would end the whole test process by signal instead of returning an
  // error status.
  IgnoreSigpipe ignore;
  const std::string extent(1 << 20, 'e');
  for (const WriteMode& mode : kWriteModes) {
    for (const FailCase& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode.name);
      // Must come before the CPipelayer, since the mode applies to endpoints created while it
      // lives.
      ScopedWriteMode settings(mode);
      testsupport::TempDir dir;
      Target t;
      c.open(&t, dir);
      CPipelayer pipe(t.fd);
      vsSim sim;
      vsArchive a(nullptr, nullptr, &sim, "");
      ASSERT_EQ(0, a.init(&pipe, nullptr, ""));

      ASSERT_EQ(0, Header(a, "\\e"));  // small: gathered, not yet written
      int failedAt = -1;
      // Stops at the first failure, so failedAt holds the index of the send that reported it, or
      // -1 if all four passed.
      for (int i = 0; i < 4 && failedAt < 0; ++i) {
        int status = a.allocateAndSendDataBuffer(extent.data(), extent.size());
        if (status != 0) {
          EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, status);
          EXPECT_TRUE(a.isError(status));
          failedAt = i;
        }
      }
      // The writer thread fails some time after the send has returned, so the exact index depends
      // on timing and only the upper limit is checked. On the caller's thread the write happens
      // inside the send, so index 0 is certain.
      if (mode.threaded) {
        EXPECT_GE(failedAt, 0) << "seen by the fourth large send at the latest";
      } else {
        EXPECT_EQ(0, failedAt) << "seen by the send that failed";
      }
      EXPECT_TRUE(pipe.HasError());
      EXPECT_NE(std::string::npos, pipe.LastError().find(c.errnoName)) << pipe.LastError();
      EXPECT_NE(std::string::npos, pipe.LastError().find("write to the pipeline failed")) << pipe.LastError();

      // Sticky: every later operation fails the same way.
      EXPECT_TRUE(a.isError(a.sendEOF(true, 0)));
      EXPECT_TRUE(a.isError(Header(a, "\\next")));
      EXPECT_TRUE(a.isError(a.sendVMReadCompleted("vm")));
      unsigned long granted = 0;
      void* buffer = nullptr;
      EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, a.allocateBuffer(10, &granted, &buffer));
      EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, a.close(true));
      EXPECT_FALSE(pipe.Close(false));
      // Several operations have failed since, yet the message must still name the errno of the
      // first write, not a later consequence.
      EXPECT_NE(std::string::npos, pipe.LastError().find(c.errnoName)) << "the first cause stays";
      EXPECT_EQ(0u, pipe.BytesWritten()) << "nothing was accepted";
    }
  }
}

// Both small sends return 0 because they are only gathered; the archive's close has to write them
// out and is the first call that can be relied on to report the failure. Runs with the default
// settings only.
TEST(StreamWriteErrors, SmallRecordsFailAtTheLatestWhenFlushed) {
  IgnoreSigpipe ignore;
  for (const FailCase& c : kCases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    Target t;
    c.open(&t, dir);
    CPipelayer pipe(t.fd);
    vsSim sim;
    vsArchive a(nullptr, nullptr, &sim, "");
    ASSERT_EQ(0, a.init(&pipe, nullptr, ""));
    EXPECT_EQ(0, Header(a, "\\small"));
    EXPECT_EQ(0, a.sendEOF(true, 0));
    EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, a.close(true));
    EXPECT_TRUE(pipe.HasError());
    // Passing true for a job that succeeded does not hide the stream's error.
    EXPECT_FALSE(pipe.Close(true));
  }
}

TEST(StreamWriteErrors, ManySmallRecordsFailOnceTheGatheringIsFull) {
  IgnoreSigpipe ignore;
  Target t;
  t.fd = ::open("/dev/full", O_WRONLY);
  CPipelayer pipe(t.fd);
  vsSim sim;
  vsArchive a(nullptr, nullptr, &sim, "");
  ASSERT_EQ(0, a.init(&pipe, nullptr, ""));
  int status = 0;
  int sent = 0;
  // The limit keeps the test finite if no error ever surfaces. `sent` includes the failing call,
  // so the check below wants the error before call 100000.
  while (!a.isError(status) && sent < 100000) {
    status = a.sendVMReadCompleted("vm");
    ++sent;
  }
  EXPECT_EQ(VSARCHIVE_ERR_PIPELINE, status);
  EXPECT_LT(sent, 100000) << "the failure must surface long before the end";
}

// No archive is attached and nothing was sent, so the error can only come from what Close itself
// does with the descriptor.
TEST(StreamWriteErrors, AHostCloseOnAFullDeviceFails) {
  Target t;
  t.fd = ::open("/dev/full", O_WRONLY);
  CPipelayer pipe(t.fd);
  EXPECT_FALSE(pipe.Close(true));
  EXPECT_TRUE(pipe.HasError());
  EXPECT_NE(std::string::npos, pipe.LastError().find("ENOSPC")) << pipe.LastError();
}

}  // namespace
