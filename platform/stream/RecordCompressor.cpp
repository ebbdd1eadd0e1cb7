#include "platform/stream/RecordCompressor.h"

#include <new>
#include <system_error>
#include <utility>

#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"

namespace vsstream {
namespace {

// Jobs per thread: one being compressed, the next ones waiting, so a worker
// never waits for the caller while the caller reads an extent.
constexpr size_t kJobsPerThread = 4;

}  // namespace

// The job bound is 12 for 3 threads and 4 for none.
RecordCompressor::RecordCompressor(int level, size_t threads, size_t maxBytes, Deliver deliver)
    : level_(level),
      threads_(threads),
      maxBytes_(maxBytes),
      maxJobs_(kJobsPerThread * (threads ? threads : 1)),
      deliver_(std::move(deliver)),
      inlineCompressor_(level) {}

RecordCompressor::~RecordCompressor() {
  std::vector<std::thread> workers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Both conditions are needed: the last job leaves order_ before it is handed to deliver_,
    // which runs without the lock.
    room_.wait(lock, [&] { return order_.empty() && !delivering_; });
    stop_ = true;
    // The threads are taken out under the lock but joined without it, since a worker needs mu_ to
    // see stop_ and return.
    workers.swap(workers_);
  }
  work_.notify_all();
  for (std::thread& t : workers) t.join();
}

// Called for the first data record, so a stage that gets only framed records starts no thread. New
// workers block on mu_ until the caller releases it.
void RecordCompressor::StartThreads() {
  started_ = true;
  inline_ = threads_ == 0;
  for (size_t i = 0; i < threads_; ++i) {
    try {
      workers_.emplace_back(&RecordCompressor::Run, this);
    } catch (const std::system_error&) {
      // Fewer threads compress more slowly, none on the caller's thread.
      inline_ = workers_.empty();
      break;
    }
  }
}

// With maxBytes_ 100 and 80 bytes queued, a payload of 20 enters and one of 30 waits; a payload of
// 150 enters once order_ is empty. A failure also ends the wait, so callers check failed_
// afterwards.
void RecordCompressor::WaitForRoom(std::unique_lock<std::mutex>& lock, size_t bytes) {
  // A payload above the bound waits for an empty stage rather than for ever.
  room_.wait(lock, [&] {
    return failed_ || order_.empty() || (order_.size() < maxJobs_ && queuedBytes_ + bytes <= maxBytes_);
  });
}

// Reuses the capacity of a delivered buffer when there is one, which saves an allocation per
// record.
std::unique_ptr<RecordCompressor::Job> RecordCompressor::NewJob() {
  std::unique_ptr<Job> job(new Job());
  if (!spare_.empty()) {
    job->bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  return job;
}

void RecordCompressor::QueueFramed(const struct iovec* pieces, int count) {
  // Framed records are bounded by the count of jobs, not by bytes: they are
  // the small records between extents.
  std::unique_lock<std::mutex> lock(mu_);
  WaitForRoom(lock, 0);
  if (failed_) return;
  std::unique_ptr<Job> job = NewJob();
  lock.unlock();
  job->done = true;
  // Copy must run without the lock: it takes mu_ itself when memory runs out.
  bool copied = Copy(job.get(), 0, pieces, count);
  lock.lock();
  if (!copied) return;
  order_.push_back(std::move(job));
  // If another thread is delivering, this returns at once and that thread picks the job up when it
  // looks at the front again.
  DeliverReady(lock);
}

void RecordCompressor::QueueData(const void* body, size_t bodyLength, const void* data, size_t dataLength) {
  const size_t payload = bodyLength + dataLength;
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_) StartThreads();
  WaitForRoom(lock, payload);
  if (failed_) return;
  std::unique_ptr<Job> job = NewJob();
  // The bytes are reserved before the lock is released, and given back below if the copy fails.
  queuedBytes_ += payload;
  lock.unlock();
  job->payload = payload;
  const struct iovec pieces[2] = {{const_cast<void*>(body), bodyLength}, {const_cast<void*>(data), dataLength}};
  // The header room in front lets Encode frame a plain record in place, without moving the
  // payload.
  bool copied = Copy(job.get(), kFrameHeaderSize, pieces, 2);

  // order_ owns the job. The bare pointer stays valid because a job is removed from order_ only
  // after it is done.
  Job* raw = job.get();
  lock.lock();
  if (!copied) {
    queuedBytes_ -= payload;
    return;
  }
  order_.push_back(std::move(job));
  if (!inline_) {
    todo_.push_back(raw);
    lock.unlock();
    work_.notify_one();
    return;
  }
  lock.unlock();
  std::string why;
  // The inline compressor and scratch buffer are used on the caller's thread alone, so they need
  // no lock.
  bool ok = Encode(&inlineCompressor_, raw, &inlineScratch_, &why);
  lock.lock();
  Finished(lock, raw, ok, why);
}

void RecordCompressor::FailLocked(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  why_ = why;
}

void RecordCompressor::Finished(std::unique_lock<std::mutex>& lock, Job* job, bool ok, const std::string& why) {
  if (!ok) FailLocked(why);
  job->done = true;
  DeliverReady(lock);
}

bool RecordCompressor::Copy(Job* job, size_t room, const struct iovec* pieces, int count) {
  try {
    size_t total = room;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    job->bytes.reserve(total);
    job->bytes.assign(room, '\0');
    for (int i = 0; i < count; ++i) {
      if (pieces[i].iov_len) job->bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    }
    return true;
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(mu_);
    FailLocked("out of memory while queueing a record");
    return false;
  }
}

void RecordCompressor::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return order_.empty() && !delivering_; });
}

bool RecordCompressor::Failed(std::string* why) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (failed_ && why) *why = why_;
  return failed_;
}

// Enters and leaves with the lock held. If jobs 2 and 3 finish before job 1, nothing goes out
// until job 1 is done; its thread then delivers all three. Setting delivering_ before unlocking is
// what keeps a second thread from overtaking.
void RecordCompressor::DeliverReady(std::unique_lock<std::mutex>& lock) {
  while (!delivering_ && !order_.empty() && order_.front()->done) {
    std::unique_ptr<Job> job = std::move(order_.front());
    order_.pop_front();
    // Read for each job, so a failure in a later job also drops earlier ones that have not gone
    // out yet.
    const bool drop = failed_;
    delivering_ = true;
    lock.unlock();
    if (!drop) {
      struct iovec iov = {&job->bytes[0], job->bytes.size()};
      deliver_(&iov, 1);
    }
    lock.lock();
    delivering_ = false;
    // The bytes count against the bound until delivery ends, so a slow deliver_ holds the caller
    // back too.
    queuedBytes_ -= job->payload;
    // Buffers are kept for as many jobs as may wait, whatever their sizes
    // were: the next extents are as large.
    if (spare_.size() < maxJobs_ && job->bytes.capacity() <= 2 * maxBytes_) {
      job->bytes.clear();
      spare_.push_back(std::move(job->bytes));
    }
    room_.notify_all();
  }
}

bool RecordCompressor::Encode(DataCompressor* compressor, Job* job, std::string* scratch, std::string* why) {
  try {
    const size_t n = job->bytes.size() - kFrameHeaderSize;
    const char* payload = job->bytes.data() + kFrameHeaderSize;
    const size_t fields = kFrameHeaderSize + kCompressedDataFieldsSize;
    // Sized for the worst case, so that the compressed bytes can be written directly behind the
    // header and the fields.
    scratch->resize(fields + DataCompressor::Bound(n));
    size_t packed = compressor->Compress(payload, n, &(*scratch)[fields], scratch->size() - fields, why);
    if (packed == 0) return false;
    // Data that does not get smaller is stored as it is: its reader then
    // has nothing to decompress.
    if (kCompressedDataFieldsSize + packed < n) {
      scratch->resize(fields + packed);
      unsigned char* header = reinterpret_cast<unsigned char*>(&(*scratch)[0]);
      EncodeFrameHeader(TypeCode(RecordType::kCompressedData), kCompressedDataFieldsSize + packed, header);
      EncodeCompressedDataFields(CompressionMethod::kZstd, n, header + kFrameHeaderSize);
      // The checksum covers the start of the header and the fields, so it has to be computed after
      // both are written.
      PutLE64(header + kFrameChecksumOffset,
              RecordChecksum(header, header + kFrameHeaderSize, kCompressedDataFieldsSize + packed, nullptr, 0));
      // The swap avoids a copy and leaves the job's old buffer as the scratch space for the next
      // payload.
      job->bytes.swap(*scratch);
      return true;
    }
    unsigned char* header = reinterpret_cast<unsigned char*>(&job->bytes[0]);
    EncodeFrameHeader(TypeCode(RecordType::kData), n, header);
    PutLE64(header + kFrameChecksumOffset, RecordChecksum(header, payload, n, nullptr, 0));
    return true;
  } catch (const std::bad_alloc&) {
    *why = "out of memory while compressing a data record";
    return false;
  }
}

// Each worker has its own compressor and scratch buffer, so encoding needs no lock.
void RecordCompressor::Run() {
  DataCompressor compressor(level_);
  std::string scratch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !todo_.empty(); });
    // An empty queue here means stop_ is set; payloads still queued are finished first.
    if (todo_.empty()) return;
    Job* job = todo_.front();
    todo_.pop_front();
    const bool skip = failed_;
    lock.unlock();
    std::string why;
    // After a failure the payload is not encoded, but the job is still marked done so that it
    // leaves order_ and Drain can return.
    bool ok = skip || Encode(&compressor, job, &scratch, &why);
    lock.lock();
    Finished(lock, job, ok, why);
  }
}

}  // namespace vsstream
