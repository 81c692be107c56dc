// Letter case through ICU.
#include "platform/text_case.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace cp2::platform {

char16_t LowerCase(char16_t unit) {
  if (U16_IS_SURROGATE(unit)) return unit;
  return static_cast<char16_t>(u_tolower(unit));
}

}  // namespace cp2::platform
