// Hints to the system about large buffers.
#pragma once

#include <cstddef>

namespace cp2::platform {

// Asks for transparent huge pages in the whole 2 MiB pages inside [p, p + bytes). Call before
// the memory is first touched: a large file's buffers then cost hundreds of times fewer page
// faults. Does nothing for small buffers or where the system declines.
// With `populate`, also maps them in at once, which costs far less than faulting them in one
// by one; only for memory that is about to be filled anyway.
void AdviseHugePages(const void* p, size_t bytes, bool populate = false) noexcept;

}  // namespace cp2::platform
