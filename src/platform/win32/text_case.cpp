// Letter case through the system's tables.
#include <windows.h>

#include "platform/text_case.h"

namespace cp2::platform {

char16_t LowerCase(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  wchar_t c = unit;
  CharLowerBuffW(&c, 1);
  return static_cast<char16_t>(c);
}

}  // namespace cp2::platform
