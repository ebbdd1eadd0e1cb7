#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "interfaces/CAutoMemory.h"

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

}  // namespace
