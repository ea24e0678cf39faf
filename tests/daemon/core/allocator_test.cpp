// The allocator set-up of start-up: a large block freed after a larger one is still mapped
// on its own, so freeing it hands its memory back at once, and heap memory freed in blocks
// below that size goes back too once more than the trim threshold of it is free. Counted
// with mallinfo2, which reports glibc's own allocator only.
#include "daemon/core/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace ov {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Under AddressSanitizer malloc is not glibc's own, and mallinfo2 does not see it.
#if defined(__SANITIZE_ADDRESS__)
#define OV_MALLOC_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OV_MALLOC_REPLACED 1
#endif
#endif
#ifdef OV_MALLOC_REPLACED
constexpr bool kMallocReplaced = true;
#else
constexpr bool kMallocReplaced = false;
#endif

// Keeps the compiler from dropping an allocation that is only made and freed.
void* volatile allocation_sink = nullptr;

std::size_t mapped_block_bytes() { return mallinfo2().hblkhd; }
std::size_t heap_bytes() { return mallinfo2().arena; }

// Makes, fills and frees a 16 MiB block: left to itself, glibc then raises its mmap threshold
// to 16 MiB and its trim threshold to 32 MiB. False when the block was not mapped on its own.
bool free_a_larger_block() {
  const std::size_t at_start = mapped_block_bytes();
  void* larger = std::malloc(16 * kMiB);
  allocation_sink = larger;
  const bool mapped = mapped_block_bytes() != at_start;
  std::memset(larger, 1, 16 * kMiB);
  std::free(larger);
  return mapped;
}

TEST(AllocatorTest, ALargeBlockFreedAfterALargerOneIsStillMappedAndHandedBack) {
  if (kMallocReplaced) GTEST_SKIP() << "malloc here is not glibc's own";
  configure_allocator();
  const std::size_t at_start = mapped_block_bytes();
  ASSERT_TRUE(free_a_larger_block());
  ASSERT_EQ(mapped_block_bytes(), at_start);

  void* large = std::malloc(8 * kMiB);
  allocation_sink = large;
  EXPECT_GE(mapped_block_bytes(), at_start + 8 * kMiB);
  std::free(large);
  EXPECT_EQ(mapped_block_bytes(), at_start);
}

TEST(AllocatorTest, HeapBlocksFreedAfterALargeOneGoBackBeyondTheTrimThreshold) {
  if (kMallocReplaced) GTEST_SKIP() << "malloc here is not glibc's own";
  configure_allocator();
  ASSERT_TRUE(free_a_larger_block());
  const std::size_t at_start = heap_bytes();
  std::vector<void*> blocks;
  blocks.reserve(16);
  for (int i = 0; i < 16; ++i) {
    blocks.push_back(std::malloc(kMiB));
    std::memset(blocks.back(), 1, kMiB);
  }
  ASSERT_GE(heap_bytes(), at_start + 16 * kMiB) << "1 MiB blocks are expected on the heap";
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  // What stays is at most the trim threshold and the allocator's own top pad (128 KiB).
  EXPECT_LE(heap_bytes(), at_start + kTrimThresholdBytes + kMiB) << "free at the top: " << mallinfo2().keepcost;
}

}  // namespace
}  // namespace ov
