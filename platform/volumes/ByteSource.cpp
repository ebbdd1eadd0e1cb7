/*
 * Serves bounded reads at an offset from a window of another source, from memory or from a regular
 * file. Each Read checks the range against the source's own size first, then delivers the full
 * length or fails with a message naming the source. A window adds its start and passes the read on
 * to its parent, so windows can be stacked.
 */
#include "platform/volumes/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace volumes {

namespace {

std::string OutsideText(const std::string& name, uint64_t offset, size_t length, uint64_t size) {
  return name + ": " + std::to_string(length) + " bytes at offset " + std::to_string(offset) + " lie beyond its end (" +
         std::to_string(size) + " bytes)";
}

}  // namespace

// Clamps the window to the parent instead of failing: with a parent of 1000 bytes, start 900 and
// length 200 give 100 bytes, and start 1200 gives an empty window. Every read goes to the parent,
// which must therefore still exist.
RangeByteSource::RangeByteSource(ByteSource* parent, uint64_t start, uint64_t length, std::string name)
    : parent_(parent), start_(start), length_(0), name_(std::move(name)) {
  const uint64_t parentSize = parent_->Size();
  if (start_ > parentSize) start_ = parentSize;
  length_ = length < parentSize - start_ ? length : parentSize - start_;
}

bool RangeByteSource::Read(uint64_t offset, void* buffer, size_t length, std::string* error) {
  if (!RangeInside(offset, length, length_)) {
    *error = OutsideText(name_, offset, length, length_);
    return false;
  }
  return parent_->Read(start_ + offset, buffer, length, error);
}

MemoryByteSource::MemoryByteSource(std::vector<uint8_t> bytes, std::string name)
    : bytes_(std::move(bytes)), name_(std::move(name)) {}

bool MemoryByteSource::Read(uint64_t offset, void* buffer, size_t length, std::string* error) {
  if (!RangeInside(offset, length, bytes_.size())) {
    *error = OutsideText(name_, offset, length, bytes_.size());
    return false;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
  return true;
}

std::unique_ptr<FileByteSource> FileByteSource::Open(const std::string& path, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
  // from blocking the open before fstat can reject it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileByteSource>(new FileByteSource(fd, static_cast<uint64_t>(st.st_size), path));
}

FileByteSource::~FileByteSource() { close(fd_); }

bool FileByteSource::Read(uint64_t offset, void* buffer, size_t length, std::string* error) {
  if (!RangeInside(offset, length, size_)) {
    *error = OutsideText(path_, offset, length, size_);
    return false;
  }
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop requests the rest: 4 of 10 bytes leaves
    // 6 at offset + 4.
    const ssize_t n = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size recorded at opening, so it fails rather than
    // looping forever.
    if (n <= 0) {
      *error = path_ + ": cannot read " + std::to_string(length) + " bytes at offset " + std::to_string(offset) + ": " +
               (n == 0 ? "the file ends early" : std::strerror(errno));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace volumes
