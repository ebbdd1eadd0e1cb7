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
      std::vector<struct iovec> copy(pieces, pieces + count);
      WriteNow(copy.data(), count);
      return;
    }
  }
  // A total above the bound (the caller should not send one) waits for an
  // empty queue rather than for ever.
  room_.wait(lock, [&] {
    return failed_ || buffers_ == 0 || (buffers_ < maxBuffers_ && queuedBytes_ + total <= maxBytes_);
  });
  if (failed_) return;
  ++buffers_;
  queuedBytes_ += total;
  std::string buffer;
  if (!pool_.empty()) {
    buffer = std::move(pool_.back());
    pool_.pop_back();
  }
  lock.unlock();

  buffer.reserve(total);
  for (int i = 0; i < count; ++i) buffer.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);

  lock.lock();
  queue_.push_back(std::move(buffer));
  lock.unlock();
  work_.notify_one();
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

void AsyncWriter::DrainLocked(std::unique_lock<std::mutex>& lock) {
  room_.wait(lock, [&] { return buffers_ == 0; });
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
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::string buffer = std::move(queue_.front());
    queue_.pop_front();
    // After a failure nothing more reaches the descriptor.
    bool skip = failed_;
    lock.unlock();

    uint64_t done = 0;
    int err = 0;
    bool ok = true;
    if (!skip) {
      struct iovec iov = {&buffer[0], buffer.size()};
      ok = WriteAllV(fd_, &iov, 1, &done, &err, cancelFd_);
    }

    lock.lock();
    if (!skip) Record(done, ok, err);
    --buffers_;
    queuedBytes_ -= buffer.size();
    buffer.clear();
    pool_.push_back(std::move(buffer));
    room_.notify_all();
  }
}

}  // namespace vsstream
