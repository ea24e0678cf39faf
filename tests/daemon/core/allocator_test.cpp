// The allocator set-up of start-up: a large block freed after a larger one is still mapped
// on its own, so freeing it hands its memory back at once. Counted with mallinfo2, which
// reports glibc's own allocator only.
#include "daemon/core/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace ov {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Keeps the compiler from dropping an allocation that is only made and freed.
void* volatile allocation_sink = nullptr;

std::size_t mapped_block_bytes() { return mallinfo2().hblkhd; }

TEST(AllocatorTest, ALargeBlockFreedAfterALargerOneIsStillMappedAndHandedBack) {
  configure_allocator();
  const std::size_t at_start = mapped_block_bytes();
  void* larger = std::malloc(16 * kMiB);
  allocation_sink = larger;
  if (mapped_block_bytes() == at_start) {
    std::free(larger);
    GTEST_SKIP() << "malloc here is not glibc's own (a sanitizer replaces it)";
  }
  std::memset(larger, 1, 16 * kMiB);
  // Left to itself, glibc would now raise its mmap threshold to 16 MiB.
  std::free(larger);
  ASSERT_EQ(mapped_block_bytes(), at_start);

  void* large = std::malloc(8 * kMiB);
  allocation_sink = large;
  EXPECT_GE(mapped_block_bytes(), at_start + 8 * kMiB);
  std::free(large);
  EXPECT_EQ(mapped_block_bytes(), at_start);
}

}  // namespace
}  // namespace ov
