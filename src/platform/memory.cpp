// Hints to the system about large buffers.
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace cp2::platform {

// Works only on the whole 2 MiB pages inside the range, since a hint for part of a huge page
// cannot apply.
void AdviseHugePages(const void* p, size_t bytes) noexcept {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  // Rounds the start up and the end down to a 2 MiB boundary: begin 0x1F0000 and 4 MiB give first
  // 0x200000 and last 0x400000.
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // A range holding no whole page gives last <= first, and nothing is asked.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace cp2::platform
