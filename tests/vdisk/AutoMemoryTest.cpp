#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "interfaces/CAutoMemory.h"
#include "platform/util/MemoryBlocks.h"

namespace {

TEST(AutoMemoryTest, KeepsItsMemoryWhenAskedForNoMore) {
  CAutoMemory<char> buffer;
  EXPECT_EQ(nullptr, buffer.data());
  EXPECT_EQ(0u, buffer.size());
  buffer.Allocate(1 << 20);
  ASSERT_NE(nullptr, buffer.data());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer.data()) % 4096);
  EXPECT_EQ(1u << 20, buffer.capacity());
  buffer.SetSize(100);
  char* memory = buffer.data();
  buffer.Allocate(4096);
  EXPECT_EQ(memory, buffer.data());
  EXPECT_EQ(0u, buffer.size()) << "Allocate empties the buffer";
  buffer.SetSize(2u << 20);
  EXPECT_EQ(1u << 20, buffer.size()) << "size is clamped to the capacity";
  buffer.Allocate(2u << 20);
  EXPECT_EQ(2u << 20, buffer.capacity());
  buffer.Free();
  EXPECT_EQ(nullptr, buffer.data());
  EXPECT_EQ(0u, buffer.capacity());
}

TEST(AutoMemoryTest, MovesOwnership) {
  CAutoMemory<char> a;
  a.Allocate(8192);
  a.SetSize(10);
  char* memory = a.data();
  CAutoMemory<char> b(std::move(a));
  EXPECT_EQ(memory, b.data());
  EXPECT_EQ(10u, b.size());
  EXPECT_EQ(nullptr, a.data());
  CAutoMemory<char> c;
  c.Allocate(4096);
  c = std::move(b);
  EXPECT_EQ(memory, c.data());
  EXPECT_EQ(8192u, c.capacity());
}

// The pipeline endpoint holds a block while a queued record is written from
// it: the buffer never writes into it meanwhile, and gets it back after.
TEST(AutoMemoryTest, LentMemoryIsNeverWrittenAndComesBackOnceFree) {
  CAutoMemory<char> buffer;
  buffer.Allocate(1 << 20);
  std::memset(buffer.data(), 'a', 1 << 20);
  buffer.SetSize(1 << 20);
  const char* sent = static_cast<const CAutoMemory<char>&>(buffer).data();

  automemory::Hold queued = automemory::HoldRange(sent + 4096, 8192);
  ASSERT_TRUE(queued) << "a range inside the block is held";
  EXPECT_FALSE(automemory::HoldRange(sent + (1 << 20) - 10, 4096)) << "a range past the block's end";
  int outside = 0;
  EXPECT_FALSE(automemory::HoldRange(&outside, sizeof(outside))) << "memory that is no block's";

  // Writing while lent: the valid bytes move to other memory first.
  char* writable = buffer.data();
  EXPECT_NE(sent, writable);
  EXPECT_EQ(1u << 20, buffer.size());
  EXPECT_EQ('a', writable[(1 << 20) - 1]);
  writable[0] = 'b';
  EXPECT_EQ('a', sent[0]) << "the lent bytes are unchanged";

  // The next fill while the copy is lent: other memory, nothing copied.
  automemory::Hold again = automemory::HoldRange(writable, 1 << 20);
  buffer.Allocate(1 << 20);
  EXPECT_NE(writable, buffer.data());
  EXPECT_NE(sent, buffer.data());
  EXPECT_EQ(0u, buffer.size());

  // Released, the blocks go back to the pool and the next buffer reuses one.
  const char* third = buffer.data();
  queued.Reset();
  again.Reset();
  buffer.Free();
  EXPECT_EQ(3u, automemory::IdleBlocks());
  CAutoMemory<char> next;
  next.Allocate(1 << 20);
  EXPECT_TRUE(next.data() == sent || next.data() == writable || next.data() == third) << "a released block is reused";
  EXPECT_EQ(2u, automemory::IdleBlocks());
}

}  // namespace
