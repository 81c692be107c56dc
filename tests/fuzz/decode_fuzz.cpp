// Decoding with every encoding kind: picked from the first two bytes, the rest is the file.
#include <unicode/utf8.h>

#include <memory>
#include <vector>

#include "conversion/encoding.h"
#include "fuzz_support.h"
#include "platform/codepage.h"
#include "platform/errors.h"

using namespace cp2;

namespace {

const std::vector<int32_t>& Numbers() {
  static const std::vector<int32_t> numbers = [] {
    std::vector<int32_t> n = {1200, 1201, 65000, 65001, 0};
    for (const auto& e : platform::CodePageTable()) n.push_back(static_cast<int32_t>(e.number));
    return n;
  }();
  return numbers;
}

// RFC 3629 well-formedness, written as the table of valid byte ranges.
bool WellFormedUtf8(std::string_view s) {
  size_t i = 0;
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    return c >= lo && c <= hi;
  };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len;
    if (b < 0x80)
      len = 1;
    else if (b >= 0xC2 && b <= 0xDF)
      len = in(1, 0x80, 0xBF) ? 2 : 0;
    else if (b == 0xE0)
      len = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (b == 0xED)
      len = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (b == 0xF0)
      len = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (b >= 0xF1 && b <= 0xF3)
      len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (b == 0xF4)
      len = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else
      len = 0;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto& numbers = Numbers();
  const int32_t number = numbers[(data[0] | data[1] << 8) % numbers.size()];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::unique_ptr<conversion::TEncoding> encoding;
  try {
    encoding = conversion::TEncoding::GetEncoding(number);
  } catch (const platform::EEncodingError&) {
    return 0;  // a table entry ICU lacks here
  }
  std::u16string text;
  const bool ok = encoding->GetChars(bytes, text);
  // The same object decodes the same bytes the same way: no state carries over.
  std::u16string again;
  FUZZ_CHECK(encoding->GetChars(bytes, again) == ok);
  FUZZ_CHECK(!ok || again == text);
  // A copy decodes like the original.
  std::u16string copied;
  FUZZ_CHECK(encoding->Clone()->GetChars(bytes, copied) == ok);
  FUZZ_CHECK(!ok || copied == text);

  const uint32_t cp = encoding->CodePage();
  if (cp == 1200 || cp == 1201) {
    FUZZ_CHECK(ok && text.size() == bytes.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned lo = static_cast<unsigned char>(bytes[2 * i]);
      unsigned hi = static_cast<unsigned char>(bytes[2 * i + 1]);
      FUZZ_CHECK(text[i] == (cp == 1200 ? (lo | hi << 8) : (hi | lo << 8)));
    }
  } else if (cp == 65001) {
    // Strict: succeeds exactly on well-formed input, and then gives back the same bytes.
    FUZZ_CHECK(ok == WellFormedUtf8(bytes));
    if (ok) FUZZ_CHECK(platform::Utf8(text) == bytes);
  } else {
    // Lenient: never fails, and bytes never vanish into an empty text. UTF-7 is the exception:
    // an empty shifted run ("+" at the end) is well-formed and stands for nothing, which the
    // load reports as "No mapping ...".
    FUZZ_CHECK(ok);
    if (cp != 65000) FUZZ_CHECK(bytes.empty() == text.empty());
    if (bytes.empty()) FUZZ_CHECK(text.empty());
  }
  return 0;
}
