/*
 * Gives the NTFS library a table of device callbacks that answer from a ByteSource instead of a
 * file descriptor. Create ties the table to a heap-allocated State, which each callback that needs
 * the source finds again through d_private. Plain reads use and advance the position in State,
 * positioned reads leave it alone, and both end in ReadAt. Failures follow the C convention of -1
 * with errno, while the readable text stays in State. Since the device keeps pointing at State,
 * the NtfsDevice must outlive a volume mounted on it, even after HandedOver.
 */
#include "platform/volumes/NtfsDevice.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/volumes/NtfsHeaders.h"

namespace volumes {

// What the device's d_private points at: where the next plain read starts.
struct NtfsDevice::State {
  ByteSource* source = nullptr;
  uint64_t position = 0;
  std::string lastError;
};

namespace {

using State = NtfsDevice::State;

State* StateOf(ntfs_device* dev) { return dev ? static_cast<State*>(dev->d_private) : nullptr; }

constexpr unsigned long kOpenBit = 1ul << ND_Open;
constexpr unsigned long kReadOnlyBit = 1ul << ND_ReadOnly;

int OpenDevice(ntfs_device* dev, int flags) {
  if (!StateOf(dev)) {
    errno = EINVAL;
    return -1;
  }
  // Tests the access mode alone, so other flags do not matter.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  dev->d_state |= kOpenBit | kReadOnlyBit;
  StateOf(dev)->position = 0;
  return 0;
}

int CloseDevice(ntfs_device* dev) {
  if (!dev) {
    errno = EINVAL;
    return -1;
  }
  dev->d_state &= ~kOpenBit;
  return 0;
}

// Returns the full count or -1, never a short read. Bad arguments set only errno and leave
// lastError as it was.
s64 ReadAt(State* s, void* buffer, s64 count, s64 offset) {
  if (!s || !buffer || count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  const uint64_t size = s->source->Size();
  const uint64_t at = static_cast<uint64_t>(offset);
  const uint64_t length = static_cast<uint64_t>(count);
  // A read the volume cannot hold is a damaged or cut volume: a failure,
  // never bytes made up to fill it.
  if (!RangeInside(at, length, size)) {
    s->lastError = s->source->Name() + ": the file system asks for " + std::to_string(length) + " bytes at offset " +
                   std::to_string(at) + ", beyond the volume's end (" + std::to_string(size) + " bytes)";
    // Set after the message is built, so that nothing done for the text can overwrite it.
    errno = EIO;
    return -1;
  }
  std::string error;
  if (!s->source->Read(at, buffer, static_cast<size_t>(length), &error)) {
    s->lastError = error;
    errno = EIO;
    return -1;
  }
  return count;
}

s64 PreadDevice(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  return ReadAt(StateOf(dev), buffer, count, offset);
}

s64 ReadDevice(ntfs_device* dev, void* buffer, s64 count) {
  State* s = StateOf(dev);
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  // Keeps the cast to s64 below from turning a large position negative.
  if (s->position > static_cast<uint64_t>(std::numeric_limits<s64>::max())) {
    errno = EINVAL;
    return -1;
  }
  const s64 done = ReadAt(s, buffer, count, static_cast<s64>(s->position));
  // A failed read leaves the position where it was, so the same read can be tried again.
  if (done > 0) s->position += static_cast<uint64_t>(done);
  return done;
}

s64 SeekDevice(ntfs_device* dev, s64 offset, int whence) {
  State* s = StateOf(dev);
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  // 128 bits hold any 64-bit base plus any s64 offset, so the sum cannot wrap before the range
  // check. A target past the end is accepted, as with lseek; a later read there fails with EIO.
  __int128 base = 0;
  if (whence == SEEK_CUR) {
    base = s->position;
  } else if (whence == SEEK_END) {
    base = s->source->Size();
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  const __int128 target = base + offset;
  if (target < 0 || target > std::numeric_limits<s64>::max()) {
    errno = EINVAL;
    return -1;
  }
  s->position = static_cast<uint64_t>(target);
  return static_cast<s64>(target);
}

s64 WriteDevice(ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}

s64 PwriteDevice(ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}

// Nothing is ever written, so there is nothing to flush and success is the right answer.
int SyncDevice(ntfs_device*) { return 0; }

int StatDevice(ntfs_device* dev, struct stat* st) {
  State* s = StateOf(dev);
  if (!s || !st) {
    errno = EINVAL;
    return -1;
  }
  *st = {};
  st->st_mode = S_IFREG | 0444;
  // Capped so that a size above off_t's range does not turn negative.
  st->st_size = static_cast<off_t>(std::min<uint64_t>(s->source->Size(), std::numeric_limits<off_t>::max()));
  return 0;
}

int IoctlDevice(ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

// The entries are positional and must keep the order of the library's struct.
ntfs_device_operations kOperations = {
    OpenDevice,  CloseDevice,  SeekDevice, ReadDevice, WriteDevice,
    PreadDevice, PwriteDevice, SyncDevice, StatDevice, IoctlDevice,
};

}  // namespace

std::unique_ptr<NtfsDevice> NtfsDevice::Create(ByteSource* source, std::string* error) {
  std::unique_ptr<NtfsDevice> self(new NtfsDevice());
  self->state_ = std::make_unique<State>();
  self->state_->source = source;
  self->device_ = ntfs_device_alloc(source->Name().c_str(), 0, &kOperations, self->state_.get());
  if (!self->device_) {
    *error = source->Name() + ": cannot set up the NTFS library's device: " + std::strerror(errno);
    return nullptr;
  }
  return self;
}

NtfsDevice::~NtfsDevice() {
  if (device_) {
    // The library refuses to free a device still marked open, so the bit goes first. After
    // HandedOver device_ is null and the volume's unmount does the freeing.
    device_->d_state &= ~kOpenBit;
    ntfs_device_free(device_);
  }
}

const std::string& NtfsDevice::LastReadError() const { return state_->lastError; }

void NtfsDevice::ClearLastReadError() { state_->lastError.clear(); }

}  // namespace volumes
