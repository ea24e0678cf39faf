// Process-wide set-up of the C library's allocator, done once by main before any thread
// starts, so that memory freed after large work goes back to the system.
#pragma once

#include <cstddef>

namespace ov {

// A block at least this large is mapped on its own and unmapped when it is freed. The
// largest buffer of routine work, the outbox file's text at its cap (about 1 MiB), stays
// below it.
inline constexpr std::size_t kMmapThresholdBytes = 2 * 1024 * 1024;
// Free memory at the top of a heap beyond this much is handed back to the system.
inline constexpr std::size_t kTrimThresholdBytes = 2 * 1024 * 1024;

// Fixes the allocator's mmap and trim thresholds at the values above.
void configure_allocator();

}  // namespace ov
