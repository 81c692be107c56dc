// The code-page service: which Windows code-page numbers exist, their display names, and
// decoding their bytes to UTF-16 exactly as Windows does for every valid byte sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/codepage_entry.h"

namespace cp2::platform {

// Every number the table holds, in ascending order, whether or not ICU opens it here.
// 1200 and 1201 are not in it: UTF-16 is decoded without this service, and its two fixed
// names ("1200  (Unicode)", "1201  (Unicode - Big-Endian)") belong to the encodings; a list
// of every accepted number adds them to the available entries of this table.
std::span<const CodePageEntry> CodePageTable();

// True when `number` is in the table and its converter opens: the GetCPInfo check.
bool CodePageAvailable(uint32_t number);

// Windows form "949   (ANSI/OEM - Korean)": the number left-aligned in five columns, a
// blank, the description in parentheses. Empty for a number that is not available.
std::u16string CodePageDisplayName(uint32_t number);

// The code page of the locale's character set (what GetACP gives on Windows): UTF-8 gives
// 65001, US-ASCII 20127, other sets their Windows number, a set without one 65001.
uint32_t AnsiCodePage();

// The rule of AnsiCodePage for a character-set name as nl_langinfo(CODESET) gives it
// ("UTF-8", "ANSI_X3.4-1968", "KOI8-R", "CP1251", ...): 65001 for a set without an available
// Windows code page.
uint32_t CodePageOfCharset(std::string_view charset);

// Encodes UTF-16 text into an available code page the way Windows encodes a character that the
// page maps back exactly: appends the bytes and returns true, or returns false at the first
// character the page cannot hold (no substitution, no best fit; out then holds a prefix).
// 1200 and 1201 are not served here.
bool EncodeCodePage(uint32_t number, std::u16string_view text, std::string& out);

// What a round trip of bytes through a code page loses: decoding them and encoding the text
// back. Offsets count bytes from the start of the checked bytes.
// Bytes are framed into sequences the same way on every system, so that the counts agree:
// - a single-byte page: each byte;
// - a double-byte page: a lead byte and the byte after it when that byte is a trail byte of the
//   page (the second byte of some character of it); else the lead byte alone, the next byte
//   then starting a sequence of its own. A lead byte at the end is alone;
// - UTF-8: a well-formed sequence, or the longest start of one (at least one byte);
// - other pages (stateful, longer sequences): as the system's converter frames them.
// A sequence that the page does not define counts with all its bytes as undecodable.
struct RoundTripFaults {
  static constexpr uint64_t kNone = UINT64_MAX;
  uint64_t undecodable = 0;            // bytes of sequences the page does not define
  uint64_t firstUndecodable = kNone;   // where the first of them begins
  uint64_t unreversible = 0;           // bytes that decode but encode back to other bytes;
                                       // 0 with firstUnreversible set: not counted (stateful
                                       // and multi-byte stream pages)
  uint64_t firstUnreversible = kNone;  // where the first of them begins
  uint64_t firstNul = kNone;           // the first byte that decodes to U+0000
  bool Lossless() const { return firstUndecodable == kNone && firstUnreversible == kNone; }
};

// Decodes bytes of one available code page to UTF-16 code units.
// Lenient: never fails; every invalid or unmapped byte or sequence becomes U+FFFD.
class CodePageDecoder {
 public:
  // nullptr when the code page is not available. Without `asciiFastPath` every byte goes
  // through the page's table: the reference the fast path is tested against.
  static std::unique_ptr<CodePageDecoder> Open(uint32_t number, bool asciiFastPath = true);
  virtual ~CodePageDecoder() = default;
  uint32_t Number() const noexcept { return number_; }
  // Appends the decoded text of `bytes` (a whole file: no state carries between calls) as
  // UTF-16 units; never more units than bytes. A byte-order mark is decoded like any text.
  virtual void Decode(std::string_view bytes, std::u16string& out) = 0;
  // True when the byte 0A always decodes to U+000A alone and nothing before it changes what
  // follows it: bytes cut after each 0A then decode piece by piece exactly as in one call.
  virtual bool LineFeedEndsState() const { return false; }
  // Checks `bytes` (a whole file, preamble excluded) for a lossless round trip without keeping
  // the text: every byte decodes and encoding the text back gives the same bytes.
  virtual RoundTripFaults CheckRoundTrip(std::string_view bytes) = 0;

 protected:
  explicit CodePageDecoder(uint32_t number) : number_(number) {}

 private:
  uint32_t number_;
};

// Strict UTF-8 (RFC 3629: no overlongs, no surrogates, nothing above U+10FFFF): appends the
// text and returns true, or returns false (out then holds an unspecified prefix).
bool DecodeUtf8Strict(std::string_view bytes, std::u16string& out);

}  // namespace cp2::platform
