// Lossless path text, absolute paths and system error texts.
#include "platform/path_text.h"

#ifndef _WIN32
#include <string.h>
#include <unistd.h>
#endif

#include <vector>

namespace cp2::platform {
namespace {

// Writes one code point as 1 to 4 bytes, chosen by its size, with no check: a lone U+DC00 comes
// out as the three bytes ED B0 80.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at bytes[i] and its code point, or 0.
size_t Utf8Sequence(std::string_view bytes, size_t i, char32_t& c) {
  // Each branch checks `left` before reading past bytes[i], so b never reads beyond the view.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  unsigned char b0 = b(0);
  size_t left = bytes.size() - i;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || (b(1) & 0xC0) != 0x80) return 0;
    c = ((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    // After E0 the second byte must be A0 or more (no overlong form). After ED it must be 9F or
    // less, so no surrogate decodes and none can be mistaken for an escaped byte.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi || (b(2) & 0xC0) != 0x80) return 0;
    c = ((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    // F0 needs 90 or more (no overlong form), and F4 at most 8F, keeping the result at or below
    // U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
    c = ((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

}  // namespace

std::u16string PathFromNative(std::string_view bytes) {
  std::u16string out;
  // There are never more units than bytes: a 4-byte sequence gives two, and anything shorter or
  // escaped gives one.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t c;
    size_t n = Utf8Sequence(bytes, i, c);
    if (n == 0) {
      // Only bytes of 80 and above get here. Byte FF becomes U+DCFF, which NativeFromPath turns
      // back into FF.
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600, giving the pair U+D83D (D800 + 3D) and U+DE00 (DC00 +
      // 200).
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n;
  }
  return out;
}

std::string NativeFromPath(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    // A high surrogate followed by a low one is one code point, written as 4 bytes; the low one is
    // then skipped.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out.push_back(static_cast<char>(u - 0xDC00));
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

#ifndef _WIN32
// The Windows forms of these two are in win32/path_text.cpp.
std::u16string FullPath(std::u16string_view path) {
  std::u16string joined;
  if (path.empty() || path[0] != u'/') {
    std::vector<char> buf(4096);
    // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles until the path
    // fits; any other failure makes "/" the base.
    while (!getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) {
        buf.assign(2, 0);
        buf[0] = '/';
        break;
      }
      buf.resize(buf.size() * 2);
    }
    joined = PathFromNative(buf.data());
    joined.push_back(u'/');
  }
  joined.append(path);

  // The parts are views into `joined`, which outlives them.
  std::vector<std::u16string_view> parts;
  std::u16string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find(u'/');
    std::u16string_view part = rest.substr(0, slash);
    rest = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // At the root ".." is dropped, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // "/x/./y//../z" keeps x and z and gives "/x/z". When nothing is kept, the step below makes the
  // result "/".
  std::u16string out;
  for (auto part : parts) {
    out.push_back(u'/');
    out.append(part);
  }
  // A path that ends in a separator keeps it, as the system writes a folder named so.
  if (out.empty() || (!joined.empty() && joined.back() == u'/' && !parts.empty()))
    out.push_back(u'/');
  return out;
}

std::u16string SystemErrorText(int error) {
  char buf[512];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  // The message is read as path text, so bytes that are not UTF-8 survive as escapes.
  std::u16string out = PathFromNative(text);
  while (!out.empty() && (out.back() <= u' ' || out.back() == u'.')) out.pop_back();
  return out;
}
#endif

}  // namespace cp2::platform
