// The pool behind CAutoMemory (interfaces/CAutoMemory.h): page-aligned
// blocks that the pipeline endpoint can hold on to, so a data record is
// queued from the memory a disk read landed in instead of being copied.
//
// A block is held by its buffer and by every Hold taken on it; once nothing
// holds it, it goes back to the pool (at most kIdleBytes of idle blocks are
// kept, the rest are freed).
//
// Threads: any; a Hold may be dropped on another thread than the one that
// took it (the endpoint's writer thread).
#pragma once

#include <cstddef>

#include "interfaces/CAutoMemory.h"

namespace automemory {

// Idle blocks the pool keeps for reuse, in bytes.
constexpr size_t kIdleBytes = 16u << 20;

// Keeps the memory of one block alive; empty when taken on memory that is
// not a block's.
class Hold {
 public:
  Hold() = default;
  ~Hold() { Reset(); }
  Hold(Hold&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  explicit operator bool() const { return block_ != nullptr; }
  void Reset();

 private:
  friend Hold HoldRange(const void* data, size_t size);
  Block* block_ = nullptr;
};

// A hold on the block that holds all of [data, data + size), or an empty one.
[[nodiscard]] Hold HoldRange(const void* data, size_t size);

// Blocks in use and idle, for tests.
size_t LiveBlocks();
size_t IdleBlocks();

}  // namespace automemory
