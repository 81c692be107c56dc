// The code page text rule against a reference built from a regular expression and strtoull.
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "conversion/code_page_text.h"
#include "fuzz_support.h"

using namespace cp2;

namespace {

int32_t Reference(std::u16string_view text) {
  // Anything outside ASCII can only make the text invalid; 0x7F matches nothing below.
  std::string s;
  for (char16_t c : text) s.push_back(c < 0x7F ? static_cast<char>(c) : '\x7F');
  static const std::regex form(R"(^ *([+-]?)(?:([0-9]+)|(?:\$|x|X|0x|0X)([0-9A-Fa-f]+))$)");
  std::smatch m;
  if (!std::regex_match(s, m, form)) return 936;
  const bool negative = m[1] == "-";
  const bool hex = m[3].matched;
  std::string digits = hex ? m[3].str() : m[2].str();
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > (hex ? 8u : 10u)) return 936;
  unsigned long long value =
      digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (hex) {
    long long v = static_cast<long long>(value);
    if (v > 0x7FFFFFFF) v -= 0x100000000LL;  // the 32 bits as two's complement
    if (negative) v = -v;
    if (v > 0x7FFFFFFF) v -= 0x100000000LL;  // -(-2^31) wraps to itself
    return static_cast<int32_t>(v);
  }
  long long v = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
  if (v < -2147483648LL || v > 2147483647LL) return 936;
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Mostly bytes as characters, so the fuzzer finds digits and signs easily; sometimes whole
  // UTF-16 units, so fullwidth digits, tabs and other look-alikes come in too.
  std::u16string text;
  if (data[0] & 1) {
    text = fuzz::Units(rest);
  } else {
    for (char c : rest) text.push_back(static_cast<unsigned char>(c));
  }
  const int32_t got = conversion::CodePageFromText(text);
  const int32_t want = Reference(text);
  if (got != want) {
    std::fprintf(stderr, "text \"%s\": got %d, reference %d\n", platform::Utf8(text).c_str(), got,
                 want);
    fuzz::Fail("CodePageFromText differs from the reference");
  }
  return 0;
}
