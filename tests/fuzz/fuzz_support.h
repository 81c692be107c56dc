// Small helpers shared by the fuzz targets: failing loudly and turning input bytes into text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path_text.h"

namespace cp2::fuzz {

// A mismatch must stop libFuzzer and keep the input, like a crash does.
[[noreturn]] inline void Fail(const char* what, std::u16string_view detail = {}) {
  std::fprintf(stderr, "MISMATCH: %s %s\n", what, platform::Utf8(detail).c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, ...)                             \
  do {                                                    \
    if (!(cond)) ::cp2::fuzz::Fail(#cond, ##__VA_ARGS__); \
  } while (0)

// Input bytes taken two by two as UTF-16LE code units: every unit value, unpaired surrogates
// included, is reachable.
inline std::u16string Units(std::string_view bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return out;
}

}  // namespace cp2::fuzz
