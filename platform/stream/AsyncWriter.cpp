#include "platform/stream/AsyncWriter.h"

#include <system_error>
#include <utility>

#include "platform/stream/FdIo.h"

namespace vsstream {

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

void AsyncWriter::Queue(const struct iovec* pieces, int count) {
  Queue(pieces, count, {nullptr, 0}, automemory::Hold());
}

void AsyncWriter::Queue(const struct iovec* pieces, int count, const struct iovec& lent, automemory::Hold hold) {
  size_t total = lent.iov_len;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;

  std::unique_lock<std::mutex> lock(mu_);
  if (failed_) return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&AsyncWriter::Run, this);
    } catch (const std::system_error&) {
      // No thread to be had: the bytes still go out, only without overlap.
      lock.unlock();
      std::vector<struct iovec> copy(pieces, pieces + count);
      if (lent.iov_len) copy.push_back(lent);
      WriteNow(copy.data(), static_cast<int>(copy.size()));
      return;
    }
  }
  // A total above the bound (the caller should not send one) waits for an
  // empty queue rather than for ever.
  WaitForWriter(
      lock, [&] { return failed_ || buffers_ == 0 || (buffers_ < maxBuffers_ && queuedBytes_ + total <= maxBytes_); });
  if (failed_) return;
  ++buffers_;
  queuedBytes_ += total;
  Entry entry;
  if (!pool_.empty()) {
    entry.bytes = std::move(pool_.back());
    pool_.pop_back();
    pooledCapacity_ -= entry.bytes.capacity();
  }
  lock.unlock();

  entry.bytes.reserve(total - lent.iov_len);
  for (int i = 0; i < count; ++i) entry.bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  entry.lent = lent;
  entry.hold = std::move(hold);

  lock.lock();
  queue_.push_back(std::move(entry));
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
  std::vector<Entry> batch;
  std::vector<struct iovec> iov;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Awake after a write, the thread takes whatever came meanwhile: a slow
    // descriptor is never left idle while bytes wait.
    if (queue_.empty()) work_.wait(lock, [&] { return stop_ || WorthWriting(); });
    if (queue_.empty()) return;
    // At most half the buffers per write, so the caller has room to fill
    // the others while this batch is written.
    size_t batchBytes = 0;
    while (!queue_.empty() && batch.size() < (maxBuffers_ + 1) / 2) {
      batchBytes += queue_.front().size();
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
      for (Entry& e : batch) {
        if (!e.bytes.empty()) iov.push_back({&e.bytes[0], e.bytes.size()});
        if (e.lent.iov_len) iov.push_back(e.lent);
      }
      ok = WriteAllV(fd_, iov.data(), static_cast<int>(iov.size()), &done, &err, cancelFd_);
    }
    // The lent memory is free for its owner again.
    for (Entry& e : batch) e.hold.Reset();

    lock.lock();
    if (!skip) Record(done, ok, err);
    buffers_ -= batch.size();
    queuedBytes_ -= batchBytes;
    for (Entry& e : batch) {
      // The pool keeps at most twice the queue's bound, whatever sizes came.
      if (pooledCapacity_ + e.bytes.capacity() > 2 * maxBytes_) continue;
      e.bytes.clear();
      pooledCapacity_ += e.bytes.capacity();
      pool_.push_back(std::move(e.bytes));
    }
    batch.clear();
    if (waiting_ > 0) room_.notify_all();
  }
}

}  // namespace vsstream
