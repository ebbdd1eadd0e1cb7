#include "platform/stream/FdIo.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vsstream {
namespace {

// How long a write waits for a reader that takes nothing once a stop has
// been asked for: a live reader drains a pipe far sooner.
constexpr int kStopGraceMs = 1000;

// Waits until `fd` takes bytes. With a `cancelFd`, its becoming readable
// (a stop) leaves the reader a last grace period, then fails with
// ECANCELED; without one, waits as long as it takes.
bool WaitWritable(int fd, int cancelFd, int* err) {
  struct pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
  for (;;) {
    int r = poll(p, cancelFd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      return false;
    }
    if (p[0].revents != 0) return true;  // writable, or an error the next write reports
    if (p[1].revents != 0) break;
  }
  for (;;) {
    int r = poll(p, 1, kStopGraceMs);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) return true;
    *err = r == 0 ? ECANCELED : errno;
    return false;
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

bool WriteAllV(int fd, struct iovec* iov, int count, uint64_t* written, int* err, int cancelFd) {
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
        if (WaitWritable(fd, cancelFd, err)) continue;
        return false;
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
    case EPIPE:
      name = "EPIPE";
      break;
    case ENOSPC:
      name = "ENOSPC";
      break;
    case EBADF:
      name = "EBADF";
      break;
    case EIO:
      name = "EIO";
      break;
    case EDQUOT:
      name = "EDQUOT";
      break;
    case EFBIG:
      name = "EFBIG";
      break;
    case EINVAL:
      name = "EINVAL";
      break;
    case ECONNRESET:
      name = "ECONNRESET";
      break;
    case EACCES:
      name = "EACCES";
      break;
    case ENOENT:
      name = "ENOENT";
      break;
    case EISDIR:
      name = "EISDIR";
      break;
    case ECANCELED:
      name = "ECANCELED";
      break;
    default:
      break;
  }
  std::string text = std::strerror(err);
  if (name) return text + " (" + name + ")";
  return text + " (errno " + std::to_string(err) + ")";
}

bool PreadAll(int fd, void* buffer, size_t length, uint64_t offset) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t got = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace vsstream
