#include "platform/vdisk/ImageFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/util/ConfinedFiles.h"

namespace vdisk {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A file system whose files live in memory has nothing to read ahead, and
// there finding a hole walks the file page by page: in a file without holes
// every such walk runs to its end, which cost a third of a copy's time.
bool InMemory(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

ImageFile::~ImageFile() {
  if (fd_ >= 0) close(fd_);
}

bool ImageFile::Open(const std::string& root, const std::string& path, std::string* error) {
  path_ = path;
  int fd = platform::OpenInside(root, path, platform::EntryKind::kRegularFile, nullptr, error);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = "cannot stat [" + path + "]: " + ErrnoText(errno);
    close(fd);
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // Disks are read front to back: let the kernel read ahead generously.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  hintAhead_ = !InMemory(fd);
  fd_ = fd;
  return true;
}

bool ImageFile::Status(uint64_t offset, uint64_t max, uint64_t* length, bool* allocated, std::string* error) {
  if (offset >= size_) {
    *allocated = false;
    *length = max;
    return true;
  }
  uint64_t inFile = std::min(max, size_ - offset);
  off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) {  // only a hole up to the end
      *allocated = false;
      *length = max;
      return true;
    }
    if (errno == EINVAL || errno == EOPNOTSUPP) {
      *allocated = true;
      *length = inFile;
      return true;
    }
    *error = "cannot find data in [" + path_ + "] from offset " + std::to_string(offset) + ": " + ErrnoText(errno);
    return false;
  }
  if (static_cast<uint64_t>(data) > offset) {
    *allocated = false;
    *length = std::min(max, static_cast<uint64_t>(data) - offset);
    return true;
  }
  off_t hole = lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
  if (hole < 0) {
    *error = "cannot find holes in [" + path_ + "] from offset " + std::to_string(offset) + ": " + ErrnoText(errno);
    return false;
  }
  *allocated = true;
  *length = std::min(inFile, static_cast<uint64_t>(hole) - offset);
  if (*length == 0) *length = std::min<uint64_t>(inFile, 1);  // never stall on a racing change
  return true;
}

bool ImageFile::ReadAt(uint64_t offset, char* buffer, size_t length, std::string* error) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd_, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "read error in [" + path_ + "] at offset " + std::to_string(offset + done) + ": " + ErrnoText(errno);
      return false;
    }
    if (n == 0) {
      *error = "[" + path_ + "] ends before offset " + std::to_string(offset + length) +
               " (truncated file): no data at offset " + std::to_string(offset + done);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (hintAhead_) Prefetch(offset + length);
  return true;
}

// The kernel reads ahead within a run of data, but not across a hole: the
// first read of every run after a hole would wait for the disk. Ask for the
// runs beyond the next holes, up to 64 MiB ahead; the run that continues
// the current read is the kernel's own readahead and is left to it.
void ImageFile::Prefetch(uint64_t from) {
  const uint64_t kWindow = 64u << 20;
  if (hinted_ > from + kWindow / 2) return;
  uint64_t pos = std::max(from, hinted_);
  uint64_t budget = kWindow;
  for (int i = 0; i < 256 && budget > 0 && pos < size_; ++i) {
    off_t data = lseek(fd_, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      pos = size_;
      break;
    }
    off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) break;
    if (static_cast<uint64_t>(data) == from) {
      pos = static_cast<uint64_t>(hole);
      continue;
    }
    uint64_t len = std::min<uint64_t>(budget, static_cast<uint64_t>(hole - data));
    posix_fadvise(fd_, data, static_cast<off_t>(len), POSIX_FADV_WILLNEED);
    budget -= len;
    pos = static_cast<uint64_t>(data) + len;
  }
  hinted_ = pos;
}

}  // namespace vdisk
