// The pipeline endpoint's compression stage (setting "sCompression" of
// section "Pipeline"): data records are compressed by a few threads of their
// own while the reader reads on, and every record, compressed or not,
// leaves the stage in the order it came.
//
// The endpoint hands over each data record's payload (QueueData) and every
// other record already framed (QueueFramed). Both are copied, so the
// caller's memory is free on return. A worker compresses a payload into a
// compressed data record, or frames it as a plain data record when it does
// not get smaller, and computes the record's checksum over the bytes as
// stored: the caller's thread neither compresses nor hashes data.
//
// Delivery: records go to `deliver` one at a time, in order, on whichever
// thread finds the oldest record ready (a worker, or the caller for a
// framed record with nothing before it); never two at once.
//
// Bounds: at most `maxBytes` of payload (a larger one alone) and a few jobs
// per thread wait or are being compressed; the caller waits for room.
// With no thread (threads 0, or none can be started) a payload is
// compressed on the caller's thread.
//
// Failure: a payload that cannot be compressed (zstd out of memory) is
// kept as the stage's error; nothing is delivered after it.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream/DataCompression.h"
#include "platform/util/ThreadAnnotations.h"

namespace vsstream {

class RecordCompressor {
 public:
  using Deliver = std::function<void(struct iovec* pieces, int count)>;

  RecordCompressor(int level, size_t threads, size_t maxBytes, Deliver deliver);
  ~RecordCompressor();  // drains, then joins the threads
  RecordCompressor(const RecordCompressor&) = delete;
  RecordCompressor& operator=(const RecordCompressor&) = delete;

  // Records already framed, passed on as they are.
  void QueueFramed(const struct iovec* pieces, int count);
  // The payload of one data record, in two pieces (either may be empty).
  void QueueData(const void* body, size_t bodyLength, const void* data, size_t dataLength);
  // Waits until everything queued has been delivered (or dropped after a failure).
  void Drain();
  // The compression failure, if any.
  [[nodiscard]] bool Failed(std::string* why) const;

 private:
  struct Job {
    std::string bytes;  // framed bytes; for a payload 32 bytes of room, then the payload
    bool done = false;
    size_t payload = 0;  // bytes counted against maxBytes
  };

  void Run();
  void StartThreads();  // with mu_ held
  void WaitForRoom(std::unique_lock<std::mutex>& lock, size_t bytes);
  std::unique_ptr<Job> NewJob();  // with mu_ held
  void DeliverReady(std::unique_lock<std::mutex>& lock);
  // With mu_ held: keeps the first failure's text.
  void FailLocked(const std::string& why);
  // With mu_ held: an encoded (or failed) job is done; delivers what is ready.
  void Finished(std::unique_lock<std::mutex>& lock, Job* job, bool ok, const std::string& why);
  // Fills the job's buffer with `room` zero bytes, then the pieces; false
  // (the stage failed) when there is no memory for them.
  bool Copy(Job* job, size_t room, const struct iovec* pieces, int count);
  // Frames the payload of `job` compressed, or plain when that is not smaller.
  [[nodiscard]] bool Encode(DataCompressor* compressor, Job* job, std::string* scratch, std::string* why);

  const int level_;
  const size_t threads_;
  const size_t maxBytes_;
  const size_t maxJobs_;
  const Deliver deliver_;
  DataCompressor inlineCompressor_;  // the caller's, when there are no threads
  std::string inlineScratch_;

  mutable std::mutex mu_;
  std::condition_variable work_;                               // workers wait for payloads or the stop
  std::condition_variable room_;                               // the caller waits for room or the drain
  std::deque<std::unique_ptr<Job>> order_ VS_GUARDED_BY(mu_);  // every job not yet delivered, in order
  std::deque<Job*> todo_ VS_GUARDED_BY(mu_);                   // payloads no worker has taken yet
  std::vector<std::string> spare_ VS_GUARDED_BY(mu_);          // delivered buffers, capacity kept
  size_t queuedBytes_ VS_GUARDED_BY(mu_) = 0;
  bool delivering_ VS_GUARDED_BY(mu_) = false;
  bool started_ VS_GUARDED_BY(mu_) = false;
  bool inline_ VS_GUARDED_BY(mu_) = false;
  bool stop_ VS_GUARDED_BY(mu_) = false;
  bool failed_ VS_GUARDED_BY(mu_) = false;
  std::string why_ VS_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ VS_GUARDED_BY(mu_);
};

}  // namespace vsstream
