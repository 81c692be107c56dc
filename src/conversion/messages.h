// The texts the front ends show around a command.
#pragma once

#include <string>
#include <string_view>

namespace cp2::conversion {

// The error box text: "." appended when the message's last character is above ".".
std::u16string ErrorBoxText(std::u16string_view message);

// Message box caption from the program file's name: the name without its folder, cut before
// its first ".", everything after the first character in lower case ("ABC.EXE" -> "Abc").
std::u16string ApplicationTitle(std::u16string_view programFileName);

}  // namespace cp2::conversion
