// The code-page service: availability, display names, the locale's code page and decoding.
#include "platform/codepage.h"

#include <langinfo.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/posix/codepage_table.h"

namespace cp2::platform {

namespace {

constexpr UChar kReplacement = u'\uFFFD';
// A pair table entry for a trail byte that cannot follow the lead: only the lead is replaced
// and the byte is read again on its own, so a stray lead byte never swallows an ASCII letter.
// U+FFFF is a noncharacter that no code-page table maps to.
constexpr char16_t kBadLead = u'\uFFFF';

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// ICU's own substitution gives U+001A for some single-byte tables; lenient decoding wants
// U+FFFD for every bad sequence. A non-null context counts the bytes of the first bad sequence.
void SubstituteReplacementCharacter(const void* context, UConverterToUnicodeArgs* args, const char*,
                                    int32_t length, UConverterCallbackReason reason,
                                    UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  if (context != nullptr) {
    auto* first_bad_length = static_cast<int32_t*>(const_cast<void*>(context));
    if (*first_bad_length == 0) *first_bad_length = length;
  }
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

ConverterPtr OpenConverter(uint32_t number) {
  const CodePageEntry* entry = detail::FindCodePage(number);
  if (entry == nullptr || entry->icuName == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(entry->icuName, &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(converter.get(), SubstituteReplacementCharacter, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Where the bad sequences of a decode lie: their bytes in all, and the offset of the first.
struct BadBytes {
  const char* base = nullptr;  // the first byte of the decoded bytes
  uint64_t count = 0;
  uint64_t first = RoundTripFaults::kNone;
};

void CountAndSubstitute(const void* context, UConverterToUnicodeArgs* args, const char* codeUnits,
                        int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  if (reason <= UCNV_IRREGULAR && context != nullptr) {
    auto* bad = static_cast<BadBytes*>(const_cast<void*>(context));
    bad->count += static_cast<uint64_t>(length);
    // ICU hands a copy of the bad bytes; the source has moved past them.
    const int64_t at = args->source - bad->base - length;
    if (bad->first == RoundTripFaults::kNone)
      bad->first = static_cast<uint64_t>(std::max<int64_t>(at, 0));
  }
  SubstituteReplacementCharacter(nullptr, args, codeUnits, length, reason, status);
}

// Whether ICU's table for the converter rotates 1A, 1C and 7F as IBM's OEM tables do.
bool RotatesControls(UConverter* converter) {
  const UChar units[] = {0x1A, 0x1C, 0x7F};
  char bytes[8];
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(converter);
  const int32_t length = ucnv_fromUChars(converter, bytes, sizeof bytes, units, 3, &status);
  ucnv_resetFromUnicode(converter);
  return U_SUCCESS(status) &&
         std::string_view(bytes, static_cast<size_t>(length)) == "\x7F\x1A\x1C";
}

// Encodes with `converter` for page `number`, undoing the corrections made when decoding:
// what Windows decodes differently from ICU, it encodes back to the same bytes.
bool EncodeWith(UConverter* converter, uint32_t number, std::u16string_view text,
                std::string& out) {
  const std::span<const detail::ByteOverride> overrides = detail::ByteOverrides(number);
  const std::span<const detail::UnitRemap> remaps = detail::UnitRemaps(number);
  std::u16string remapped;
  if (!remaps.empty()) {
    remapped.assign(text);
    for (char16_t& unit : remapped) {
      for (const detail::UnitRemap& remap : remaps) {
        if (unit == remap.to) {
          unit = remap.from;
          break;
        }
      }
    }
    text = remapped;
  }
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  ucnv_resetFromUnicode(converter);
  // Runs between the units Windows maps by an override go through ICU as one stream.
  auto encodeRun = [&](std::u16string_view run, bool flush) {
    const UChar* source = run.data();
    const UChar* const sourceEnd = run.data() + run.size();
    for (;;) {
      const size_t at = out.size();
      const size_t room =
          std::min<size_t>(4 * static_cast<size_t>(sourceEnd - source) + 32, size_t{1} << 22);
      out.resize(at + room);
      char* target = out.data() + at;
      UErrorCode runStatus = U_ZERO_ERROR;
      ucnv_fromUnicode(converter, &target, out.data() + out.size(), &source, sourceEnd, nullptr,
                       flush, &runStatus);
      out.resize(static_cast<size_t>(target - out.data()));
      if (runStatus == U_BUFFER_OVERFLOW_ERROR) continue;
      return U_SUCCESS(runStatus);
    }
  };
  // Units that Windows encodes differently from ICU: the overrides, and the three controls of
  // IBM's rotation, which decoding undid.
  struct Special {
    char16_t unit;
    std::string_view bytes;
  };
  std::vector<Special> specials;
  for (const detail::ByteOverride& fix : overrides) {
    if (fix.unit != kReplacement) specials.push_back({fix.unit, fix.bytes});
  }
  if (RotatesControls(converter)) {
    specials.push_back({u'\x1A', "\x1A"});
    specials.push_back({u'\x1C', "\x1C"});
    specials.push_back({u'\x7F', "\x7F"});
  }
  size_t runStart = 0;
  for (size_t i = 0; i < text.size() && !specials.empty(); ++i) {
    for (const Special& special : specials) {
      if (special.unit != text[i]) continue;
      if (!encodeRun(text.substr(runStart, i - runStart), true)) return false;
      out.append(special.bytes);
      runStart = i + 1;
      break;
    }
  }
  return encodeRun(text.substr(runStart), true);
}

// Skips bytes from 01 to 7F, which a page whose ASCII bytes are themselves takes back as they
// are; stops at a NUL or any other byte.
void SkipAscii(const unsigned char*& source, const unsigned char* end) {
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  while (end - source >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    const auto stop = static_cast<unsigned>(_mm_movemask_epi8(v)) |
                      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (stop != 0) {
      source += __builtin_ctz(stop);
      return;
    }
    source += 16;
  }
#endif
  while (source < end && *source != 0 && *source < 0x80) ++source;
}

// Notes a fault of `length` bytes at `offset`.
void NoteFault(RoundTripFaults& faults, bool undecodable, uint64_t offset, uint64_t length) {
  if (undecodable) {
    faults.undecodable += length;
    if (faults.firstUndecodable == RoundTripFaults::kNone) faults.firstUndecodable = offset;
  } else {
    faults.unreversible += length;
    if (faults.firstUnreversible == RoundTripFaults::kNone) faults.firstUnreversible = offset;
  }
}

// A page of one- and two-byte sequences as a lookup table, read out of ICU once per process
// and corrected where Windows differs. Pages with longer sequences or state are not tables.
struct ByteTable {
  std::array<char16_t, 256> single{};            // for bytes that are not lead bytes
  std::array<uint16_t, 256> lead_row{};          // 0: not a lead byte; else 1 + index into pairs
  std::vector<std::array<char16_t, 256>> pairs;  // by trail byte: unit, U+FFFD or kBadLead
  bool asciiIdentity = false;                    // bytes below 0x80 are themselves
};

// What ICU makes of one short sequence decoded alone: `bad_length` is the length it gave the
// first bad sequence (0: none), `pending` whether it waits for more bytes.
struct Probe {
  std::u16string units;
  int32_t bad_length = 0;
  bool pending = false;
};

Probe ProbeSequence(UConverter* converter, std::string_view bytes, bool flush) {
  Probe probe;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter, SubstituteReplacementCharacter, &probe.bad_length, nullptr,
                      nullptr, &status);
  ucnv_resetToUnicode(converter);
  std::array<UChar, 16> buffer;
  UChar* target = buffer.data();
  const char* source = bytes.data();
  ucnv_toUnicode(converter, &target, buffer.data() + buffer.size(), &source,
                 bytes.data() + bytes.size(), nullptr, flush, &status);
  probe.units.assign(buffer.data(), target);
  if (!flush) probe.pending = ucnv_toUCountPending(converter, &status) > 0;
  ucnv_resetToUnicode(converter);
  return probe;
}

// nullptr when the page does not fit a table (a sequence decodes to two units, say).
std::shared_ptr<const ByteTable> BuildByteTable(uint32_t number) {
  ConverterPtr converter = OpenConverter(number);
  if (converter == nullptr) return nullptr;
  auto table = std::make_shared<ByteTable>();
  for (int b = 0; b < 256; ++b) {
    const std::string bytes(1, static_cast<char>(b));
    const Probe open = ProbeSequence(converter.get(), bytes, false);
    if (open.pending && open.bad_length == 0 && open.units.empty()) {
      table->pairs.emplace_back();
      table->lead_row[b] = static_cast<uint16_t>(table->pairs.size());
      continue;
    }
    const Probe probe = ProbeSequence(converter.get(), bytes, true);
    if (probe.bad_length != 0) {
      table->single[b] = kReplacement;
    } else if (probe.units.size() == 1 && probe.units[0] != kBadLead) {
      table->single[b] = probe.units[0];
    } else {
      return nullptr;
    }
  }
  for (int lead = 0; lead < 256; ++lead) {
    if (table->lead_row[lead] == 0) continue;
    auto& row = table->pairs[table->lead_row[lead] - 1];
    for (int trail = 0; trail < 256; ++trail) {
      const std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
      const Probe probe = ProbeSequence(converter.get(), bytes, true);
      if (probe.bad_length == 1) {
        row[trail] = kBadLead;
      } else if (probe.bad_length != 0) {
        row[trail] = kReplacement;
      } else if (probe.units.size() == 1 && probe.units[0] != kBadLead) {
        row[trail] = probe.units[0];
      } else {
        return nullptr;
      }
    }
  }
  // IBM's OEM tables rotate three controls (1A to U+001C, 1C to U+007F, 7F to U+001A) for
  // their PC graphics; Windows maps each of them to itself.
  auto& single = table->single;
  if (single[0x1A] == 0x1C && single[0x1C] == 0x7F && single[0x7F] == 0x1A) {
    single[0x1A] = 0x1A;
    single[0x1C] = 0x1C;
    single[0x7F] = 0x7F;
  }
  for (const detail::ByteOverride& fix : detail::ByteOverrides(number)) {
    const auto first = static_cast<unsigned char>(fix.bytes[0]);
    if (fix.bytes.size() == 1) {
      table->lead_row[first] = 0;
      table->single[first] = fix.unit;
      continue;
    }
    if (table->lead_row[first] == 0) {
      table->pairs.emplace_back();
      table->pairs.back().fill(kBadLead);
      table->lead_row[first] = static_cast<uint16_t>(table->pairs.size());
    }
    table->pairs[table->lead_row[first] - 1][static_cast<unsigned char>(fix.bytes[1])] = fix.unit;
  }
  // Where a bad pair ends is taken from the page's characters, not from ICU's state tables,
  // which differ from page to page (949 takes 81 5B as one bad pair, swallowing the "["): so
  // Windows, which has only the characters, frames bad bytes the same way (CheckRoundTrip).
  std::array<bool, 256> trail{};
  for (const auto& row : table->pairs) {
    for (int t = 0; t < 256; ++t)
      trail[t] = trail[t] || (row[t] != kReplacement && row[t] != kBadLead);
  }
  for (auto& row : table->pairs) {
    for (int t = 0; t < 256; ++t) {
      if (!trail[t]) {
        row[t] = kBadLead;
      } else if (row[t] == kBadLead) {
        row[t] = kReplacement;
      }
    }
  }
  table->asciiIdentity = true;
  for (int b = 0; b < 0x80; ++b) {
    if (table->lead_row[b] != 0 || table->single[b] != b) table->asciiIdentity = false;
  }
  return table;
}

std::shared_ptr<const ByteTable> CachedByteTable(uint32_t number) {
  static std::mutex mutex;
  static std::map<uint32_t, std::shared_ptr<const ByteTable>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(number);
  if (it == cache.end()) it = cache.emplace(number, BuildByteTable(number)).first;
  return it->second;
}

// What a round trip makes of each entry of a byte table, so that a check reads one byte per
// character besides the lead byte's row.
enum Fate : uint8_t {
  kKept = 0,      // decodes and encodes back to itself
  kNul,           // a single byte that decodes to U+0000 (and comes back)
  kLoneLead,      // a lead byte whose trail cannot follow it: one byte that does not decode
  kUndecodable,   // the byte or pair does not decode
  kUnreversible,  // the byte or pair decodes to a character that encodes to other bytes
};

struct ReversibleTable {
  std::array<uint8_t, 256> single{};
  std::vector<std::array<uint8_t, 256>> pairs;
};

std::shared_ptr<const ReversibleTable> BuildReversibleTable(uint32_t number,
                                                            const ByteTable& table) {
  ConverterPtr converter = OpenConverter(number);
  if (converter == nullptr) return nullptr;
  auto reversible = std::make_shared<ReversibleTable>();
  reversible->pairs.resize(table.pairs.size());
  std::string out;
  auto fate = [&](char16_t unit, std::string_view bytes) -> uint8_t {
    if (unit == kBadLead) return kLoneLead;
    if (unit == kReplacement) return kUndecodable;
    out.clear();
    if (!EncodeWith(converter.get(), number, {&unit, 1}, out) || out != bytes) return kUnreversible;
    return unit == 0 ? kNul : kKept;
  };
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    if (table.lead_row[b] == 0) reversible->single[b] = fate(table.single[b], {&byte, 1});
  }
  for (int lead = 0; lead < 256; ++lead) {
    const uint16_t row = table.lead_row[lead];
    if (row == 0) continue;
    for (int trail = 0; trail < 256; ++trail) {
      const char bytes[] = {static_cast<char>(lead), static_cast<char>(trail)};
      reversible->pairs[row - 1][trail] = fate(table.pairs[row - 1][trail], {bytes, 2});
    }
  }
  return reversible;
}

std::shared_ptr<const ReversibleTable> CachedReversibleTable(uint32_t number,
                                                             const ByteTable& table) {
  static std::mutex mutex;
  static std::map<uint32_t, std::shared_ptr<const ReversibleTable>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(number);
  if (it == cache.end()) it = cache.emplace(number, BuildReversibleTable(number, table)).first;
  return it->second;
}

bool FitsByteTable(UConverter* converter) {
  switch (ucnv_getType(converter)) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
      return ucnv_getMaxCharSize(converter) <= 2;
    default:
      return false;
  }
}

class TableDecoder final : public CodePageDecoder {
 public:
  TableDecoder(uint32_t number, std::shared_ptr<const ByteTable> table, bool asciiFastPath)
      : CodePageDecoder(number),
        table_(std::move(table)),
        asciiFastPath_(asciiFastPath && table_->asciiIdentity) {}

  bool LineFeedEndsState() const override {
    const ByteTable& table = *table_;
    if (table.lead_row[0x0A] != 0 || table.single[0x0A] != 0x0A) return false;
    for (const auto& row : table.pairs) {
      if (row[0x0A] != kBadLead) return false;
    }
    return true;
  }

  void Decode(std::string_view bytes, std::u16string& out) override {
    const ByteTable& table = *table_;
    const size_t start = out.size();
    out.resize(start + bytes.size());  // a byte or a pair gives one unit
    char16_t* target = out.data() + start;
    const auto* source = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = source + bytes.size();
    while (source < end) {
      // Most of a source file is ASCII. A run starts only here, where no lead byte waits for
      // its trail, so a byte below 0x80 in it is never the second byte of a pair.
      if (asciiFastPath_) WidenAscii(source, end, target);
      // Then the other characters up to the next ASCII byte, without looking for a run after
      // each of them.
      while (source < end) {
        const unsigned char byte = *source;
        if (asciiFastPath_ && byte < 0x80) break;
        const uint16_t row = table.lead_row[byte];
        if (row == 0) {
          *target++ = table.single[byte];
          ++source;
        } else if (end - source < 2) {
          *target++ = kReplacement;
          source = end;
        } else if (const char16_t unit = table.pairs[row - 1][source[1]]; unit == kBadLead) {
          *target++ = kReplacement;
          ++source;
        } else {
          *target++ = unit;
          source += 2;
        }
      }
    }
    out.resize(static_cast<size_t>(target - out.data()));
  }

  RoundTripFaults CheckRoundTrip(std::string_view bytes) override {
    const ByteTable& table = *table_;
    if (reversible_ == nullptr) reversible_ = CachedReversibleTable(Number(), table);
    const ReversibleTable& reversible = *reversible_;
    RoundTripFaults faults;
    const auto* const base = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* source = base;
    const auto* const end = base + bytes.size();
    const bool ascii = table.asciiIdentity;
    auto note = [&](uint8_t fate, const unsigned char* at, uint64_t length) {
      const auto offset = static_cast<uint64_t>(at - base);
      if (fate == kNul) {
        if (faults.firstNul == RoundTripFaults::kNone) faults.firstNul = offset;
        return;
      }
      NoteFault(faults, fate != kUnreversible, offset, fate == kLoneLead ? 1 : length);
    };
    while (source < end) {
      if (ascii) {
        SkipAscii(source, end);
        if (source == end) break;
      }
      // The other characters up to the next ASCII byte, as decoding does.
      while (source < end) {
        const unsigned char byte = *source;
        if (ascii && byte < 0x80 && byte != 0) break;
        const uint16_t row = table.lead_row[byte];
        if (row == 0) {
          if (const uint8_t fate = reversible.single[byte]; fate != kKept) note(fate, source, 1);
          ++source;
        } else if (end - source < 2) {
          note(kUndecodable, source, 1);
          ++source;
        } else if (const uint8_t fate = reversible.pairs[row - 1][source[1]]; fate == kKept) {
          source += 2;
        } else {
          note(fate, source, 2);
          source += fate == kLoneLead ? 1 : 2;
        }
      }
    }
    return faults;
  }

 private:
  // Copies the bytes below 0x80 from `source` on as code units, up to the first other byte.
  static void WidenAscii(const unsigned char*& source, const unsigned char* end,
                         char16_t*& target) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    while (end - source >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      // All 16 are stored even when fewer are ASCII: the target has a unit for every byte
      // left, and what follows overwrites the extra ones.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 8), _mm_unpackhi_epi8(v, zero));
      if (high != 0) {
        const int n = __builtin_ctz(high);
        source += n;
        target += n;
        return;
      }
      source += 16;
      target += 16;
    }
#endif
    while (source < end && *source < 0x80) *target++ = *source++;
  }

  std::shared_ptr<const ByteTable> table_;
  std::shared_ptr<const ReversibleTable> reversible_;  // made on the first check
  const bool asciiFastPath_;
};

// Pages with state or sequences longer than two bytes: ICU decodes them as one stream.
class StreamDecoder final : public CodePageDecoder {
 public:
  StreamDecoder(uint32_t number, ConverterPtr converter)
      : CodePageDecoder(number),
        converter_(std::move(converter)),
        remaps_(detail::UnitRemaps(number)) {}

  void Decode(std::string_view bytes, std::u16string& out) override {
    // ICU refuses ranges of 2 GiB of bytes or 1 Gi units in one call, so a big file goes in
    // slices; the converter carries a sequence cut at a slice's end over to the next.
    constexpr size_t kSlice = size_t{1} << 20;
    ucnv_resetToUnicode(converter_.get());
    const size_t start = out.size();
    // Enough for every page here (GB18030 gives two units for four bytes at most); the loop
    // only grows it for a converter that would need more.
    out.resize(start + bytes.size() + 16);
    size_t written = start;
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    for (;;) {
      const bool last = static_cast<size_t>(source_end - source) <= kSlice;
      const char* const source_limit = last ? source_end : source + kSlice;
      UChar* target = out.data() + written;
      UChar* const target_limit = out.data() + std::min(out.size(), written + kSlice);
      UErrorCode status = U_ZERO_ERROR;
      ucnv_toUnicode(converter_.get(), &target, target_limit, &source, source_limit, nullptr, last,
                     &status);
      written = static_cast<size_t>(target - out.data());
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        if (out.size() - written < 16) out.resize(out.size() + out.size() / 2 + 16);
        continue;
      }
      if (U_FAILURE(status)) {
        // The substituting callback leaves no other failure; should one come anyway, the
        // rest is not dropped silently.
        out[written++] = kReplacement;
        break;
      }
      if (last) break;
    }
    out.resize(written);
    if (!remaps_.empty()) {
      for (size_t i = start; i < written; ++i) {
        for (const detail::UnitRemap& remap : remaps_) {
          if (out[i] == remap.from) {
            out[i] = remap.to;
            break;
          }
        }
      }
    }
  }

  RoundTripFaults CheckRoundTrip(std::string_view bytes) override {
    RoundTripFaults faults;
    BadBytes bad{bytes.data()};
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter_.get(), CountAndSubstitute, &bad, nullptr, nullptr, &status);
    std::u16string text;
    Decode(bytes, text);
    ucnv_setToUCallBack(converter_.get(), SubstituteReplacementCharacter, nullptr, nullptr, nullptr,
                        &status);
    if (bad.count > 0) {
      faults.undecodable = bad.count;
      faults.firstUndecodable = std::min<uint64_t>(bad.first, bytes.size() - 1);
    }
    if (text.find(u'\0') != std::u16string::npos) {
      const void* nul = std::memchr(bytes.data(), 0, bytes.size());
      faults.firstNul =
          nul ? static_cast<uint64_t>(static_cast<const char*>(nul) - bytes.data()) : 0;
    }
    if (faults.undecodable > 0) return faults;
    std::string back;
    back.reserve(bytes.size());
    EncodeWith(converter_.get(), Number(), text, back);
    if (back != bytes) {
      const auto mismatch = std::mismatch(back.begin(), back.end(), bytes.begin(), bytes.end());
      faults.firstUnreversible = std::min<uint64_t>(
          static_cast<uint64_t>(mismatch.second - bytes.begin()), bytes.size() - 1);
    }
    return faults;
  }

 private:
  ConverterPtr converter_;
  std::span<const detail::UnitRemap> remaps_;
};

// UTF-8 as RFC 3629 defines it. Lenient decoding replaces each maximal subpart of a bad
// sequence (the longest start of a valid sequence, at least one byte) by one U+FFFD.
template <bool kStrict>
bool DecodeUtf8(std::string_view bytes, std::u16string& out) {
  const size_t start = out.size();
  out.resize(start + bytes.size());  // never more units than bytes
  char16_t* target = out.data() + start;
  const auto* source = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = source + bytes.size();
  while (source < end) {
    const unsigned char lead = *source;
    if (lead < 0x80) {
      *target++ = lead;
      ++source;
      continue;
    }
    int length = 0;
    uint32_t code_point = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    int valid = length == 0 ? 0 : 1;
    while (valid < length && source + valid < end) {
      const unsigned char next = source[valid];
      if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
      code_point = (code_point << 6) | (next & 0x3F);
      ++valid;
    }
    if (length != 0 && valid == length) {
      if (code_point >= 0x10000) {
        *target++ = static_cast<char16_t>(0xD7C0 + (code_point >> 10));
        *target++ = static_cast<char16_t>(0xDC00 | (code_point & 0x3FF));
      } else {
        *target++ = static_cast<char16_t>(code_point);
      }
      source += length;
      continue;
    }
    if constexpr (kStrict) {
      out.resize(static_cast<size_t>(target - out.data()));
      return false;
    }
    *target++ = kReplacement;
    source += valid == 0 ? 1 : valid;
  }
  out.resize(static_cast<size_t>(target - out.data()));
  return true;
}

// At a byte of 80 or above: the length of the well-formed sequence there (`complete` set), or
// of the maximal subpart of a bad one that lenient decoding replaces by one U+FFFD.
size_t Utf8Sequence(const unsigned char* source, const unsigned char* end, bool& complete) {
  const unsigned char lead = *source;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  size_t valid = length == 0 ? 0 : 1;
  while (valid < length && source + valid < end) {
    const unsigned char next = source[valid];
    if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
    ++valid;
  }
  complete = length != 0 && valid == length;
  return std::max<size_t>(valid, 1);
}

class Utf8Decoder final : public CodePageDecoder {
 public:
  Utf8Decoder() : CodePageDecoder(65001) {}
  void Decode(std::string_view bytes, std::u16string& out) override {
    DecodeUtf8<false>(bytes, out);
  }
  bool LineFeedEndsState() const override { return true; }
  // Well-formed UTF-8 is exactly what encodes back to itself.
  RoundTripFaults CheckRoundTrip(std::string_view bytes) override {
    RoundTripFaults faults;
    const auto* const base = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* source = base;
    const auto* const end = base + bytes.size();
    while (source < end) {
      SkipAscii(source, end);
      if (source == end) break;
      const auto offset = static_cast<uint64_t>(source - base);
      if (*source == 0) {
        if (faults.firstNul == RoundTripFaults::kNone) faults.firstNul = offset;
        ++source;
        continue;
      }
      bool complete = false;
      const size_t length = Utf8Sequence(source, end, complete);
      if (!complete) NoteFault(faults, true, offset, length);
      source += length;
    }
    return faults;
  }
};

// Character-set names as nl_langinfo gives them (upper case, without "-" and "_") that have
// a Windows code page other than the one in their own name.
struct CharsetNumber {
  std::string_view name;
  uint32_t number;
};
constexpr CharsetNumber kCharsetNumbers[] = {
    {"UTF8", 65001},
    {"ANSIX3.41968", 20127},
    {"USASCII", 20127},
    {"ASCII", 20127},
    {"ISO88591", 28591},
    {"ISO88592", 28592},
    {"ISO88593", 28593},
    {"ISO88594", 28594},
    {"ISO88595", 28595},
    {"ISO88596", 28596},
    {"ISO88597", 28597},
    {"ISO88598", 28598},
    {"ISO88599", 28599},
    {"ISO885910", 28600},
    {"ISO885911", 28601},
    {"ISO885913", 28603},
    {"ISO885914", 28604},
    {"ISO885915", 28605},
    {"ISO885916", 28606},
    {"KOI8R", 20866},
    {"KOI8U", 21866},
    {"EUCKR", 51949},
    {"EUCJP", 20932},
    {"SHIFTJIS", 932},
    {"SJIS", 932},
    {"WINDOWS31J", 932},
    {"GBK", 936},
    {"GB18030", 54936},
    {"BIG5", 950},
    {"BIG5HKSCS", 950},
    {"TIS620", 874},
    {"MACINTOSH", 10000},
    // A Simplified Chinese system's ANSI code page; it reads every GB2312 text the same.
    {"GB2312", 936},
};

uint32_t CharsetToCodePage(std::string_view charset) {
  std::string key;
  for (char c : charset) {
    if (c != '-' && c != '_') key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const CharsetNumber& known : kCharsetNumbers) {
    if (key == known.name) return known.number;
  }
  // "CP1251", "IBM866", "WINDOWS1252": the number is the code page.
  for (std::string_view prefix : {"WINDOWS", "CP", "IBM"}) {
    if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
        key.find_first_not_of("0123456789", prefix.size()) == std::string::npos &&
        key.size() - prefix.size() <= 5) {
      return static_cast<uint32_t>(std::stoul(key.substr(prefix.size())));
    }
  }
  return 0;
}

}  // namespace

bool CodePageAvailable(uint32_t number) {
  return OpenConverter(number) != nullptr;
}

std::u16string CodePageDisplayName(uint32_t number) {
  const CodePageEntry* entry = detail::FindCodePage(number);
  if (entry == nullptr || !CodePageAvailable(number)) return {};
  std::string text = std::to_string(number);
  if (text.size() < 5) text.resize(5, ' ');
  text = text + " (" + entry->description + ")";
  std::u16string name;
  DecodeUtf8<true>(text, name);
  return name;
}

uint32_t CodePageOfCharset(std::string_view charset) {
  const uint32_t number = CharsetToCodePage(charset);
  return number != 0 && CodePageAvailable(number) ? number : 65001;
}

uint32_t AnsiCodePage() {
  const char* charset = nl_langinfo(CODESET);
  return CodePageOfCharset(charset != nullptr ? charset : "");
}

std::unique_ptr<CodePageDecoder> CodePageDecoder::Open(uint32_t number, bool asciiFastPath) {
  ConverterPtr converter = OpenConverter(number);
  if (converter == nullptr) return nullptr;
  if (number == 65001) return std::make_unique<Utf8Decoder>();
  if (FitsByteTable(converter.get())) {
    if (auto table = CachedByteTable(number)) {
      return std::make_unique<TableDecoder>(number, std::move(table), asciiFastPath);
    }
  }
  return std::make_unique<StreamDecoder>(number, std::move(converter));
}

bool EncodeCodePage(uint32_t number, std::u16string_view text, std::string& out) {
  ConverterPtr converter = OpenConverter(number);
  return converter != nullptr && EncodeWith(converter.get(), number, text, out);
}

bool DecodeUtf8Strict(std::string_view bytes, std::u16string& out) {
  return DecodeUtf8<true>(bytes, out);
}

}  // namespace cp2::platform
