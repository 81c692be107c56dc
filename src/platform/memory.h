// Hints to the system about large buffers.
#pragma once

#include <cstddef>

namespace cp2::platform {

// Asks for transparent huge pages in the whole 2 MiB pages inside [p, p + bytes). Call before
// the memory is first touched: a large file's buffers then cost hundreds of times fewer page
// faults. Does nothing for small buffers or where the system declines.
void AdviseHugePages(const void* p, size_t bytes) noexcept;

}  // namespace cp2::platform
