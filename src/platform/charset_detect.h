// Guesses at the code page of a text's bytes, from ICU's charset detector.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace cp2::platform {

struct CodePageGuess {
  uint32_t codePage;
  int32_t confidence;  // 0 to 100, as the detector rates it
};

// The detector's guesses for `bytes` that name a Windows code page, best first. A guess for a
// character set that several code pages read (GB18030: 936 and 54936; ISO-8859-1: 1252 and
// 28591) gives an entry for each. Empty when the detector has no opinion.
std::vector<CodePageGuess> GuessCodePages(std::string_view bytes);

}  // namespace cp2::platform
