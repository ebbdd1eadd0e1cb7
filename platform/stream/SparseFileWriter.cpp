/*
 * Writes data and holes at given offsets of a file while keeping holes unallocated where the file
 * system allows it. Data and Hole record the furthest point reached in end_, and fileSize_ follows
 * the file's actual length. A hole past the current length writes nothing, so Finish must come
 * after the last piece to extend the file.
 */
#include "platform/stream/SparseFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/stream/FdIo.h"

namespace vsstream {

bool SparseFileWriter::Fail(const std::string& text) {
  error_ = text;
  return false;
}

bool SparseFileWriter::Reach(uint64_t offset, uint64_t size) {
  // Subtracting instead of adding avoids overflow: at INT64_MAX - 10, a size of 10 passes and 11
  // is refused.
  if (offset > static_cast<uint64_t>(INT64_MAX) || size > static_cast<uint64_t>(INT64_MAX) - offset) {
    return Fail("a piece at offset " + std::to_string(offset) + " of " + std::to_string(size) +
                " bytes lies beyond the largest file offset");
  }
  if (offset + size > end_) end_ = offset + size;
  return true;
}

bool SparseFileWriter::KnowSize() {
  // The size is read once and then tracked here, so nothing else may resize the file meanwhile.
  if (sizeKnown_) return true;
  struct stat st;
  if (fstat(fd_, &st) != 0) return Fail("cannot read the file's size: " + ErrnoText(errno));
  fileSize_ = static_cast<uint64_t>(st.st_size);
  sizeKnown_ = true;
  return true;
}

bool SparseFileWriter::WriteAt(uint64_t offset, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as a full disk instead of being
    // retried for ever.
    int err = n < 0 ? errno : ENOSPC;
    if (n <= 0) return Fail("write at offset " + std::to_string(offset + done) + " failed: " + ErrnoText(err));
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SparseFileWriter::Data(uint64_t offset, const char* data, size_t size) {
  if (!Reach(offset, size) || !KnowSize() || !WriteAt(offset, data, size)) return false;
  if (offset + size > fileSize_) fileSize_ = offset + size;
  return true;
}

bool SparseFileWriter::Zero(uint64_t offset, uint64_t size) {
  // Punching returns the blocks and makes the range read as zeros; size must not be 0, which
  // fallocate rejects.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(size)) == 0) {
    return true;
  }
  // Only a lack of support leads to writing real zeros.
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    return Fail("cannot punch a hole at offset " + std::to_string(offset) + ": " + ErrnoText(errno));
  }
  static const std::vector<char> zeros(1024 * 1024, 0);
  while (size > 0) {
    size_t n = size < zeros.size() ? static_cast<size_t>(size) : zeros.size();
    if (!WriteAt(offset, zeros.data(), n)) return false;
    offset += n;
    size -= n;
  }
  return true;
}

bool SparseFileWriter::Hole(uint64_t offset, uint64_t size) {
  if (!Reach(offset, size) || !KnowSize()) return false;
  if (size == 0 || offset >= fileSize_) return true;
  // Only the part inside the file is cleared. With 10000 bytes in the file, a hole of 5000 at 8000
  // clears 2000, and Finish extends the file to 13000.
  uint64_t inside = fileSize_ - offset < size ? fileSize_ - offset : size;
  return Zero(offset, inside);
}

bool SparseFileWriter::Finish() {
  if (!KnowSize()) return false;
  // A file that is already longer keeps its tail, as this never shortens it.
  if (fileSize_ >= end_) return true;
  if (ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
    return Fail("cannot extend the file to " + std::to_string(end_) + " bytes: " + ErrnoText(errno));
  }
  fileSize_ = end_;
  return true;
}

}  // namespace vsstream
