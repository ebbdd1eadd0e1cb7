#include "platform/stream/AsyncWriter.h"

#include <optional>
#include <system_error>
#include <utility>

#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/StreamFormat.h"

namespace vsstream {
namespace {

// Bytes copied before they are hashed: small enough to be hashed from the
// first-level cache right after the copy brought them there.
constexpr size_t kSealChunk = 16 * 1024;

// Appends the pieces to `out`. With `sealAt` the bytes from that offset to
// the end are one frame whose checksum is computed while it is copied
// (each chunk hashed as soon as it has landed) and filled in.
void Join(const struct iovec* pieces, int count, size_t sealAt, std::string* out) {
  const size_t base = out->size();
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  const bool seal = sealAt != AsyncWriter::kNoSeal && sealAt <= total && total - sealAt >= kFrameHeaderSize;
  const size_t headerEnd = seal ? base + sealAt + kFrameHeaderSize : 0;
  std::optional<RecordChecksummer> sum;  // from when the header has landed
  size_t hashed = headerEnd;  // the payload up to here is in the sum
  for (int i = 0; i < count; ++i) {
    const char* from = static_cast<const char*>(pieces[i].iov_base);
    size_t left = pieces[i].iov_len;
    while (left > 0) {
      const size_t n = seal && left > kSealChunk ? kSealChunk : left;
      out->append(from, n);
      from += n;
      left -= n;
      if (!seal || out->size() < headerEnd) continue;
      if (!sum) sum.emplace(reinterpret_cast<const unsigned char*>(&(*out)[base + sealAt]));
      sum->Add(out->data() + hashed, out->size() - hashed);
      hashed = out->size();
    }
  }
  if (sum) PutLE64(reinterpret_cast<unsigned char*>(&(*out)[base + sealAt + 24]), sum->Value());
}

}  // namespace

AsyncWriter::AsyncWriter(int fd, size_t maxBytes, size_t maxBuffers)
    : fd_(fd), maxBytes_(maxBytes), maxBuffers_(maxBuffers ? maxBuffers : 1) {}

AsyncWriter::~AsyncWriter() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    DrainLocked(lock);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AsyncWriter::Queue(const struct iovec* pieces, int count, size_t sealAt) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;

  std::unique_lock<std::mutex> lock(mu_);
  if (failed_) return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&AsyncWriter::Run, this);
    } catch (const std::system_error&) {
      // No thread to be had: the bytes still go out, only without overlap.
      lock.unlock();
      std::string joined;
      joined.reserve(total);
      Join(pieces, count, sealAt, &joined);
      struct iovec iov = {&joined[0], joined.size()};
      WriteNow(&iov, 1);
      return;
    }
  }
  // A total above the bound (the caller should not send one) waits for an
  // empty queue rather than for ever.
  WaitForWriter(lock, [&] {
    return failed_ || buffers_ == 0 || (buffers_ < maxBuffers_ && queuedBytes_ + total <= maxBytes_);
  });
  if (failed_) return;
  ++buffers_;
  queuedBytes_ += total;
  Buffer buffer;
  if (!pool_.empty()) {
    buffer.bytes = std::move(pool_.back());
    pool_.pop_back();
    pooledCapacity_ -= buffer.bytes.capacity();
  }
  lock.unlock();

  buffer.bytes.reserve(total);
  Join(pieces, count, sealAt, &buffer.bytes);

  lock.lock();
  queue_.push_back(std::move(buffer));
  pendingBytes_ += total;
  bool wake = WorthWriting();
  lock.unlock();
  if (wake) work_.notify_one();
}

bool AsyncWriter::WriteNow(struct iovec* iov, int count) {
  std::unique_lock<std::mutex> lock(mu_);
  DrainLocked(lock);
  if (failed_) return false;
  lock.unlock();
  // The thread is idle: nothing else touches the descriptor now.
  uint64_t done = 0;
  int err = 0;
  bool ok = WriteAllV(fd_, iov, count, &done, &err, cancelFd_);
  lock.lock();
  Record(done, ok, err);
  return ok;
}

void AsyncWriter::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  DrainLocked(lock);
}

bool AsyncWriter::Failed(int* err, uint64_t* offset) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failed_) return false;
  *err = err_;
  *offset = errOffset_;
  return true;
}

uint64_t AsyncWriter::BytesWritten() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

bool AsyncWriter::Threaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_.joinable();
}

// Waking the thread for every buffer costs two context switches per record;
// half the bound keeps it busy in batches while the caller fills the rest.
bool AsyncWriter::WorthWriting() const {
  if (queue_.empty()) return false;
  return waiting_ > 0 || pendingBytes_ >= maxBytes_ / 2 || queue_.size() >= (maxBuffers_ + 1) / 2;
}

template <typename Done>
void AsyncWriter::WaitForWriter(std::unique_lock<std::mutex>& lock, Done done) {
  if (done()) return;
  ++waiting_;
  work_.notify_one();  // what is queued may be below the batch size
  room_.wait(lock, done);
  --waiting_;
}

void AsyncWriter::DrainLocked(std::unique_lock<std::mutex>& lock) {
  WaitForWriter(lock, [&] { return buffers_ == 0; });
}

void AsyncWriter::Record(uint64_t done, bool ok, int err) {
  written_ += done;
  if (!ok && !failed_) {
    failed_ = true;
    err_ = err;
    errOffset_ = written_;
  }
}

void AsyncWriter::Run() {
  std::vector<Buffer> batch;
  std::vector<struct iovec> iov;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Awake after a write, the thread takes whatever came meanwhile: a slow
    // descriptor is never left idle while bytes wait.
    if (queue_.empty()) work_.wait(lock, [&] { return stop_ || WorthWriting(); });
    if (queue_.empty()) return;
    size_t batchBytes = 0;
    while (!queue_.empty()) {
      batchBytes += queue_.front().bytes.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    pendingBytes_ -= batchBytes;
    // After a failure nothing more reaches the descriptor.
    bool skip = failed_;
    lock.unlock();

    uint64_t done = 0;
    int err = 0;
    bool ok = true;
    if (!skip) {
      iov.clear();
      for (Buffer& b : batch) iov.push_back({&b.bytes[0], b.bytes.size()});
      ok = WriteAllV(fd_, iov.data(), static_cast<int>(iov.size()), &done, &err, cancelFd_);
    }

    lock.lock();
    if (!skip) Record(done, ok, err);
    buffers_ -= batch.size();
    queuedBytes_ -= batchBytes;
    for (Buffer& b : batch) {
      // The pool keeps at most twice the queue's bound, whatever sizes came.
      if (pooledCapacity_ + b.bytes.capacity() > 2 * maxBytes_) continue;
      b.bytes.clear();
      pooledCapacity_ += b.bytes.capacity();
      pool_.push_back(std::move(b.bytes));
    }
    batch.clear();
    if (waiting_ > 0) room_.notify_all();
  }
}

}  // namespace vsstream
