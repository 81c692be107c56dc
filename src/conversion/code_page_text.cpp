// The code page a typed text stands for, and the code pages a user may type.
#include "conversion/code_page_text.h"

#include "platform/codepage.h"

namespace cp2::conversion {
namespace {

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

int HexValue(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

int32_t CodePageFromText(std::u16string_view text) {
  constexpr int32_t kDefault = 936;
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

  bool hex = false;
  if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' &&
             (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return kDefault;

  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = hex ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - u'0' : -1);
    if (digit < 0) return kDefault;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (value > (hex ? 0xFFFFFFFFull : 2147483648ull)) return kDefault;
  }
  if (hex) {
    // The 32 bits are a two's-complement number; a sign negates it.
    uint32_t bits = static_cast<uint32_t>(value);
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }
  if (!negative && value > 2147483647ull) return kDefault;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                  : static_cast<int32_t>(value);
}

std::vector<std::u16string> AcceptedCodePageNames() {
  std::vector<std::u16string> names = {u"1200  (Unicode)", u"1201  (Unicode - Big-Endian)"};
  for (const auto& entry : platform::CodePageTable()) {
    if (platform::CodePageAvailable(entry.number))
      names.push_back(platform::CodePageDisplayName(entry.number));
  }
  return names;
}

}  // namespace cp2::conversion
