// Helpers of the stream tests: a writer on a stream file, in-memory streams
// for the decoder, and a frame builder for hand-made (bad) streams.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/CPipelayer.h"
#include "interfaces/vsArchive.h"
#include "platform/settings/Settings.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamDecoder.h"
#include "platform/stream/StreamFormat.h"
#include "support/TestSupport.h"

namespace streamtest {

// Ignores SIGPIPE while it lives, as the host does, so a write to a pipe
// without a reader fails with EPIPE.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() { old_ = signal(SIGPIPE, SIG_IGN); }
  ~IgnoreSigpipe() { signal(SIGPIPE, old_); }

 private:
  void (*old_)(int);
};

// How the endpoint writes: on its writer thread (the default) or on the
// caller's thread. Tests of write behaviour run in both.
struct WriteMode {
  const char* name;
  bool threaded;
  const char* settings;  // extra values of section "Pipeline"
};

const WriteMode kWriteModes[] = {
    {"writer thread", true, ""},
    {"caller's thread", false, "<value name=\"bSyncWrites\">true</value>"},
};

// Loads the settings of a mode (plus `extraValues` of section "Pipeline")
// for the endpoints created while it lives.
class ScopedWriteMode {
 public:
  explicit ScopedWriteMode(const WriteMode& mode, const std::string& extraValues = "") {
    std::string xml =
        std::string("<settings><section name=\"Pipeline\">") + mode.settings + extraValues + "</section></settings>";
    std::string error;
    EXPECT_TRUE(platform::Settings::LoadFromString(xml, "test", &error)) << error;
  }
  ~ScopedWriteMode() { platform::Settings::Reset(); }
};

// A writer attached to a pipeline on a fresh file.
class StreamFile {
 public:
  StreamFile() : path_(dir_ / "stream.bin"), archive_(nullptr, nullptr, &sim_, "realm-server") {
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    pipe_.reset(new CPipelayer(fd_));
    EXPECT_EQ(0, archive_.init(pipe_.get(), nullptr, "client"));
  }
  ~StreamFile() {
    pipe_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  vsArchive& archive() { return archive_; }
  CPipelayer& pipe() { return *pipe_; }
  const std::string& path() const { return path_; }

  // Closes writer and pipeline and returns the stream's bytes.
  std::string Finish(bool jobSucceeded = true) {
    EXPECT_EQ(0, archive_.close(true));
    EXPECT_TRUE(pipe_->Close(jobSucceeded)) << pipe_->LastError();
    return Bytes();
  }
  std::string Bytes() {
    pipe_->Flush();
    return testsupport::ReadFile(path_);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  vsSim sim_;
  std::unique_ptr<CPipelayer> pipe_;
  vsArchive archive_;
};

// An in-memory file holding `bytes`, positioned at its start.
inline int MemoryFd(const std::string& bytes) {
  int fd = memfd_create("stream", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(bytes.size(), done);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Where each record starts and what it is, from a valid stream.
struct RecordSpan {
  uint64_t offset;
  uint64_t size;  // frame header included
  vsstream::RecordType type;
};

inline std::vector<RecordSpan> Spans(const std::string& bytes) {
  std::vector<RecordSpan> spans;
  int fd = MemoryFd(bytes);
  vsstream::RecordReader reader(fd);
  vsstream::Record r;
  while (reader.Next(&r)) spans.push_back({r.offset, vsstream::kFrameHeaderSize + r.payloadSize, r.type});
  EXPECT_TRUE(reader.Done()) << reader.Error();
  ::close(fd);
  return spans;
}

// Result of checking a stream at both levels.
struct Verdict {
  bool recordsOk = false;
  std::string recordError;
  bool itemsOk = false;
  std::string itemError;
};

inline Verdict Check(const std::string& bytes) {
  Verdict v;
  {
    int fd = MemoryFd(bytes);
    vsstream::RecordReader reader(fd);
    vsstream::Record r;
    while (reader.Next(&r)) {
    }
    v.recordsOk = reader.Done() && !reader.Failed();
    v.recordError = reader.Error();
    ::close(fd);
  }
  {
    int fd = MemoryFd(bytes);
    vsstream::RecordReader reader(fd);
    vsstream::ItemDecoder decoder(&reader);
    v.itemsOk = decoder.Run(nullptr);
    v.itemError = decoder.Error();
    ::close(fd);
  }
  return v;
}

// Builds streams frame by frame, with correct checksums unless told.
class FrameBuilder {
 public:
  FrameBuilder& Frame(uint16_t type, const std::string& payload, uint16_t flags = 0) {
    unsigned char h[vsstream::kFrameHeaderSize];
    vsstream::EncodeFrameHeader(type, payload.size(), h);
    if (flags) {
      vsstream::PutLE16(h + 6, flags);
      vsstream::PutLE32(h + 16, vsstream::HeaderCheck(h));
    }
    vsstream::PutLE64(h + 24, vsstream::RecordChecksum(h, payload.data(), payload.size(), nullptr, 0));
    bytes_.append(reinterpret_cast<const char*>(h), sizeof(h));
    bytes_.append(payload);
    return *this;
  }
  FrameBuilder& Frame(vsstream::RecordType type, const std::string& payload) {
    return Frame(vsstream::TypeCode(type), payload);
  }
  FrameBuilder& Start(uint16_t major = vsstream::kVersionMajor, uint16_t minor = vsstream::kVersionMinor) {
    vsstream::StartInfo s;
    s.versionMajor = major;
    s.versionMinor = minor;
    s.identity.jobId = 5;
    std::string p;
    vsstream::EncodeStart(s, &p);
    return Frame(vsstream::RecordType::kStart, p);
  }
  FrameBuilder& End(const vsstream::EndInfo& e) {
    std::string p;
    vsstream::EncodeEnd(e, &p);
    return Frame(vsstream::RecordType::kEnd, p);
  }
  FrameBuilder& Raw(const std::string& bytes) {
    bytes_.append(bytes);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace streamtest
