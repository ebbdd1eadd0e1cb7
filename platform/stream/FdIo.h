// Whole writes and reads on a file descriptor (file, pipe or socket).
// Partial transfers and EINTR are retried; a non-blocking descriptor is
// waited on with poll. No call raises or handles signals: a write to a pipe
// without a reader raises SIGPIPE unless the process ignores it.
//
// Stopping a write: only a non-blocking descriptor can be given up on (a
// blocking one sits in the kernel until the reader takes the bytes). Its
// waits also watch `cancelFd`, when given: once that is readable (a stop
// was asked for) a write that gets no room for a second fails with
// ECANCELED.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vsstream {

// Writes every byte of `iov[0..count)`; the array is consumed (changed).
// Adds the bytes written to *written. On failure returns false with the
// errno value in *err.
bool WriteAllV(int fd, struct iovec* iov, int count, uint64_t* written, int* err, int cancelFd = -1);

// One read of at most `size` bytes (EINTR retried, a non-blocking
// descriptor waited on). Returns the count read, 0 at end of input, or -1
// with the errno value in *err.
long long ReadSome(int fd, void* buffer, size_t size, int* err);

// "No space left on device (ENOSPC)"; "... (errno 71)" for rarer values.
std::string ErrnoText(int err);

// Reads exactly `length` bytes at `offset` (retrying after EINTR and short
// reads); false at the file's end or on an error (errno says which).
[[nodiscard]] bool PreadAll(int fd, void* buffer, size_t length, uint64_t offset);

}  // namespace vsstream
