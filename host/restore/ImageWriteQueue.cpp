/*
 * Hands the data and holes of disk images from the calling thread to a single writer thread. Data
 * splits its input into chunks, reserves their bytes in queuedBytes_ and passes each to Add, while
 * Hole queues a piece that reserves nothing. Run takes the pieces off in order, writes them
 * unlocked, then returns the bytes and the buffer and wakes the caller. The first failure stays in
 * failed_ and error_, which later calls read under mu_.
 */
#include "host/restore/ImageWriteQueue.h"

#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace dmhost {

namespace {

// Emptied buffers kept for the next chunks, each at most a chunk.
const size_t kPooledBuffers = 4;

}  // namespace

ImageWriteQueue::ImageWriteQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

ImageWriteQueue::~ImageWriteQueue() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Without a thread nothing is ever queued, so this wait ends at once.
    room_.wait(lock, [&] { return queue_.empty() && !busy_; });
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ImageWriteQueue::Recycle(Piece* piece) {
  if (piece->data.capacity() > 0 && pool_.size() < kPooledBuffers) {
    piece->data.clear();
    pool_.push_back(std::move(piece->data));
  }
}

bool ImageWriteQueue::Failed(std::string* error) {
  if (failed_) *error = error_;
  return failed_;
}

void ImageWriteQueue::Write(Piece* piece) {
  // Runs on the queue's thread: an exception becomes the queue's failure.
  std::string error;
  try {
    // Empty data marks a hole. Data never makes an empty chunk, so the two cannot be confused.
    bool ok = piece->data.empty() ? piece->writer->Hole(piece->offset, piece->hole)
                                  : piece->writer->Data(piece->offset, piece->data.data(), piece->data.size());
    if (ok) return;
    error = *piece->display + ": " + piece->writer->Error();
  } catch (const std::exception& e) {
    error = *piece->display + ": write failed: " + e.what();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!failed_) error_ = std::move(error);
  failed_ = true;
}

bool ImageWriteQueue::Add(Piece piece, std::string* error) {
  StartThread();
  if (!thread_.joinable()) {
    // Without a thread only holes get here: Data writes its own chunks, because it must also give
    // back their reserved bytes.
    Write(&piece);
    std::lock_guard<std::mutex> lock(mu_);
    return !Failed(error);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Failed(error)) return false;
    queue_.push_back(std::move(piece));
  }
  work_.notify_one();
  return true;
}

void ImageWriteQueue::StartThread() {
  // One attempt only, so a failed start is final and pieces are not written partly here and partly
  // on a thread.
  if (triedThread_) return;
  triedThread_ = true;
  try {
    thread_ = std::thread(&ImageWriteQueue::Run, this);
  } catch (const std::system_error&) {
    // Pieces are written at once.
  }
}

bool ImageWriteQueue::Data(vsstream::SparseFileWriter* writer, const std::string* display, uint64_t offset,
                           const char* data, size_t size, std::string* error) {
  StartThread();
  // With maxBytes_ 100 a chunk is 25 bytes, and 60 bytes go as 25, 25 and 10. Below 4 the quarter
  // rounds down to 0, which would keep the loop from advancing, hence the 1.
  const size_t chunkBytes = maxBytes_ / 4 > 0 ? maxBytes_ / 4 : 1;
  while (size > 0) {
    const size_t n = size < chunkBytes ? size : chunkBytes;
    Piece piece;
    piece.writer = writer;
    piece.display = display;
    piece.offset = offset;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Room first, then the copy: the chunk being copied counts too.
      if (thread_.joinable()) room_.wait(lock, [&] { return failed_ || queuedBytes_ + n <= maxBytes_; });
      if (Failed(error)) return false;
      queuedBytes_ += n;
      if (!pool_.empty()) {
        piece.data = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    try {
      piece.data.assign(data, n);
    } catch (const std::bad_alloc&) {
      // This chunk never reaches Run, so its reservation is undone here.
      std::lock_guard<std::mutex> lock(mu_);
      queuedBytes_ -= n;
      if (!failed_) error_ = *display + ": cannot allocate " + std::to_string(n) + " bytes for the image's data";
      failed_ = true;
      return Failed(error);
    }
    if (!thread_.joinable()) {
      Write(&piece);
      std::lock_guard<std::mutex> lock(mu_);
      queuedBytes_ -= n;
      Recycle(&piece);
      if (Failed(error)) return false;
    } else if (!Add(std::move(piece), error)) {
      std::lock_guard<std::mutex> lock(mu_);
      queuedBytes_ -= n;
      return false;
    }
    data += n;
    offset += n;
    size -= n;
  }
  return true;
}

bool ImageWriteQueue::Hole(vsstream::SparseFileWriter* writer, const std::string* display, uint64_t offset,
                           uint64_t size, std::string* error) {
  Piece piece;
  piece.writer = writer;
  piece.display = display;
  piece.offset = offset;
  piece.hole = size;
  return Add(std::move(piece), error);
}

bool ImageWriteQueue::Drain(std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return queue_.empty() && !busy_; });
  return !Failed(error);
}

void ImageWriteQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Tests the queue and not stop_, so pieces still queued at the stop are written first.
    if (queue_.empty()) return;  // stopped
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // After a failure pieces are still taken off, just not written; otherwise Drain and the
    // destructor would wait forever.
    bool skip = failed_;
    lock.unlock();
    if (!skip) Write(&piece);
    lock.lock();
    busy_ = false;
    // Has to precede Recycle, which moves the buffer away. A hole gives back 0.
    queuedBytes_ -= piece.data.size();
    Recycle(&piece);
    room_.notify_one();
  }
}

}  // namespace dmhost
