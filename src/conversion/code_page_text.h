// The code page a typed text stands for, and the code pages a user may type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cp2::conversion {

// The code page number of a text in the box's forms: leading blanks, one sign, and "$", "x" or
// "0x" for hexadecimal allowed. False, with `number` unchanged, for a text that is no number.
bool CodePageNumber(std::u16string_view text, int32_t& number);

// The code page number a code page text stands for; 936 for any text that is not a number.
int32_t CodePageFromText(std::u16string_view text);

// The code page of a run: one number for every file, or a choice per file among candidates.
struct CodePageChoice {
  int32_t codePage = 936;
  std::vector<uint32_t> candidates;  // in order of preference; not empty: chosen per file
  bool Automatic() const { return !candidates.empty(); }
};

// What "auto" stands for: UTF-8, Korean, Simplified and Traditional Chinese, Japanese,
// Cyrillic, Western, Central European.
inline constexpr uint32_t kDefaultCandidates[] = {65001, 949, 936, 950, 932, 1251, 1252, 1250};

// "auto" gives the default candidates and "auto:LIST" the comma-separated code page numbers of
// LIST in its order; any other text the one number of CodePageNumber. False, with `error`
// saying why, for a text that is none of these or a LIST that holds something that is not an
// accepted code page number.
bool ParseCodePageChoice(std::u16string_view text, CodePageChoice& choice, std::u16string& error);

// Whether every code page of `choice` makes an encoding here (0 is the system's own); false, with
// `error` saying which, for a single number that does not. A run would fail on it at its first
// file with "Invalid code page".
bool CodePageAccepted(const CodePageChoice& choice, std::u16string& error);

// The display name of every code page number that makes an encoding here, in number order
// after the two UTF-16 ones.
std::vector<std::u16string> AcceptedCodePageNames();

}  // namespace cp2::conversion
