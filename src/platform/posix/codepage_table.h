// Internal to the code-page service on POSIX: the table lookup and the corrections to ICU's
// tables.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/codepage_entry.h"

namespace cp2::platform::detail {

// The table entry for `number`, or nullptr.
const CodePageEntry* FindCodePage(uint32_t number);

// One byte or byte pair that Windows decodes differently from ICU's table for the page.
// U+FFFD makes the sequence invalid.
struct ByteOverride {
  uint32_t page;
  std::string_view bytes;
  char16_t unit;
};

// A decoded unit exchanged for another, for pages that ICU decodes as a stream. Only for units
// that ICU gives for exactly one byte sequence of the page, so the unit names its source.
struct UnitRemap {
  uint32_t page;
  char16_t from;
  char16_t to;
};

std::span<const ByteOverride> ByteOverrides(uint32_t page);
std::span<const UnitRemap> UnitRemaps(uint32_t page);

}  // namespace cp2::platform::detail
