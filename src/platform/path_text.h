// Paths as UTF-16 text that round-trips every byte string a POSIX file name can hold.
#pragma once

#include <string>
#include <string_view>

namespace cp2::platform {

// What joins a folder and a name in the paths the program builds.
#ifdef _WIN32
inline constexpr char16_t kPathSeparator[] = u"\\";
#else
inline constexpr char16_t kPathSeparator[] = u"/";
#endif

// Native bytes to path text: well-formed UTF-8 is decoded; each byte of an ill-formed
// sequence becomes U+DC80 + (byte - 0x80) (bytes below 0x80 are always well-formed).
std::u16string PathFromNative(std::string_view bytes);

// Path text to native bytes: the exact inverse of PathFromNative. U+DC80..U+DCFF become the
// byte they stand for; any other unpaired surrogate is written as its 3-byte generalised UTF-8.
std::string NativeFromPath(std::u16string_view text);

// Plain UTF-8 of text, for messages; unpaired surrogates are written as with NativeFromPath.
inline std::string Utf8(std::u16string_view text) {
  return NativeFromPath(text);
}

// The path made absolute against the current folder, "." and ".." parts and doubled
// separators removed as text; links are not resolved and nothing is looked up on disk.
std::u16string FullPath(std::u16string_view path);

// The system's text for errno `error`, without trailing blanks, control characters and
// full stops.
std::u16string SystemErrorText(int error);

}  // namespace cp2::platform
