// An owning byte buffer handed to the virtual disk block reader and back.
//
// The buffer owns its memory; the caller keeps one per disk and passes it to
// every block read, so the memory is allocated once and reused for every
// extent (Allocate only reallocates when asked for more than it holds).
// size() is the number of valid bytes of the last fill and may be 0.
// Allocation never throws: when memory cannot be had, capacity() stays 0 and
// data() null, and the filler reports the failure. Non-copyable, movable.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>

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

  T* data() { return data_; }
  const T* data() const { return data_; }
  // Bytes of valid data.
  size_t size() const { return size_; }
  // Bytes the buffer can hold without reallocating.
  size_t capacity() const { return capacity_; }

  // Makes room for at least `capacity` bytes and empties the buffer. Keeps
  // the current memory when it is large enough; otherwise the old contents
  // are dropped. Page-aligned so reads straight into it stay cheap.
  void Allocate(size_t capacity) {
    size_ = 0;
    if (capacity <= capacity_ && data_ != nullptr) return;
    Free();
    if (capacity == 0) return;
    void* p = nullptr;
    if (posix_memalign(&p, kAlignment, capacity) != 0) return;
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
  }

  // Marks the first `size` bytes valid; clamped to capacity().
  void SetSize(size_t size) { size_ = size <= capacity_ ? size : capacity_; }

  void Free() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  static constexpr size_t kAlignment = 4096;

  void Swap(CAutoMemory& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
