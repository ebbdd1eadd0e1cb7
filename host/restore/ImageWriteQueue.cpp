#include "host/restore/ImageWriteQueue.h"

#include <exception>
#include <string>
#include <system_error>

namespace dmhost {

ImageWriteQueue::ImageWriteQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

ImageWriteQueue::~ImageWriteQueue() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return queue_.empty() && !busy_; });
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool ImageWriteQueue::Failed(std::string* error) {
  if (failed_) *error = error_;
  return failed_;
}

void ImageWriteQueue::Write(Piece* piece) {
  // Runs on the queue's thread: an exception becomes the queue's failure.
  std::string error;
  try {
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
  if (!triedThread_) {
    triedThread_ = true;
    try {
      thread_ = std::thread(&ImageWriteQueue::Run, this);
    } catch (const std::system_error&) {
      // Written at once below.
    }
  }
  if (!thread_.joinable()) {
    Write(&piece);
    std::lock_guard<std::mutex> lock(mu_);
    return !Failed(error);
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    // One piece larger than the bound still goes, alone.
    room_.wait(lock, [&] { return failed_ || queuedBytes_ == 0 || queuedBytes_ + piece.data.size() <= maxBytes_; });
    if (Failed(error)) return false;
    queuedBytes_ += piece.data.size();
    queue_.push_back(std::move(piece));
  }
  work_.notify_one();
  return true;
}

bool ImageWriteQueue::Data(vsstream::SparseFileWriter* writer, const std::string* display, uint64_t offset,
                           const char* data, size_t size, std::string* error) {
  Piece piece;
  piece.writer = writer;
  piece.display = display;
  piece.offset = offset;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Failed(error)) return false;
    if (!pool_.empty()) {
      piece.data = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  piece.data.assign(data, size);
  if (size == 0) return true;  // nothing to write, and an empty buffer means a hole
  return Add(std::move(piece), error);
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
    if (queue_.empty()) return;  // stopped
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    bool skip = failed_;
    lock.unlock();
    if (!skip) Write(&piece);
    lock.lock();
    busy_ = false;
    queuedBytes_ -= piece.data.size();
    if (piece.data.capacity() > 0 && pool_.size() < 8) {
      piece.data.clear();
      pool_.push_back(std::move(piece.data));
    }
    room_.notify_one();
  }
}

}  // namespace dmhost
