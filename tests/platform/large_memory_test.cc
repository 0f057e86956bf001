// Large tables: mapped blocks on large-page boundaries, and vectors that
// keep their contents while they move between the heap and a mapping.
#include "platform/large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

namespace brevel::platform {
namespace {

TEST(LargeMemoryTest, MappedBlocksAreAlignedZeroedAndWholeToTheirEnd) {
  for (size_t size : {size_t{1}, kLargePageSize - 1, kLargePageSize, kLargePageSize + 1, 5 * kLargePageSize / 2}) {
    auto* block = static_cast<uint8_t*>(MapLargeBlock(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargePageSize, 0u) << size;
    EXPECT_EQ(block[0], 0) << size;
    EXPECT_EQ(block[size - 1], 0) << size;
    std::memset(block, 0xA5, size);
    EXPECT_EQ(block[size - 1], 0xA5) << size;
    UnmapLargeBlock(block, size);
  }
  EXPECT_EQ(MapLargeBlock(0), nullptr);
  EXPECT_EQ(MapLargeBlock(SIZE_MAX - 1), nullptr);
  UnmapLargeBlock(nullptr, 100);  // nothing to give back
}

TEST(LargeMemoryTest, VectorsKeepTheirContentsFromTheHeapIntoAMapping) {
  // Grows from a few bytes on the heap past several large pages, so that
  // it moves from the heap into mappings and between mappings.
  LargeVector<uint32_t> values;
  const size_t count = 3 * kLargePageSize / sizeof(uint32_t);
  for (size_t i = 0; i < count; ++i) values.push_back(static_cast<uint32_t>(i * 2654435761u));
  bool all_kept = true;
  for (size_t i = 0; i < count; ++i) all_kept = all_kept && values[i] == static_cast<uint32_t>(i * 2654435761u);
  EXPECT_TRUE(all_kept);

  LargeVector<uint8_t> copy(values.size() * sizeof(uint32_t));
  std::memcpy(copy.data(), values.data(), copy.size());
  values.clear();
  values.shrink_to_fit();
  EXPECT_EQ(std::accumulate(copy.begin(), copy.begin() + 8, 0), 0 + 0xB1 + 0x79 + 0x37 + 0x9E);
}

TEST(LargeMemoryTest, BuffersHoldTheirBytesAndMoveWithThem) {
  // Below and above the size from which buffers are mapped.
  for (size_t capacity : {size_t{2}, kLargeBufferFrom - 1, kLargeBufferFrom, 3 * kLargePageSize / 2}) {
    LargeBytes bytes(capacity);
    ASSERT_NE(bytes.data(), nullptr) << capacity;
    EXPECT_EQ(bytes.capacity(), capacity);
    std::memset(bytes.data(), 0x5A, capacity);
    bytes.data()[capacity - 1] = 0x11;
    uint8_t* const held = bytes.data();
    LargeBytes moved(std::move(bytes));
    EXPECT_EQ(bytes.data(), nullptr);
    EXPECT_EQ(bytes.capacity(), 0u);
    EXPECT_EQ(moved.data(), held);
    EXPECT_EQ(moved.data()[0], 0x5A);
    EXPECT_EQ(moved.data()[capacity - 1], 0x11);
    LargeBytes other(64);
    other = std::move(moved);  // gives back its own 64 bytes
    EXPECT_EQ(other.data(), held);
    EXPECT_EQ(other.capacity(), capacity);
  }
  EXPECT_EQ(LargeBytes(0).data(), nullptr);
}

TEST(LargeMemoryTest, AnImpossibleSizeThrows) {
  LargeAllocator<uint64_t> allocator;
  EXPECT_THROW(allocator.allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace brevel::platform
