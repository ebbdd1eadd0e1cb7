#include "platform/stream/FdIo.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vsstream {
namespace {

bool WaitWritable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  for (;;) {
    int r = poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool WaitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool WriteAllV(int fd, struct iovec* iov, int count, uint64_t* written, int* err) {
  // Skip empty pieces so a fully written array ends the loop.
  while (count > 0 && iov[0].iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    int batch = count < IOV_MAX ? count : IOV_MAX;
    ssize_t n = writev(fd, iov, batch);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitWritable(fd)) continue;
      }
      *err = errno;
      return false;
    }
    if (n == 0) {
      // A regular file that accepts nothing is full.
      *err = ENOSPC;
      return false;
    }
    *written += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov[0].iov_len) {
      left -= iov[0].iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + left;
      iov[0].iov_len -= left;
    }
    while (count > 0 && iov[0].iov_len == 0) {
      ++iov;
      --count;
    }
  }
  return true;
}

long long ReadSome(int fd, void* buffer, size_t size, int* err) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<long long>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReadable(fd)) continue;
    *err = errno;
    return -1;
  }
}

std::string ErrnoText(int err) {
  const char* name = nullptr;
  switch (err) {
    case EPIPE: name = "EPIPE"; break;
    case ENOSPC: name = "ENOSPC"; break;
    case EBADF: name = "EBADF"; break;
    case EIO: name = "EIO"; break;
    case EDQUOT: name = "EDQUOT"; break;
    case EFBIG: name = "EFBIG"; break;
    case EINVAL: name = "EINVAL"; break;
    case ECONNRESET: name = "ECONNRESET"; break;
    case EACCES: name = "EACCES"; break;
    case ENOENT: name = "ENOENT"; break;
    case EISDIR: name = "EISDIR"; break;
    default: break;
  }
  std::string text = std::strerror(err);
  if (name) return text + " (" + name + ")";
  return text + " (errno " + std::to_string(err) + ")";
}

}  // namespace vsstream
