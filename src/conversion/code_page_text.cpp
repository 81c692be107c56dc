// The code page a typed text stands for, and the code pages a user may type.
#include "conversion/code_page_text.h"

#include <algorithm>
#include <iterator>

#include "platform/codepage.h"

namespace cp2::conversion {
namespace {

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// The digit's value in base 16, or -1 for anything else, which the caller takes as a refusal.
int HexValue(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// Reads in one pass: blanks (spaces only), at most one sign, a hex prefix, then digits to the end;
// anything after them fails. `number` is written only on success, so a failure leaves it as the
// caller set it.
bool CodePageNumber(std::u16string_view text, int32_t& number) {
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
  // An empty text, or one with only a sign or prefix, has no digits and is no number.
  if (i == text.size()) return false;

  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = hex ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - u'0' : -1);
    if (digit < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checked at every digit, so the value never overflows; decimal allows 2147483648 so that
    // "-2147483648" can pass.
    if (value > (hex ? 0xFFFFFFFFull : 2147483648ull)) return false;
  }
  if (hex) {
    // The 32 bits are a two's-complement number; a sign negates it.
    uint32_t bits = static_cast<uint32_t>(value);
    // For example "-x10" gives 0x10, then 0xFFFFFFF0, which is -16; "x80000000" without a sign
    // gives -2147483648.
    if (negative) bits = 0u - bits;
    number = static_cast<int32_t>(bits);
    return true;
  }
  // 2147483648 passes only with a minus sign.
  if (!negative && value > 2147483647ull) return false;
  number =
      negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
  return true;
}

int32_t CodePageFromText(std::u16string_view text) {
  // The starting value does not matter, since a failed parse returns 936 anyway.
  int32_t number = 936;
  return CodePageNumber(text, number) ? number : 936;
}

bool ParseCodePageChoice(std::u16string_view text, CodePageChoice& choice, std::u16string& error) {
  // Clears any candidates from an earlier parse and sets codePage back to 936.
  choice = {};
  if (text == u"auto") {
    choice.candidates.assign(std::begin(kDefaultCandidates), std::end(kDefaultCandidates));
    return true;
  }
  // "auto:" with nothing after it reaches the loop with an empty item and fails there.
  if (!text.starts_with(u"auto:")) {
    if (CodePageNumber(text, choice.codePage)) return true;
    error = u"\"" + std::u16string(text) + u"\" is not a code page number, auto or auto:LIST";
    return false;
  }
  std::u16string_view list = text.substr(5);
  for (;;) {
    // Without a comma, the item is the rest of the list.
    const size_t comma = std::min(list.find(u','), list.size());
    const std::u16string_view item = list.substr(0, comma);
    uint32_t number = 0;
    // At most five digits keeps `number` within 99999. An empty item, as from "auto:936,," or a
    // trailing comma, is refused.
    bool valid = !item.empty() && item.size() <= 5;
    for (char16_t c : item) {
      valid = valid && IsDigit(c);
      number = number * 10 + static_cast<uint32_t>(c - u'0');
    }
    // 1200 and 1201 pass without asking the platform, because GetEncoding serves them with its own
    // UTF-16 classes.
    if (!valid || !(number == 1200 || number == 1201 || platform::CodePageAvailable(number))) {
      error = u"\"" + std::u16string(item) + u"\" in \"" + std::u16string(text) +
              u"\" is not an accepted code page number";
      return false;
    }
    // A repeated number keeps its first place: "auto:936,65001,936" gives {936, 65001}.
    if (std::find(choice.candidates.begin(), choice.candidates.end(), number) ==
        choice.candidates.end())
      choice.candidates.push_back(number);
    if (comma == list.size()) return true;
    list.remove_prefix(comma + 1);
  }
}

bool CodePageAccepted(const CodePageChoice& choice, std::u16string& error) {
  if (choice.Automatic()) return true;  // each candidate was checked as the list was read
  const int32_t number = choice.codePage;
  // 0 stands for the system's ANSI page; any other negative number, such as one typed in hex with
  // its top bit set, is refused.
  if (number == 0 || number == 1200 || number == 1201 ||
      (number > 0 && platform::CodePageAvailable(static_cast<uint32_t>(number))))
    return true;
  // The error names the number in decimal, even if it was typed in hex.
  const std::string digits = std::to_string(number);
  error = u"\"" + std::u16string(digits.begin(), digits.end()) +
          u"\" is not an accepted code page number";
  return false;
}

std::vector<std::u16string> AcceptedCodePageNames() {
  // The two UTF-16 names come first; the rest follow the platform table, keeping only available
  // pages.
  std::vector<std::u16string> names = {u"1200  (Unicode)", u"1201  (Unicode - Big-Endian)"};
  for (const auto& entry : platform::CodePageTable()) {
    if (platform::CodePageAvailable(entry.number))
      names.push_back(platform::CodePageDisplayName(entry.number));
  }
  return names;
}

}  // namespace cp2::conversion
