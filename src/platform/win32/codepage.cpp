// The code-page service on Windows: the system's own tables and names.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// What one sequence of a page is, by the system's own conversions.
enum class Fate : uint8_t { kKept, kNul, kUnreversible, kUndecodable };

Fate SequenceFate(uint32_t page, std::string_view bytes) {
  wchar_t units[4];
  const int length = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(page, 0, bytes.data(), length, units, 4);
  if (n > 0) {
    const std::u16string text(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(n));
    std::string back;
    // Checked first: Wine refuses some of Windows' own characters with MB_ERR_INVALID_CHARS
    // (949 FF, U+F8F7), which come back as themselves all the same.
    if (EncodeCodePage(page, text, back) && back == bytes)
      return n == 1 && units[0] == 0 ? Fate::kNul : Fate::kKept;
  }
  // A character that comes back as other bytes; else the page does not define the bytes, and
  // the system gave its default character for them.
  return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), length, units, 4) > 0
             ? Fate::kUnreversible
             : Fate::kUndecodable;
}

// How a single- or double-byte page frames its bytes, and what each byte and pair is: read out of
// the system once per process, since asking it again for every character of a long file with many
// faults is slow.
struct Framing {
  std::array<bool, 256> lead{};
  std::array<bool, 256> trail{};  // the second byte of some character of the page
  std::array<Fate, 256> single{};
  std::vector<Fate> pairs;  // 256 for each byte, filled for lead bytes
  Fate Pair(unsigned char first, unsigned char second) const { return pairs[first * 256 + second]; }
};

// nullptr for pages of other kinds; UTF-8 has a framing without tables.
std::shared_ptr<const Framing> BuildFraming(uint32_t page) {
  CPINFO info{};
  if (!GetCPInfo(page, &info)) return nullptr;
  auto framing = std::make_shared<Framing>();
  if (page == CP_UTF8) return framing;
  if (info.MaxCharSize > 2) return nullptr;
  framing->pairs.resize(256 * 256, Fate::kUndecodable);
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    framing->lead[b] = info.MaxCharSize == 2 && IsDBCSLeadByteEx(page, static_cast<BYTE>(b));
    if (!framing->lead[b]) {
      framing->single[b] = SequenceFate(page, {&byte, 1});
      continue;
    }
    for (int t = 0; t < 256; ++t) {
      const char pair[] = {byte, static_cast<char>(t)};
      const Fate fate = SequenceFate(page, {pair, 2});
      framing->pairs[b * 256 + t] = fate;
      if (fate != Fate::kUndecodable) framing->trail[t] = true;
    }
  }
  return framing;
}

std::shared_ptr<const Framing> CachedFraming(uint32_t page) {
  static std::mutex mutex;
  static std::map<uint32_t, std::shared_ptr<const Framing>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(page);
  if (it == cache.end()) it = cache.emplace(page, BuildFraming(page)).first;
  return it->second;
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
  // not is gone through sequence by sequence, framed as codepage.h says, since the system tells
  // neither where a sequence is invalid nor how many bytes it spans.
  RoundTripFaults CheckRoundTrip(std::string_view bytes) override {
    RoundTripFaults faults;
    std::u16string text;
    Decode(bytes, text);
    std::string back;
    if (EncodeCodePage(Number(), text, back) && back == bytes) {
      if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) faults.firstNul = nul;
      return faults;
    }
    const std::shared_ptr<const Framing> framing = CachedFraming(Number());
    if (framing == nullptr) {  // stateful or four-byte pages: where only
      size_t same = 0;
      while (same < back.size() && same < bytes.size() && back[same] == bytes[same]) ++same;
      faults.firstUnreversible = same;
      if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) faults.firstNul = nul;
      return faults;
    }
    const bool utf8 = Number() == CP_UTF8;
    for (size_t i = 0; i < bytes.size();) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      size_t length = 1;
      Fate fate;
      if (utf8) {
        // The length the lead byte announces; where that is bad, the lead byte alone, so the
        // bytes counted are those of the longest starts of sequences.
        length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, bytes.size() - i);
        fate = SequenceFate(Number(), bytes.substr(i, length));
        if (fate == Fate::kUndecodable) length = 1;
      } else if (!framing->lead[lead]) {
        fate = framing->single[lead];
      } else if (i + 1 < bytes.size() && framing->trail[static_cast<unsigned char>(bytes[i + 1])]) {
        length = 2;
        fate = framing->Pair(lead, static_cast<unsigned char>(bytes[i + 1]));
      } else {
        fate = Fate::kUndecodable;
      }
      switch (fate) {
        case Fate::kKept:
          break;
        case Fate::kNul:
          if (faults.firstNul == RoundTripFaults::kNone) faults.firstNul = i;
          break;
        case Fate::kUndecodable:
          faults.undecodable += length;
          if (faults.firstUndecodable == RoundTripFaults::kNone) faults.firstUndecodable = i;
          break;
        case Fate::kUnreversible:
          faults.unreversible += length;
          if (faults.firstUnreversible == RoundTripFaults::kNone) faults.firstUnreversible = i;
          break;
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
