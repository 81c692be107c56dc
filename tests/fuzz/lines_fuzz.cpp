// The line rule against a reference that first turns every line break into LF, then cuts at LF.
#include <vector>

#include "conversion/line_breaks.h"
#include "conversion/string_list.h"
#include "fuzz_support.h"

using namespace cp2;

namespace {

std::vector<std::u16string> Reference(std::u16string_view text) {
  std::u16string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;  // CR LF
    s.push_back(text[i] == u'\r' ? u'\n' : text[i]);
  }
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t lf = s.find(u'\n', start);
    if (lf == std::u16string::npos) lf = s.size();
    lines.emplace_back(s.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small byte values become the interesting characters so that line breaks are common.
  std::u16string text;
  for (unsigned char b : bytes) {
    switch (b % 8) {
      case 0:
        text.push_back(u'\r');
        break;
      case 1:
        text.push_back(u'\n');
        break;
      case 2:
        text.push_back(u'\0');
        break;
      case 3:
        text.push_back(static_cast<char16_t>(0xD800 + b));
        break;
      case 4:
        text.push_back(u'\x2028');
        break;  // not a line break for this rule
      default:
        text.push_back(static_cast<char16_t>(u'a' + b % 26));
        break;
    }
  }
  const std::vector<std::u16string> want = Reference(text);
  const std::vector<std::u16string> got = conversion::SplitLines(text);
  FUZZ_CHECK(got == want, text);

  conversion::TStringList list;
  list.SetText(text);
  FUZZ_CHECK(list.Count() == want.size());
  for (size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(list[i] == want[i]);
  return 0;
}
