// The code-page service: the table of accepted numbers, their names, and ICU-backed decoding.
#include "platform/codepage.h"

#include <langinfo.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <cstring>

namespace cp2::platform {

namespace {

// Sorted by number, as the binary search in Find needs. Each entry gives the ICU converter name
// and the description shown after the number.
constexpr CodePageEntry kTable[] = {
    {437, "ibm-437_P100-1995", "OEM - United States"},
    {936, "windows-936-2000", "ANSI/OEM - Simplified Chinese GBK"},
    {949, "windows-949-2000", "ANSI/OEM - Korean"},
    {950, "windows-950-2000", "ANSI/OEM - Traditional Chinese Big5"},
    {1251, "ibm-5347_P100-1998", "ANSI - Cyrillic"},
    {1252, "ibm-5348_P100-1997", "ANSI - Latin I"},
    {20127, "US-ASCII", "US-ASCII"},
    {65000, "UTF-7", "UTF-7"},
    {65001, "UTF-8", "UTF-8"},
};

const CodePageEntry* Find(uint32_t number) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), number,
                             [](const CodePageEntry& e, uint32_t n) { return e.number < n; });
  // lower_bound lands on the first entry not below the number, so a number between entries fails
  // the equality check and gives null.
  return it != std::end(kTable) && it->number == number ? it : nullptr;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const CodePageEntry& entry) {
  if (entry.icuName == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(entry.icuName, &status));
  // Only errors fail here; a warning status still leaves a usable converter.
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// ICU's own substitution gives U+001A for some single-byte tables; Windows-style lenient
// decoding wants U+FFFD for every bad sequence.
void SubstituteReplacementCharacter(const void*, UConverterToUnicodeArgs* args, const char*,
                                    int32_t, UConverterCallbackReason reason, UErrorCode* status) {
  // Only unassigned, illegal and irregular sequences are replaced; ICU's reset, close and clone
  // calls to this callback pass through.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  // Clearing the error lets conversion go on past the bad bytes, one U+FFFD per sequence, rather
  // than stopping at the first.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

class IcuDecoder final : public CodePageDecoder {
 public:
  IcuDecoder(uint32_t number, ConverterPtr converter)
      : CodePageDecoder(number), converter_(std::move(converter)) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter_.get(), SubstituteReplacementCharacter, nullptr, nullptr, nullptr,
                        &status);
  }

  void Decode(std::string_view bytes, std::u16string& out) override {
    // Clears state a previous Decode left, so each call reads its bytes on their own; the result
    // is appended after what out holds.
    ucnv_resetToUnicode(converter_.get());
    const size_t start = out.size();
    // No page gives more UTF-16 units than bytes, plus room for a flushed partial sequence.
    out.resize(start + bytes.size() + 4);
    UChar* target = reinterpret_cast<UChar*>(out.data() + start);
    UChar* const targetLimit = reinterpret_cast<UChar*>(out.data() + out.size());
    const char* source = bytes.data();
    // With flush true, a partial sequence at the end is dealt with now rather than kept for a
    // later call.
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter_.get(), &target, targetLimit, &source, source + bytes.size(), nullptr,
                   true, &status);
    out.resize(static_cast<size_t>(reinterpret_cast<char16_t*>(target) - out.data()));
  }

 private:
  ConverterPtr converter_;
};

}  // namespace

std::span<const CodePageEntry> CodePageTable() {
  return kTable;
}

bool CodePageAvailable(uint32_t number) {
  const CodePageEntry* entry = Find(number);
  // Opens and closes a converter on each call: a listed page counts only if ICU can build it.
  return entry != nullptr && OpenConverter(*entry) != nullptr;
}

std::u16string CodePageDisplayName(uint32_t number) {
  const CodePageEntry* entry = Find(number);
  if (entry == nullptr || !CodePageAvailable(number)) return {};
  std::string number_text = std::to_string(number);
  // Pads the number to five characters: 437 gives "437   (OEM - United States)", and 65001 gives
  // "65001 (UTF-8)".
  number_text.resize(std::max<size_t>(number_text.size(), 5), ' ');
  std::string utf8 = number_text + " (" + entry->description + ")";
  std::u16string name;
  DecodeUtf8Strict(utf8, name);
  return name;
}

uint32_t AnsiCodePage() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr) return 65001;
  // Only this codeset name maps to 20127; any other codeset, and a null one, gives 65001.
  if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0) return 20127;
  return 65001;
}

std::unique_ptr<CodePageDecoder> CodePageDecoder::Open(uint32_t number) {
  const CodePageEntry* entry = Find(number);
  if (entry == nullptr) return nullptr;
  ConverterPtr converter = OpenConverter(*entry);
  if (converter == nullptr) return nullptr;
  return std::make_unique<IcuDecoder>(number, std::move(converter));
}

bool DecodeUtf8Strict(std::string_view bytes, std::u16string& out) {
  // Appends to out; on false, the units decoded before the bad byte stay there.
  out.reserve(out.size() + bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(b);
      ++p;
      continue;
    }
    int length;
    uint32_t cp;
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 would only start overlong forms, and bytes from F5 up would pass U+10FFFF, so both
    // fall to the failure branch.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
      // E0 needs A0 or above so no three-byte form is overlong; ED stops at 9F so surrogates are
      // refused.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
      // F0 needs 90 or above against overlong forms; F4 stops at 8F so nothing passes U+10FFFF.
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    cp = (cp << 6) | (p[1] & 0x3F);
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp >= 0x10000) {
      // A surrogate pair: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and 0xDC00 | 0x200 = 0xDE00. 0xD7C0
      // is 0xD800 less 0x10000 >> 10.
      out.push_back(static_cast<char16_t>(0xD7C0 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    p += length;
  }
  return true;
}

}  // namespace cp2::platform
