/*
 * Lends out memory blocks that are counted by their holders. Acquire returns a block with one
 * holder, HoldRange finds a block by address and adds one, and Release takes one away; the last
 * release moves the block to the idle list or frees it. One mutex covers both lists and every
 * change of a count, while Lent reads the count without it.
 */
#include "platform/util/MemoryBlocks.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace automemory {

struct Block {
  char* data = nullptr;
  size_t capacity = 0;
  // Atomic because Lent reads it outside the pool's mutex.
  std::atomic<int> holders{0};
};

namespace {

constexpr size_t kAlignment = 4096;

// Blocks in use by their start address, so a send can find the block its
// bytes lie in; idle blocks wait for reuse.
class Pool {
 public:
  Block* Acquire(size_t capacity) {
    std::lock_guard<std::mutex> lock(mu_);
    Block* block = TakeIdle(capacity);
    if (block == nullptr) block = NewBlock(capacity);
    if (block == nullptr) return nullptr;
    block->holders.store(1, std::memory_order_relaxed);
    try {
      live_[reinterpret_cast<uintptr_t>(block->data)] = block;
    } catch (...) {  // the map could not grow
      // A block that is not in `live_` could not be found by HoldRange, so it is given up.
      std::free(block->data);
      delete block;
      return nullptr;
    }
    return block;
  }

  Block* HoldRange(const void* data, size_t size) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    std::lock_guard<std::mutex> lock(mu_);
    // upper_bound finds the first block that starts after `start`, so the candidate is the one
    // before it. With blocks at 0x1000 and 0x5000, the address 0x1800 leads to the first.
    auto it = live_.upper_bound(start);
    if (it == live_.begin()) return nullptr;
    --it;
    Block* block = it->second;
    // Written with subtractions because `start + size` could overflow.
    if (start - it->first > block->capacity || size > block->capacity - (start - it->first)) return nullptr;
    block->holders.fetch_add(1, std::memory_order_relaxed);
    return block;
  }

  void Release(Block* block) {
    std::lock_guard<std::mutex> lock(mu_);
    if (block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Removed under the same lock that saw the last holder go, so HoldRange cannot find the block
    // any more.
    live_.erase(reinterpret_cast<uintptr_t>(block->data));
    // A block larger than kIdleBytes never fits and is freed at once.
    if (idleBytes_ + block->capacity <= kIdleBytes) {
      idleBytes_ += block->capacity;
      idle_.push_back(block);
      return;
    }
    std::free(block->data);
    delete block;
  }

  size_t Live() {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.size();
  }
  size_t Idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  // The idle block released last that fits without wasting more than half
  // of it: the most likely to be still in the processor's caches.
  Block* TakeIdle(size_t capacity) {
    for (size_t i = idle_.size(); i-- > 0;) {
      Block* block = idle_[i];
      // For a request of 8192 bytes an idle block of 16384 is taken, one of 20480 is too wasteful
      // and one of 4096 too small.
      if (block->capacity < capacity || block->capacity / 2 > capacity) continue;
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      idleBytes_ -= block->capacity;
      return block;
    }
    return nullptr;
  }

  static Block* NewBlock(size_t capacity) {
    // Rounds up to whole multiples of 4096: 5000 becomes 8192. Near the top of size_t the sum
    // wraps, which the next test catches.
    const size_t rounded = (capacity + kAlignment - 1) / kAlignment * kAlignment;
    if (rounded < capacity) return nullptr;
    void* memory = nullptr;
    if (posix_memalign(&memory, kAlignment, rounded) != 0) return nullptr;
    Block* block = new (std::nothrow) Block;
    if (block == nullptr) {
      std::free(memory);
      return nullptr;
    }
    block->data = static_cast<char*>(memory);
    block->capacity = rounded;
    return block;
  }

  std::mutex mu_;
  std::map<uintptr_t, Block*> live_;
  std::vector<Block*> idle_;
  // The sum of the capacities in `idle_`; both change together.
  size_t idleBytes_ = 0;
};

// Never destroyed: buffers of static objects may be freed after main.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

// `*granted` may exceed the request because of rounding or reuse. On failure, or for a capacity of
// 0, both outputs are cleared.
Block* Acquire(size_t capacity, char** data, size_t* granted) {
  *data = nullptr;
  *granted = 0;
  if (capacity == 0) return nullptr;
  Block* block = ThePool().Acquire(capacity);
  if (block == nullptr) return nullptr;
  *data = block->data;
  *granted = block->capacity;
  return block;
}

void Release(Block* block) {
  if (block != nullptr) ThePool().Release(block);
}

// True while someone besides the buffer holds the block. `block` must not be null.
bool Lent(const Block* block) { return block->holders.load(std::memory_order_acquire) > 1; }

Hold& Hold::operator=(Hold&& other) noexcept {
  // Without this test, moving a Hold onto itself would release its block.
  if (this != &other) {
    Reset();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void Hold::Reset() {
  Release(block_);
  block_ = nullptr;
}

Hold HoldRange(const void* data, size_t size) {
  Hold hold;
  if (data != nullptr && size != 0) hold.block_ = ThePool().HoldRange(data, size);
  return hold;
}

size_t LiveBlocks() { return ThePool().Live(); }
size_t IdleBlocks() { return ThePool().Idle(); }

}  // namespace automemory
