// The pipeline endpoint's path to its descriptor: every byte the endpoint
// hands over goes through one AsyncWriter, either queued for a writer thread
// (so the caller can read the next extent while this one is written) or
// written at once on the caller's thread.
//
// Ownership: the writer borrows the descriptor and never closes it. Queue
// copies what it is given into one of a few pooled buffers, so the caller's
// memory is free again when Queue returns; a piece of a memory block the
// caller holds (platform/util/MemoryBlocks.h) is queued with the hold
// instead, uncopied, and the hold is dropped once the piece is written. The
// thread starts with the first Queue and is joined by the destructor, after
// the queue has drained.
//
// Wake-ups: the thread is woken once half the queue's bound has gathered,
// or when a caller waits for room or for the drain, not for every buffer;
// awake, it writes up to half the buffers with one writev at a time until
// the queue is empty.
//
// Order: bytes reach the descriptor in call order; WriteNow first waits for
// everything queued before it.
//
// Failure: the first failed write (a queued one or WriteNow) is kept with its
// errno and stream offset; nothing is written after it, queued buffers are
// dropped. Failed() reports it as soon as the write has returned; a buffer
// queued when the pool is exhausted waits for the oldest ones, so a failure
// is seen at the latest `maxBuffers` queued buffers later, or after Drain.
//
// Threads: one caller thread at a time (the endpoint's); the writer thread
// is internal.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/util/MemoryBlocks.h"
#include "platform/util/ThreadAnnotations.h"

namespace vsstream {

class AsyncWriter {
 public:
  // At most `maxBuffers` buffers and `maxBytes` bytes are queued or being
  // written at any time.
  AsyncWriter(int fd, size_t maxBytes, size_t maxBuffers);
  ~AsyncWriter();  // drains, then joins the thread
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // A descriptor that turns readable when a stop is asked for; from then on
  // a write that gets no room for a second fails with ECANCELED
  // (platform/stream/FdIo.h). Not owned; -1 (the default) for none. Set it
  // before the first write.
  void SetCancelFd(int fd) { cancelFd_ = fd; }

  // The largest total that Queue accepts.
  size_t maxBytes() const { return maxBytes_; }

  // Copies the pieces (at most maxBytes() in total) into a pooled buffer and
  // queues it; waits while the queue is full. When no thread can be started
  // the pieces are written at once instead.
  void Queue(const struct iovec* pieces, int count);
  // The same with `lent` (bytes of the block `hold` keeps alive) after the
  // pieces, queued without a copy; the total counts it.
  void Queue(const struct iovec* pieces, int count, const struct iovec& lent, automemory::Hold hold);

  // Waits for the queue to drain, then writes the pieces on this thread.
  // `iov` is consumed. False when this or an earlier write failed.
  bool WriteNow(struct iovec* iov, int count);

  // Waits until nothing is queued or being written.
  void Drain();

  // The first failure, if any: the errno value and the stream offset at
  // which it happened (bytes handed over before it).
  bool Failed(int* err, uint64_t* offset) const;

  // Bytes handed to the descriptor; exact after Drain.
  uint64_t BytesWritten() const;

  // True once the writer thread runs.
  bool Threaded() const;

 private:
  // What one Queue handed over: the copied pieces, then a lent one.
  struct Entry {
    std::string bytes;
    struct iovec lent = {nullptr, 0};
    automemory::Hold hold;
    size_t size() const { return bytes.size() + lent.iov_len; }
  };

  void Run();
  bool WorthWriting() const;  // with mu_ held
  // Waits (with mu_ held) until `done` holds, waking the thread so it does.
  template <typename Done>
  void WaitForWriter(std::unique_lock<std::mutex>& lock, Done done);
  void DrainLocked(std::unique_lock<std::mutex>& lock);
  void Record(uint64_t done, bool ok, int err);  // with mu_ held

  const int fd_;
  const size_t maxBytes_;
  const size_t maxBuffers_;
  int cancelFd_ = -1;

  // Everything below mu_ is shared with the writer thread and read or
  // written only with mu_ held; the descriptor itself is written without it,
  // by the one side that owns the turn (the thread for a queued buffer,
  // WriteNow after the drain).
  mutable std::mutex mu_;
  std::condition_variable work_;  // the thread waits for buffers or the stop
  std::condition_variable room_;  // callers wait for room or the drain
  std::deque<Entry> queue_ VS_GUARDED_BY(mu_);
  std::vector<std::string> pool_ VS_GUARDED_BY(mu_);  // emptied buffers, capacity kept
  size_t buffers_ VS_GUARDED_BY(mu_) = 0;             // buffers in the queue or being written
  size_t queuedBytes_ VS_GUARDED_BY(mu_) = 0;         // their bytes
  size_t pendingBytes_ VS_GUARDED_BY(mu_) = 0;        // bytes in the queue, not yet taken by the thread
  size_t pooledCapacity_ VS_GUARDED_BY(mu_) = 0;      // capacity kept by pool_
  size_t waiting_ VS_GUARDED_BY(mu_) = 0;             // callers waiting for room or the drain
  bool stop_ VS_GUARDED_BY(mu_) = false;
  bool failed_ VS_GUARDED_BY(mu_) = false;
  int err_ VS_GUARDED_BY(mu_) = 0;
  uint64_t errOffset_ VS_GUARDED_BY(mu_) = 0;
  uint64_t written_ VS_GUARDED_BY(mu_) = 0;
  // Started under mu_ by Queue; joined by the destructor once the thread
  // has been told to stop.
  std::thread thread_ VS_GUARDED_BY(mu_);
};

}  // namespace vsstream
