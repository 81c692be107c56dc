// One code page of the table the code-page service serves.
#pragma once

#include <cstdint>

namespace cp2::platform {

struct CodePageEntry {
  uint32_t number;          // Windows code-page identifier
  const char* icuName;      // ICU converter that serves it (nullptr: decoded without ICU)
  const char* description;  // UTF-8, the part of the display name inside the parentheses
};

}  // namespace cp2::platform
