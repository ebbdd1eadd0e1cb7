// Puts one stream's data and holes into a file at their offsets, for the
// host's restore, new files and earlier restores (updated in place) alike.
// A hole past the file's current end costs nothing: the file gets its full
// size at Finish and reads as zeros there. A hole over existing contents is
// punched (fallocate, size kept) or, where the file system cannot punch,
// overwritten with zeros.
//
// The descriptor stays the caller's. Failures (a short or failed write, a
// failed punch) return false with the reason in Error(); nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vsstream {

class SparseFileWriter {
 public:
  explicit SparseFileWriter(int fd) : fd_(fd) {}

  // The same file through another descriptor (closed and opened again):
  // its size is asked anew, the furthest piece is kept.
  void Reopen(int fd) {
    fd_ = fd;
    sizeKnown_ = false;
  }

  bool Data(uint64_t offset, const char* data, size_t size);
  bool Hole(uint64_t offset, uint64_t size);
  // Extends the file to the end of the last piece when it is shorter; never
  // shortens it.
  bool Finish();
  // End of the furthest piece so far.
  uint64_t End() const { return end_; }
  const std::string& Error() const { return error_; }

 private:
  bool Fail(const std::string& text);
  bool Reach(uint64_t offset, uint64_t size);
  bool KnowSize();
  bool WriteAt(uint64_t offset, const char* data, size_t size);
  bool Zero(uint64_t offset, uint64_t size);

  int fd_;
  bool sizeKnown_ = false;
  uint64_t fileSize_ = 0;  // bytes the file holds now
  uint64_t end_ = 0;
  std::string error_;
};

}  // namespace vsstream
