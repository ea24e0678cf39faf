#include "daemon/core/allocator.hpp"

#include <malloc.h>

namespace ov {

void configure_allocator() {
  // glibc raises its mmap threshold (up to 32 MiB), and its trim threshold to twice that,
  // each time a mapped block is freed. After one file transfer of tens of MiB, the next
  // one's buffers then come from the heap, and tens of MiB stay there once freed: memory
  // that the agent runtime beside the daemon needs. Fixed thresholds turn that adjustment
  // off. The trim threshold is as high as the mmap threshold so that a buffer of routine
  // work, made again every cycle, reuses heap pages instead of faulting in fresh ones.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes));
}

}  // namespace ov
