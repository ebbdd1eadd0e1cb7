// An owning byte buffer handed to the virtual disk block reader and back.
//
// The buffer owns its memory; the caller keeps one per disk and passes it to
// every block read, so the memory is allocated once and reused for every
// extent (Allocate only reallocates when asked for more than it holds).
// size() is the number of valid bytes of the last fill and may be 0.
// Allocation never throws: when memory cannot be had, capacity() stays 0 and
// data() null, and the filler reports the failure. Non-copyable, movable.
//
// Lending: the memory comes from the platform's block pool
// (platform/util/MemoryBlocks.h), so the pipeline endpoint can queue a data
// record straight from it instead of copying it. While the endpoint still
// holds the memory, Allocate takes other memory and the writable data()
// copies the valid bytes into other memory first, so what was sent is never
// changed; a pointer taken from data() before the send must not be written
// through after it.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

namespace automemory {

struct Block;

// Page-aligned memory of at least `capacity` bytes (the block's size in
// *granted), or null when none can be had.
Block* Acquire(size_t capacity, char** data, size_t* granted);
// Gives up the buffer's hold; the memory is reused once nothing holds it.
void Release(Block* block);
// Whether something other than the buffer (a queued record) holds it.
bool Lent(const Block* block);

}  // namespace automemory

template <class T>
class CAutoMemory {
 public:
  CAutoMemory() = default;
  ~CAutoMemory() { Free(); }

  CAutoMemory(const CAutoMemory&) = delete;
  CAutoMemory& operator=(const CAutoMemory&) = delete;
  CAutoMemory(CAutoMemory&& other) noexcept { Swap(other); }
  CAutoMemory& operator=(CAutoMemory&& other) noexcept {
    if (this != &other) {
      Free();
      Swap(other);
    }
    return *this;
  }

  // For writing: memory no one else holds.
  T* data() {
    if (block_ != nullptr && automemory::Lent(block_)) Unshare();
    return data_;
  }
  const T* data() const { return data_; }
  // Bytes of valid data.
  size_t size() const { return size_; }
  // Bytes the buffer can hold without reallocating.
  size_t capacity() const { return capacity_; }

  // Makes room for at least `capacity` bytes and empties the buffer. Keeps
  // the current memory when it is large enough and not lent; otherwise the
  // old contents are dropped. Page-aligned so reads straight into it stay
  // cheap.
  void Allocate(size_t capacity) {
    size_ = 0;
    if (block_ != nullptr && capacity <= capacity_ && !automemory::Lent(block_)) return;
    Free();
    if (capacity == 0) return;
    Take(capacity);
  }

  // Marks the first `size` bytes valid; clamped to capacity().
  void SetSize(size_t size) { size_ = size <= capacity_ ? size : capacity_; }

  void Free() {
    if (block_ != nullptr) automemory::Release(block_);
    block_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  void Take(size_t capacity) {
    char* memory = nullptr;
    size_t granted = 0;
    block_ = automemory::Acquire(capacity * sizeof(T), &memory, &granted);
    if (block_ == nullptr) return;
    data_ = reinterpret_cast<T*>(memory);
    capacity_ = capacity;
  }

  // The endpoint still holds the memory: carry on in other memory.
  void Unshare() {
    automemory::Block* old = block_;
    const T* oldData = data_;
    const size_t keep = size_;
    const size_t capacity = capacity_;
    block_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    Take(capacity);
    if (block_ != nullptr) {
      std::memcpy(static_cast<void*>(data_), static_cast<const void*>(oldData), keep * sizeof(T));
      size_ = keep;
    }
    automemory::Release(old);
  }

  void Swap(CAutoMemory& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  automemory::Block* block_ = nullptr;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
