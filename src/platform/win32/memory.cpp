// Large-buffer hints: Windows gives large pages only to privileged processes, so none here.
#include "platform/memory.h"

namespace cp2::platform {

void AdviseHugePages(const void*, size_t, bool) noexcept {}

}  // namespace cp2::platform
