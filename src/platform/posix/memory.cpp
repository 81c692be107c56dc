// Hints to the system about large buffers.
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace cp2::platform {

void AdviseHugePages(const void* p, size_t bytes, bool populate) noexcept {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last <= first) return;
  void* start = reinterpret_cast<void*>(first);
  madvise(start, last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // Older kernels refuse it; the pages are then faulted in as they are touched.
  if (populate) madvise(start, last - first, MADV_POPULATE_WRITE);
#else
  (void)populate;
#endif
}

}  // namespace cp2::platform
