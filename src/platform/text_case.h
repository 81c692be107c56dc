// Letter case of single UTF-16 units, as the system's locale-independent tables give it.
#pragma once

namespace cp2::platform {

// The simple lower-case form of `unit`; surrogates and units without one are returned as they are.
char16_t LowerCase(char16_t unit);

}  // namespace cp2::platform
