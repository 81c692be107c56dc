// The code-page service on Windows: the system's own tables and names.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace cp2::platform {
namespace {

std::vector<CodePageEntry>* enumerated = nullptr;

BOOL CALLBACK AddCodePage(LPWSTR text) {
  const unsigned long number = wcstoul(text, nullptr, 10);
  // UTF-16 belongs to the encodings, not to this service.
  if (number != 1200 && number != 1201)
    enumerated->push_back({static_cast<uint32_t>(number), nullptr, nullptr});
  return TRUE;
}

std::vector<CodePageEntry> SystemCodePages() {
  std::vector<CodePageEntry> pages;
  enumerated = &pages;
  EnumSystemCodePagesW(AddCodePage, CP_SUPPORTED);
  enumerated = nullptr;
  std::sort(pages.begin(), pages.end(),
            [](const CodePageEntry& a, const CodePageEntry& b) { return a.number < b.number; });
  pages.erase(std::unique(pages.begin(), pages.end(),
                          [](const CodePageEntry& a, const CodePageEntry& b) {
                            return a.number == b.number;
                          }),
              pages.end());
  return pages;
}

class SystemDecoder final : public CodePageDecoder {
 public:
  SystemDecoder(uint32_t number, bool lineFeedEndsState)
      : CodePageDecoder(number), lineFeedEndsState_(lineFeedEndsState) {}

  void Decode(std::string_view bytes, std::u16string& out) override {
    // The system counts in int: a huge text goes in pieces cut after a line feed where that
    // keeps the result, else at any byte.
    constexpr size_t kPiece = size_t{1} << 30;
    while (bytes.size() > kPiece) {
      size_t cut = kPiece;
      if (lineFeedEndsState_) {
        const size_t lf = bytes.substr(0, kPiece).rfind('\n');
        if (lf != std::string_view::npos) cut = lf + 1;
      }
      DecodePiece(bytes.substr(0, cut), out);
      bytes.remove_prefix(cut);
    }
    DecodePiece(bytes, out);
  }

  bool LineFeedEndsState() const override { return lineFeedEndsState_; }

  // The whole text first: nearly every file goes back to its own bytes. Only a file that does
  // not is gone through character by character, as the system tells neither where a sequence is
  // invalid nor how many bytes it spans.
  RoundTripFaults CheckRoundTrip(std::string_view bytes) override {
    RoundTripFaults faults;
    std::u16string text;
    Decode(bytes, text);
    std::string back;
    if (EncodeCodePage(Number(), text, back) && back == bytes) {
      if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) faults.firstNul = nul;
      return faults;
    }
    CPINFO info{};
    const bool dbcs = GetCPInfo(Number(), &info) && info.MaxCharSize == 2;
    const bool utf8 = Number() == 65001;
    if (!dbcs && !utf8 && info.MaxCharSize > 1) {  // stateful or four-byte pages: where only
      size_t same = 0;
      while (same < back.size() && same < bytes.size() && back[same] == bytes[same]) ++same;
      faults.firstUnreversible = same;
      if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) faults.firstNul = nul;
      return faults;
    }
    for (size_t i = 0; i < bytes.size();) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      size_t length = 1;
      if (dbcs && IsDBCSLeadByteEx(Number(), lead)) length = 2;
      if (utf8) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      length = std::min(length, bytes.size() - i);
      const std::string_view character = bytes.substr(i, length);
      wchar_t units[4];
      const int n = MultiByteToWideChar(Number(), MB_ERR_INVALID_CHARS, character.data(),
                                        static_cast<int>(length), units, 4);
      if (n <= 0 || (length == 1 && n == 1 && units[0] == 0xFFFD && lead >= 0x80)) {
        ++faults.undecodable;  // one byte at a time, as a decoder that resynchronises counts
        if (faults.firstUndecodable == RoundTripFaults::kNone) faults.firstUndecodable = i;
        ++i;
        continue;
      }
      if (n == 1 && units[0] == 0 && faults.firstNul == RoundTripFaults::kNone) faults.firstNul = i;
      std::string again;
      const std::u16string decoded(reinterpret_cast<const char16_t*>(units),
                                   static_cast<size_t>(n));
      if (!EncodeCodePage(Number(), decoded, again) || again != character) {
        faults.unreversible += length;
        if (faults.firstUnreversible == RoundTripFaults::kNone) faults.firstUnreversible = i;
      }
      i += length;
    }
    return faults;
  }

 private:
  void DecodePiece(std::string_view bytes, std::u16string& out) const {
    if (bytes.empty()) return;
    const int n = static_cast<int>(bytes.size());
    const int units = MultiByteToWideChar(Number(), 0, bytes.data(), n, nullptr, 0);
    if (units <= 0) return;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(units));
    const int written = MultiByteToWideChar(Number(), 0, bytes.data(), n,
                                            reinterpret_cast<wchar_t*>(out.data() + at), units);
    out.resize(at + static_cast<size_t>(std::max(written, 0)));
  }

  bool lineFeedEndsState_;
};

}  // namespace

std::span<const CodePageEntry> CodePageTable() {
  static const std::vector<CodePageEntry> pages = SystemCodePages();
  return pages;
}

bool CodePageAvailable(uint32_t number) {
  CPINFO info;
  return GetCPInfo(number, &info) != 0;
}

std::u16string CodePageDisplayName(uint32_t number) {
  CPINFOEXW info{};
  if (!GetCPInfoExW(number, 0, &info)) return {};
  const wchar_t* name = info.CodePageName;
  return std::u16string(reinterpret_cast<const char16_t*>(name), wcsnlen(name, MAX_PATH));
}

uint32_t AnsiCodePage() {
  return GetACP();
}

uint32_t CodePageOfCharset(std::string_view charset) {
  // Names of the forms "CP1251" and "windows-1251", and UTF-8; the rest has no number here.
  for (std::string_view prefix : {"CP", "cp", "windows-", "WINDOWS-"}) {
    if (charset.starts_with(prefix) && charset.size() > prefix.size()) {
      uint32_t number = 0;
      bool digits = true;
      for (char c : charset.substr(prefix.size())) {
        if (c < '0' || c > '9' || number > 100000) {
          digits = false;
          break;
        }
        number = number * 10 + static_cast<uint32_t>(c - '0');
      }
      if (digits && CodePageAvailable(number)) return number;
    }
  }
  if (charset == "ANSI_X3.4-1968" || charset == "US-ASCII") return 20127;
  return 65001;
}

bool EncodeCodePage(uint32_t number, std::u16string_view text, std::string& out) {
  if (text.empty()) return true;
  // Best fit would turn a character the page lacks into a look-alike that decodes to another
  // text; the pages that take no flags are checked by decoding the bytes again below.
  const bool flagsAllowed = number != 65001 && number != 65000 && number != 54936 && number != 42 &&
                            !(number >= 50220 && number <= 50229) &&
                            !(number >= 57002 && number <= 57011);
  const DWORD flags = number == 65001 ? WC_ERR_INVALID_CHARS
                      : flagsAllowed  ? WC_NO_BEST_FIT_CHARS
                                      : 0;
  const auto* units = reinterpret_cast<const wchar_t*>(text.data());
  const int n = static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
  BOOL usedDefault = FALSE;
  BOOL* used = flagsAllowed ? &usedDefault : nullptr;
  const int size = WideCharToMultiByte(number, flags, units, n, nullptr, 0, nullptr, used);
  if (size <= 0 || usedDefault) return false;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(size));
  const int written =
      WideCharToMultiByte(number, flags, units, n, out.data() + at, size, nullptr, used);
  if (written != size || usedDefault) return false;
  std::u16string again;
  const int back = MultiByteToWideChar(number, 0, out.data() + at, written, nullptr, 0);
  if (back > 0) {
    again.resize(static_cast<size_t>(back));
    MultiByteToWideChar(number, 0, out.data() + at, written,
                        reinterpret_cast<wchar_t*>(again.data()), back);
  }
  return again == text;
}

std::unique_ptr<CodePageDecoder> CodePageDecoder::Open(uint32_t number, bool) {
  CPINFO info;
  if (!GetCPInfo(number, &info)) return nullptr;
  // In single- and double-byte pages no trail byte is 0A, and a lead byte without its trail
  // is replaced alone; in UTF-8 no sequence holds the byte 0A.
  const bool lineFeedEndsState = info.MaxCharSize <= 2 || number == CP_UTF8;
  return std::make_unique<SystemDecoder>(number, lineFeedEndsState);
}

bool DecodeUtf8Strict(std::string_view bytes, std::u16string& out) {
  constexpr size_t kPiece = size_t{1} << 30;
  while (!bytes.empty()) {
    size_t cut = std::min(bytes.size(), kPiece);
    // Cut before a sequence, never inside one.
    for (int back = 0;
         cut < bytes.size() && back < 3 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
         ++back) {
      --cut;
    }
    const int n = static_cast<int>(cut);
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0);
    if (units <= 0) return false;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(units));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n,
                            reinterpret_cast<wchar_t*>(out.data() + at), units) != units)
      return false;
    bytes.remove_prefix(cut);
  }
  return true;
}

}  // namespace cp2::platform
