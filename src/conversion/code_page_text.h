// The code page a typed text stands for, and the code pages a user may type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cp2::conversion {

// The code page number a code page text stands for; 936 for any text that is not a number.
// Leading blanks, one sign, and "$", "x" or "0x" for hexadecimal are allowed.
int32_t CodePageFromText(std::u16string_view text);

// The display name of every code page number that makes an encoding here, in number order
// after the two UTF-16 ones.
std::vector<std::u16string> AcceptedCodePageNames();

}  // namespace cp2::conversion
