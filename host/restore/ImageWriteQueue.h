// Writes the data and holes of a restore's disk images on a thread of its
// own, in the order given, so that the restore reads and checks the next
// records of the stream while the last ones are written: reading, checking
// and writing each take about as long, and overlapped they take the time of
// the longest.
//
// Data is copied into one of a few pooled buffers (the stream decoder's
// buffer is reused by its next record), in chunks of at most a quarter of
// `maxBytes`; the caller waits for room before it copies a chunk, so the
// chunks queued, the one being written and the one being copied never hold
// more than `maxBytes` together, however large a record is. A buffer that
// cannot be had fails the queue like a failed write. The first failed write is kept
// ("<display>: <why>") and every later piece dropped; Data, Hole and Drain
// report it from then on. Anything else done with an image (its size, a
// rename, closing it) comes after Drain. When no thread can be started the
// pieces are written at once. Nothing throws; one caller thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream/SparseFileWriter.h"

namespace dmhost {

class ImageWriteQueue {
 public:
  explicit ImageWriteQueue(size_t maxBytes);
  ~ImageWriteQueue();  // drains, then joins the thread
  ImageWriteQueue(const ImageWriteQueue&) = delete;
  ImageWriteQueue& operator=(const ImageWriteQueue&) = delete;

  // `writer` and `display` stay valid until the piece is written (Drain).
  // False with the first failure in *error once one has happened.
  [[nodiscard]] bool Data(vsstream::SparseFileWriter* writer, const std::string* display, uint64_t offset,
                          const char* data, size_t size, std::string* error);
  [[nodiscard]] bool Hole(vsstream::SparseFileWriter* writer, const std::string* display, uint64_t offset,
                          uint64_t size, std::string* error);
  // Waits until every piece is written; false with the first failure.
  [[nodiscard]] bool Drain(std::string* error);

 private:
  struct Piece {
    vsstream::SparseFileWriter* writer = nullptr;
    const std::string* display = nullptr;
    uint64_t offset = 0;
    std::string data;   // empty for a hole
    uint64_t hole = 0;  // its size
  };

  void StartThread();
  // Queues a piece (a hole, or data whose bytes are counted already).
  bool Add(Piece piece, std::string* error);
  void Recycle(Piece* piece);  // with mu_ held
  void Write(Piece* piece);    // on whichever thread owns the turn; sets failed_ under mu_
  void Run();
  bool Failed(std::string* error);  // with mu_ held

  const size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable work_;   // the thread waits for pieces or the stop
  std::condition_variable room_;   // the caller waits for room or the drain
  std::deque<Piece> queue_;        // guarded by mu_
  std::vector<std::string> pool_;  // emptied buffers, capacity kept; guarded by mu_
  size_t queuedBytes_ = 0;         // data queued, being written or being copied; guarded by mu_
  bool busy_ = false;              // the thread is writing a piece; guarded by mu_
  bool stop_ = false;              // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  std::string error_;              // guarded by mu_
  bool triedThread_ = false;       // the caller's thread only
  std::thread thread_;
};

}  // namespace dmhost
