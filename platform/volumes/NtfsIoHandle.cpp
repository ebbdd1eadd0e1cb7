/*
 * Adapts a ByteSource to libbfio, so that libfsntfs reads a volume through callbacks. Create wraps
 * the source in a State with a read position and an open flag, and hands it to libbfio along with
 * the functions that act on it. The library opens the state, seeks, then reads; a read takes its
 * bytes from the source at the current offset and moves the offset on. Failure texts go into a
 * string shared by the handle and its clones, so LastReadError also reports what went wrong in a
 * clone.
 */
#include "platform/volumes/NtfsIoHandle.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace volumes {

namespace {

// What libbfio holds as its io_handle: where the next read starts. A clone
// shares the source and the error text.
struct State {
  ByteSource* source = nullptr;
  uint64_t offset = 0;
  bool open = false;
  std::shared_ptr<std::string> lastError;
};

State* StateOf(intptr_t* io) { return reinterpret_cast<State*>(io); }

int FreeState(intptr_t** io, libbfio_error_t**) {
  if (io && *io) {
    delete StateOf(*io);
    *io = nullptr;
  }
  return 1;
}

// A clone starts closed and at offset 0 whatever the original was doing, so it has to be opened
// before ReadState accepts it. Its position is then its own: reads through one do not move the
// other.
int CloneState(intptr_t** destination, intptr_t* source, libbfio_error_t**) {
  if (!destination || !source) return -1;
  State* copy = new State(*StateOf(source));
  copy->open = false;
  copy->offset = 0;
  *destination = reinterpret_cast<intptr_t*>(copy);
  return 1;
}

int OpenState(intptr_t* io, int accessFlags, libbfio_error_t**) {
  if (!io || (accessFlags & LIBBFIO_ACCESS_FLAG_WRITE) != 0) return -1;
  StateOf(io)->open = true;
  return 1;
}

int CloseState(intptr_t* io, libbfio_error_t**) {
  if (!io) return -1;
  StateOf(io)->open = false;
  // libbfio's close callback reports success as 0, unlike open and free, which report it as 1.
  return 0;
}

ssize_t ReadState(intptr_t* io, uint8_t* buffer, size_t size, libbfio_error_t**) {
  State* s = StateOf(io);
  if (!s || !s->open || !buffer) return -1;
  const uint64_t end = s->source->Size();
  if (size == 0) return 0;
  // libbfio reads up to the end; the library takes a short read of data it
  // needs as a failure, and this says which bytes were not there.
  if (s->offset >= end || size > end - s->offset) {
    *s->lastError = s->source->Name() + ": the file system asks for " + std::to_string(size) + " bytes at offset " +
                    std::to_string(s->offset) + ", beyond the volume's end (" + std::to_string(end) + " bytes)";
    if (s->offset >= end) return 0;
  }
  // A request that crosses the end is cut. With a 10000-byte volume, 4096 bytes asked at offset
  // 8192 give 1808, the offset becomes 10000 and the next read returns 0.
  size_t length = static_cast<size_t>(std::min<uint64_t>(size, end - s->offset));
  length = std::min<size_t>(length, static_cast<size_t>(std::numeric_limits<ssize_t>::max()));
  std::string error;
  if (!s->source->Read(s->offset, buffer, length, &error)) {
    *s->lastError = error;
    // The offset has not moved yet, so a repeated read starts at the same place.
    return -1;
  }
  s->offset += length;
  return static_cast<ssize_t>(length);
}

ssize_t WriteState(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }

off64_t SeekState(intptr_t* io, off64_t offset, int whence, libbfio_error_t**) {
  State* s = StateOf(io);
  if (!s) return -1;
  const uint64_t size = s->source->Size();
  // 128 bits hold the sum of an unsigned 64-bit base and a signed offset without wrapping, so the
  // range test below sees the true target. SEEK_END with -512 on 10000 bytes gives 9488. A target
  // beyond the volume's end is accepted; a read there returns 0.
  __int128 base = 0;
  if (whence == SEEK_CUR) {
    base = s->offset;
  } else if (whence == SEEK_END) {
    base = size;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  const __int128 target = base + offset;
  if (target < 0 || target > std::numeric_limits<off64_t>::max()) return -1;
  s->offset = static_cast<uint64_t>(target);
  return static_cast<off64_t>(target);
}

int ExistsState(intptr_t* io, libbfio_error_t**) { return io ? 1 : -1; }

int IsOpenState(intptr_t* io, libbfio_error_t**) { return io ? (StateOf(io)->open ? 1 : 0) : -1; }

int SizeOfState(intptr_t* io, size64_t* size, libbfio_error_t**) {
  if (!io || !size) return -1;
  *size = StateOf(io)->source->Size();
  return 1;
}

}  // namespace

std::unique_ptr<NtfsIoHandle> NtfsIoHandle::Create(ByteSource* source, std::string* error) {
  std::unique_ptr<NtfsIoHandle> self(new NtfsIoHandle());
  self->lastError_ = std::make_shared<std::string>();
  State* state = new State();
  state->source = source;
  state->lastError = self->lastError_;
  libbfio_error_t* bfioError = nullptr;
  // Managed: libbfio frees the state (and each clone's) through FreeState.
  if (libbfio_handle_initialize(&self->handle_, reinterpret_cast<intptr_t*>(state), FreeState, CloneState, OpenState,
                                CloseState, ReadState, WriteState, SeekState, ExistsState, IsOpenState, SizeOfState,
                                LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION,
                                &bfioError) != 1) {
    char text[512] = "";
    if (bfioError) libbfio_error_sprint(bfioError, text, sizeof text);
    libbfio_error_free(&bfioError);
    // No handle came into being that could free the state, so it is still owned here.
    delete state;
    self->handle_ = nullptr;
    *error = source->Name() + ": cannot set up the NTFS library's reader: " + text;
    return nullptr;
  }
  return self;
}

NtfsIoHandle::~NtfsIoHandle() {
  if (handle_) libbfio_handle_free(&handle_, nullptr);
}

}  // namespace volumes
