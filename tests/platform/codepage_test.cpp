// The code-page service: decoding of every page against Windows' tables, bad bytes, strict
// UTF-8, names, the accepted numbers and the locale's code page.
#include "platform/codepage.h"

#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::Hex;

std::string Units(std::u16string_view text) {
  std::string hex;
  for (char16_t unit : text) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%s%04X", hex.empty() ? "" : " ", unsigned{unit});
    hex += buffer;
  }
  return hex;
}

std::u16string Utf16(char32_t code_point) {
  if (code_point < 0x10000) return std::u16string(1, static_cast<char16_t>(code_point));
  code_point -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (code_point >> 10)),
          static_cast<char16_t>(0xDC00 + (code_point & 0x3FF))};
}

std::u16string DecodeWith(uint32_t page, std::string_view bytes) {
  auto decoder = CodePageDecoder::Open(page);
  std::u16string out;
  if (decoder) decoder->Decode(bytes, out);
  return out;
}

// True, with the page noted in `missing`, for a page that Wine lacks (Windows has them all).
bool SkipUnderWine(uint32_t page, std::string& missing) {
  if (!test::UnderWine() || CodePageAvailable(page)) return false;
  missing += (missing.empty() ? "Wine lacks code page " : ", ") + std::to_string(page);
  return true;
}

// A reference file of tests/data/codepages (see make_codepage_reference.py for the format).
struct Reference {
  std::map<std::string, char32_t> sequences;
  bool unlisted_are_replaced = false;
};

std::string FixturePath(uint32_t number) {
  return std::string(CP2_TEST_DATA) + "/codepages/" + std::to_string(number) + ".txt";
}

Reference LoadReference(uint32_t number) {
  Reference reference;
  std::ifstream file(FixturePath(number));
  EXPECT_TRUE(file) << FixturePath(number);
  std::string line;
  while (std::getline(file, line)) {
    if (line == "# unlisted: replacement") reference.unlisted_are_replaced = true;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string hex_bytes, item;
    fields >> hex_bytes;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex_bytes.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex_bytes.substr(i, 2), nullptr, 16));
    }
    while (fields >> item) {
      const size_t star = item.find('*');
      const auto first = static_cast<char32_t>(std::stoul(item.substr(0, star), nullptr, 16));
      const int count = star == std::string::npos ? 1 : std::stoi(item.substr(star + 1));
      for (int i = 0; i < count; ++i) {
        reference.sequences[bytes] = first + i;
        ++bytes.back();
      }
    }
  }
  return reference;
}

// Pages whose reference is another page's file: Windows reads them with the same table.
uint32_t ReferencePage(uint32_t number) {
  if (number == 51932) return 20932;
  if (number == 51936) return 936;
  return number;
}

#ifdef _WIN32
// Sequences on which the reference and Wine disagree and neither can be shown to be Windows'
// own behaviour here; they are reported, not compared.
struct Unsettled {
  uint32_t page;
  std::string_view bytes;  // empty: every sequence of the page that starts with 8F
  const char* why;
};
constexpr Unsettled kUnsettled[] = {
    {864, "\x25", "Microsoft's published 864 has U+066A here, Wine U+0025"},
    {20932, "\xA1\xC1", "Wine reads 20932 with the JIS mappings, the reference with the 932 ones"},
    {20932, "\xA1\xC2", "as A1 C1"},
    {20932, "\xA1\xDD", "as A1 C1"},
    {20932, "\xA1\xF1", "as A1 C1"},
    {20932, "\xA1\xF2", "as A1 C1"},
    {20932, "\xA2\xCC", "as A1 C1"},
    {20932, "", "Wine has no three-byte JIS X 0212 sequences (8F ...) in 20932"},
};

const Unsettled* FindUnsettled(uint32_t page, const std::string& bytes) {
  for (const Unsettled& u : kUnsettled) {
    if (u.page != page) continue;
    if (u.bytes.empty() ? bytes.size() == 3 && bytes[0] == '\x8F' : bytes == u.bytes) return &u;
  }
  return nullptr;
}
#endif

class CodePageReference : public ::testing::TestWithParam<uint32_t> {};

// Every sequence the reference lists decodes alone to exactly its character; where the
// reference knows all valid sequences, every other byte, and every other pair after a lead
// byte, gives U+FFFD.
TEST_P(CodePageReference, DecodesEverySequenceAsWindows) {
  const uint32_t number = GetParam();
  auto decoder = CodePageDecoder::Open(number);
  ASSERT_NE(decoder, nullptr);
  const Reference reference = LoadReference(ReferencePage(number));
  ASSERT_FALSE(reference.sequences.empty());

  int failures = 0;
  auto check = [&](const std::string& bytes, const std::u16string& expected, bool prefix_only) {
    std::u16string got;
    decoder->Decode(bytes, got);
    const bool ok = prefix_only ? got.substr(0, expected.size()) == expected : got == expected;
    if (!ok && ++failures <= 20) {
      ADD_FAILURE() << "code page " << number << ", bytes " << test::ToHex(bytes) << ": got "
                    << Units(got) << ", expected " << Units(expected)
                    << (prefix_only ? " first" : "");
    }
  };
  std::set<unsigned char> leads;
#ifdef _WIN32
  std::set<std::string> unsettled;
  for (const auto& [bytes, code_point] : reference.sequences) {
    if (const Unsettled* u = FindUnsettled(number, bytes)) {
      unsettled.insert(u->why);
      continue;
    }
    check(bytes, Utf16(code_point), false);
  }
  EXPECT_EQ(failures, 0) << "code page " << number;
  // What a page leaves undefined is the system's own replacement character (a private-use
  // one, a default character, a passed-through byte), which the reference does not know.
  if (!unsettled.empty()) {
    std::string why;
    for (const auto& w : unsettled) why += "; " + w;
    GTEST_SKIP() << "code page " << number << ": not compared" << why;
  }
  return;
#endif
  for (const auto& [bytes, code_point] : reference.sequences) {
    check(bytes, Utf16(code_point), false);
    if (bytes.size() > 1) leads.insert(static_cast<unsigned char>(bytes[0]));
  }
  if (!reference.unlisted_are_replaced) return;
  for (int b = 0; b < 256; ++b) {
    const std::string single(1, static_cast<char>(b));
    if (!reference.sequences.contains(single)) check(single, u"\uFFFD", false);
    if (!leads.contains(static_cast<unsigned char>(b))) continue;
    for (int trail = 0; trail < 256; ++trail) {
      const std::string pair = single + static_cast<char>(trail);
      if (!reference.sequences.contains(pair)) check(pair, u"\uFFFD", true);
    }
  }
  EXPECT_EQ(failures, 0) << "code page " << number;
}

// Every page with a single- or multi-byte table; UTF-7, UTF-8 and ISO-2022-JP are below.
std::vector<uint32_t> PagesWithReference() {
  std::vector<uint32_t> pages;
  for (const CodePageEntry& entry : CodePageTable()) {
    if (CodePageAvailable(entry.number) &&
        std::filesystem::exists(FixturePath(ReferencePage(entry.number)))) {
      pages.push_back(entry.number);
    }
  }
  return pages;
}

INSTANTIATE_TEST_SUITE_P(EveryPage, CodePageReference, ::testing::ValuesIn(PagesWithReference()),
                         [](const auto& info) { return std::to_string(info.param); });

#ifdef _WIN32
// Code pages that have a reference here but that the system cannot convert. Windows has them
// all; Wine lacks some.
TEST(CodePageReferenceFiles, EachPageIsOneTheSystemConverts) {
  std::string missing;
  for (const auto& file :
       std::filesystem::directory_iterator(std::string(CP2_TEST_DATA) + "/codepages")) {
    const uint32_t number = static_cast<uint32_t>(std::stoul(file.path().stem().string()));
    if (!CodePageAvailable(number)) missing += " " + std::to_string(number);
  }
  if (!missing.empty() && test::UnderWine())
    GTEST_SKIP() << "Wine lacks code pages" << missing << ": their tables are checked on Linux";
  EXPECT_EQ(missing, "");
}
#endif

#ifndef _WIN32
TEST(CodePageTable, EveryAvailablePageIsCheckedAgainstAReference) {
  const std::set<uint32_t> checked_by_cases = {50220, 50221, 50222, 65000, 65001};
  for (const CodePageEntry& entry : CodePageTable()) {
    if (!CodePageAvailable(entry.number) || checked_by_cases.contains(entry.number)) continue;
    EXPECT_TRUE(std::filesystem::exists(FixturePath(ReferencePage(entry.number))))
        << "no reference file for code page " << entry.number;
  }
}

TEST(CodePageTable, IsAscendingWithoutDuplicates) {
  const auto table = CodePageTable();
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].number, table[i].number);
}

TEST(CodePageTable, HoldsTheRequiredPages) {
  std::vector<uint32_t> required = {
      437,   737,   775,   850,   852,   855,   857,   858,   860,   861,   862,   863,   864,
      865,   866,   869,   874,   932,   936,   949,   950,   10000, 10006, 10007, 10029, 10081,
      20127, 20866, 20932, 21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599,
      28603, 28605, 50220, 50221, 50222, 51932, 51936, 51949, 54936, 65000, 65001};
  for (uint32_t number = 1250; number <= 1258; ++number) required.push_back(number);
  for (uint32_t number : required) {
    EXPECT_TRUE(CodePageAvailable(number)) << number;
    auto decoder = CodePageDecoder::Open(number);
    ASSERT_NE(decoder, nullptr) << number;
    EXPECT_EQ(decoder->Number(), number);
  }
}

TEST(CodePageTable, RejectsNumbersOutsideTheTableOrWithoutConverter) {
  // 28606 (ISO 8859-16) is in the table, but this ICU has no converter for it.
  for (uint32_t number : {0u, 1u, 1200u, 1201u, 12345u, 28606u, static_cast<uint32_t>(-949),
                          static_cast<uint32_t>(-1), 65002u}) {
    EXPECT_FALSE(CodePageAvailable(number)) << number;
    EXPECT_EQ(CodePageDecoder::Open(number), nullptr) << number;
    EXPECT_EQ(CodePageDisplayName(number), u"") << number;
  }
}

#endif

#ifdef _WIN32
// 1, 2 and 3 stand for the OEM, Mac and thread code pages on Windows, so the system takes them.
TEST(CodePageTable, TheSystemDecidesWhichNumbersAreCodePages) {
  for (uint32_t number : {12345u, static_cast<uint32_t>(-949), static_cast<uint32_t>(-1), 65002u}) {
    EXPECT_FALSE(CodePageAvailable(number)) << number;
    EXPECT_EQ(CodePageDecoder::Open(number), nullptr) << number;
    EXPECT_EQ(CodePageDisplayName(number), u"") << number;
  }
  for (uint32_t number : {1u, 2u, 3u}) {
    EXPECT_TRUE(CodePageAvailable(number)) << number;
    EXPECT_NE(CodePageDecoder::Open(number), nullptr) << number;
  }
}
#endif

TEST(CodePageDisplayName, HasTheWindowsForm) {
  if (test::UnderWine()) GTEST_SKIP() << test::kWineNamesCodePagesOtherwise;
  const struct {
    uint32_t number;
    std::u16string_view name;
  } cases[] = {
      {949, u"949   (ANSI/OEM - Korean)"},
      {936, u"936   (ANSI/OEM - Simplified Chinese GBK)"},
      {950, u"950   (ANSI/OEM - Traditional Chinese Big5)"},
      {932, u"932   (ANSI/OEM - Japanese Shift-JIS)"},
      {1251, u"1251  (ANSI - Cyrillic)"},
      {1252, u"1252  (ANSI - Latin I)"},
      {437, u"437   (OEM - United States)"},
      {37, u"37    (IBM EBCDIC - U.S./Canada)"},
      {20127, u"20127 (US-ASCII)"},
      {54936, u"54936 (GB18030 Simplified Chinese)"},
      {65000, u"65000 (UTF-7)"},
      {65001, u"65001 (UTF-8)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodePageDisplayName(c.number), c.name) << c.number;
}

#ifndef _WIN32
// Bad input never fails: each bad sequence becomes U+FFFD and decoding goes on with the next
// byte that can start a character.
TEST(CodePageDecoder, ReplacesBadSequences) {
  const struct {
    uint32_t page;
    const char* bytes;
    std::u16string_view expected;
  } cases[] = {
      {949, "B0", u"\uFFFD"},                  // lead byte at the end
      {949, "41 B0", u"A\uFFFD"},              // ... after a letter
      {949, "B0 30", u"\uFFFD0"},              // lead byte before a byte that is not a trail
      {949, "81 0A", u"\uFFFD\n"},             // ... that is a line feed
      {949, "A2 E8", u"\uFFFD"},               // a well-formed pair without a character
      {949, "C7 41 62", u"\uFFFDb"},           // ... whose trail is a letter
      {949, "81 5B 61", u"\uFFFD[a"},          // "[" follows no lead byte in 949
      {950, "81 80", u"\uFFFD\u0080"},         // nor 80 in 950
      {950, "A3 C0 41", u"\uFFFDA"},           //
      {949, "B0 A1 B0", u"\uAC00\uFFFD"},      // a good pair, then a cut one
      {936, "81 7F", u"\uFFFD\u007F"},         //
      {950, "A1 30 A1 40", u"\uFFFD0\u3000"},  //
      {932, "81 20", u"\uFFFD "},              //
      {932, "85 40", u"\uFFFD"},               // unassigned row
      {1253, "41 AA 42", u"A\uFFFDB"},         // unassigned byte of a single-byte page
      {20127, "80 FF", u"\uFFFD\uFFFD"},       //
      {28596, "A1", u"\uFFFD"},                //
      {54936, "81 30", u"\uFFFD"},             // four-byte sequence cut short
      {54936, "81 30 81", u"\uFFFD"},          //
      {54936, "80 FF", u"\uFFFD\uFFFD"},       //
      {20932, "8F A1", u"\uFFFD"},             // three-byte sequence cut short
      {65000, "2B 21", u"\uFFFD!"},            // UTF-7 shift without base64
      {65001, "C3 28", u"\uFFFD("},            // lenient UTF-8: maximal subparts
      {65001, "E0 80 80", u"\uFFFD\uFFFD\uFFFD"},
      {65001, "ED A0 80", u"\uFFFD\uFFFD\uFFFD"},
      {65001, "F4 90 80 80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {65001, "F0 9F 98", u"\uFFFD"},
      {65001, "F0 9F 98 41", u"\uFFFDA"},
      {65001, "80 BF FF", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + ": " + c.bytes);
    EXPECT_EQ(Units(DecodeWith(c.page, Hex(c.bytes))), Units(c.expected));
  }
}

#endif

TEST(CodePageDecoder, StatefulAndUnicodePages) {
  const struct {
    uint32_t page;
    const char* bytes;
    std::u16string_view expected;
  } cases[] = {
      // ISO-2022-JP as Windows reads it, with the 932 mappings (FULLWIDTH TILDE for 21 41)
      // and halfwidth katakana, under all three numbers.
      {50220, "1B 24 42 30 21 1B 28 42 41", u"\u4E9CA"},
      {50221, "1B 24 42 21 41 1B 28 42", u"\uFF5E"},
      {50222, "1B 28 49 31 1B 28 42", u"\uFF71"},
      {50220, "1B 24 42 30 21", u"\u4E9C"},  // no return to ASCII at the end
      {65000, "2B 5A 65 56 6E 4C 49 71 65 2D", u"\u65E5\u672C\u8A9E"},
      {65000, "41 2B 2D 42", u"A+B"},
      {65001, "EF BB BF F0 9F 98 80", u"\uFEFF\U0001F600"},  // nothing is skipped here
      {54936, "90 30 81 30 E3 32 9A 35", u"\U00010000\U0010FFFF"},
  };
  std::string missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + ": " + c.bytes);
    if (SkipUnderWine(c.page, missing)) continue;
    EXPECT_EQ(Units(DecodeWith(c.page, Hex(c.bytes))), Units(c.expected));
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

// One decoder serves many files: output is appended, and nothing of one call (a cut sequence,
// an ISO-2022 shift) reaches the next.
TEST(CodePageDecoder, AppendsAndKeepsNoStateBetweenCalls) {
  std::string missing;
  for (uint32_t page : {949u, 54936u, 50220u, 65000u, 65001u, 1251u}) {
    SCOPED_TRACE(page);
    if (SkipUnderWine(page, missing)) continue;
    auto decoder = CodePageDecoder::Open(page);
    ASSERT_NE(decoder, nullptr);
    std::u16string out = u"x";
    decoder->Decode(Hex(page == 50220 ? "1B 24 42" : page == 65000 ? "2B 5A" : "C3"), out);
    decoder->Decode("ab", out);
    EXPECT_EQ(out.substr(out.size() - 2), u"ab");
    EXPECT_EQ(out[0], u'x');
    decoder->Decode("", out);
    EXPECT_EQ(out.substr(out.size() - 2), u"ab");
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

TEST(CodePageDecoder, DecodesLongInputInOneCall) {
  // Over 2 MiB, so the stream decoder works in several slices and a four-byte GB18030
  // sequence is cut at a slice boundary (2^20 = 7 * 149796 + 4); mixes one- and two-unit
  // characters.
  std::string gb18030, utf8;
  std::u16string expected_gb18030, expected_utf8;
  for (int i = 0; i < 300000; ++i) {
    gb18030 += Hex("41 B0 A1 90 30 81 30");
    expected_gb18030 += u"A\u554A\U00010000";
    utf8 += Hex("41 EC 95 88 F0 90 80 80");
    expected_utf8 += u"A\uC548\U00010000";
  }
  std::string missing;
  if (!SkipUnderWine(54936, missing)) {
    EXPECT_TRUE(DecodeWith(54936, gb18030) == expected_gb18030);
  }
  EXPECT_TRUE(DecodeWith(65001, utf8) == expected_utf8);
  std::u16string strict;
  EXPECT_TRUE(DecodeUtf8Strict(utf8, strict));
  EXPECT_TRUE(strict == expected_utf8);
  if (!missing.empty()) GTEST_SKIP() << missing;
}

TEST(DecodeUtf8Strict, AcceptsExactlyWellFormedUtf8) {
  const struct {
    const char* bytes;
    bool valid;
    std::u16string_view text;
  } cases[] = {
      {"", true, u""},
      {"41 7F", true, u"A\u007F"},
      {"C2 80 DF BF", true, u"\u0080\u07FF"},
      {"E0 A0 80 ED 9F BF EE 80 80 EF BF BF", true, u"\u0800\uD7FF\uE000\uFFFF"},
      {"F0 90 80 80 F4 8F BF BF", true, u"\U00010000\U0010FFFF"},
      {"EF BB BF 41", true, u"\uFEFFA"},
      {"F0 9F 98 80", true, u"\U0001F600"},
      {"C0 80", false, u""},  // overlong
      {"C1 BF", false, u""},
      {"E0 80 80", false, u""},
      {"E0 9F BF", false, u""},
      {"F0 80 80 80", false, u""},
      {"F0 8F BF BF", false, u""},
      {"ED A0 80", false, u""},  // surrogates
      {"ED BF BF", false, u""},
      {"F4 90 80 80", false, u""},  // above U+10FFFF
      {"F5 80 80 80", false, u""},
      {"FF", false, u""},
      {"41 80 41", false, u""},  // lone continuation byte
      {"C3", false, u""},        // cut short
      {"E4 B8", false, u""},
      {"F0 9F 98", false, u""},
      {"C3 28", false, u""},
      {"E4 28 AD", false, u""},
      {"F0 9F 28 80", false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::u16string out = u"x";
    EXPECT_EQ(DecodeUtf8Strict(Hex(c.bytes), out), c.valid);
    if (c.valid) {
      EXPECT_EQ(out, u"x" + std::u16string(c.text));
    }
  }
}

#ifndef _WIN32
TEST(AnsiCodePage, FollowsTheCharacterSet) {
  const struct {
    const char* charset;
    uint32_t number;
  } cases[] = {
      {"UTF-8", 65001},
      {"ANSI_X3.4-1968", 20127},
      {"ISO-8859-1", 28591},
      {"ISO-8859-5", 28595},
      {"ISO-8859-15", 28605},
      {"KOI8-R", 20866},
      {"KOI8-U", 21866},
      {"EUC-KR", 51949},
      {"EUC-JP", 20932},
      {"GB2312", 936},
      {"GBK", 936},
      {"GB18030", 54936},
      {"BIG5", 950},
      {"BIG5-HKSCS", 950},
      {"SHIFT_JIS", 932},
      {"CP1251", 1251},
      {"CP1255", 1255},
      {"TIS-620", 874},
      {"IBM866", 866},
      {"EUC-TW", 65001},
      {"ISO-8859-16", 65001},
      {"CP99999", 65001},
      {"", 65001},
  };
  for (const auto& c : cases) EXPECT_EQ(CodePageOfCharset(c.charset), c.number) << c.charset;
}

TEST(AnsiCodePage, ReadsTheLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(AnsiCodePage(), 20127u);
  if (std::setlocale(LC_ALL, "C.UTF-8") != nullptr) {
    EXPECT_EQ(AnsiCodePage(), 65001u);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

// The ASCII fast path must give exactly what the byte-by-byte table gives, wherever runs of
// ASCII meet lead bytes, trail bytes below 0x80, invalid bytes and the end of the input.
TEST(CodePageDecoder, AsciiFastPathMatchesTheTable) {
  std::mt19937 random(20261215);
  for (uint32_t number : {949u, 936u, 950u, 932u, 1251u, 437u, 874u, 1258u, 37u}) {
    SCOPED_TRACE(number);
    auto fast = CodePageDecoder::Open(number);
    auto slow = CodePageDecoder::Open(number, false);
    ASSERT_NE(fast, nullptr);
    for (int round = 0; round < 300; ++round) {
      std::string bytes;
      const size_t length = random() % 200;
      while (bytes.size() < length) {
        // Mostly ASCII runs of every length, with single high bytes in between.
        if (random() % 3 != 0) {
          bytes.append(random() % 40, static_cast<char>(0x20 + random() % 0x60));
        } else {
          bytes.push_back(static_cast<char>(0x80 + random() % 0x80));
          if (random() % 2) bytes.push_back(static_cast<char>(random() % 0x100));
        }
      }
      std::u16string expected, actual;
      slow->Decode(bytes, expected);
      fast->Decode(bytes, actual);
      ASSERT_EQ(actual, expected) << test::ToHex(bytes);
    }
  }
}

#endif

// A page that says a 0A byte ends all state must decode bytes cut after each 0A exactly as in
// one call; the common pages of legacy sources must say so, or files of them are read whole.
TEST(CodePageDecoder, LineFeedEndsStateWhereThePageSaysSo) {
  std::mt19937 random(20261216);
  for (const CodePageEntry& entry : CodePageTable()) {
    auto decoder = CodePageDecoder::Open(entry.number);
    if (decoder == nullptr || !decoder->LineFeedEndsState()) continue;
    SCOPED_TRACE(entry.number);
    for (int round = 0; round < 200; ++round) {
      std::string bytes(random() % 64, '\0');
      for (char& b : bytes) b = random() % 4 == 0 ? '\n' : static_cast<char>(random() % 0x100);
      std::u16string whole, pieces;
      decoder->Decode(bytes, whole);
      for (size_t start = 0; start < bytes.size();) {
        size_t lf = bytes.find('\n', start);
        size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
        decoder->Decode(std::string_view(bytes).substr(start, end - start), pieces);
        start = end;
      }
      ASSERT_EQ(pieces, whole) << test::ToHex(bytes);
    }
  }
  for (uint32_t number : {437u, 866u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 65001u}) {
    EXPECT_TRUE(CodePageDecoder::Open(number)->LineFeedEndsState()) << number;
  }
  std::string missing;
  for (uint32_t number : {50220u, 65000u}) {
    if (SkipUnderWine(number, missing)) continue;
    EXPECT_FALSE(CodePageDecoder::Open(number)->LineFeedEndsState()) << number;
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

// Every byte and byte pair of the double-byte pages against Python's codecs, which decode as
// Microsoft's tables do: a pair that decodes to one character is reversible exactly when
// encoding that character gives the pair back. Python finds 398 such pairs in 932 (characters
// with two codes) and 10 in 950, none in 936 and 949. For the characters that 932 has both in
// NEC's rows ED and EE and in IBM's rows FA to FC, Windows writes IBM's code and Python NEC's,
// so here the other pair of each fails, in the same number.
TEST(RoundTrip, UnreversiblePairsMatchPythonsCodecs) {
  for (auto [page, expected] : {std::pair{932u, 398}, {936u, 0}, {949u, 0}, {950u, 10}}) {
    auto decoder = CodePageDecoder::Open(page);
    ASSERT_NE(decoder, nullptr);
    int unreversible = 0;
    for (int lead = 0x81; lead <= 0xFF; ++lead) {
      for (int trail = 0x40; trail <= 0xFF; ++trail) {
        const char pair[] = {static_cast<char>(lead), static_cast<char>(trail)};
        const RoundTripFaults faults = decoder->CheckRoundTrip({pair, 2});
        if (faults.firstUndecodable == RoundTripFaults::kNone && !faults.Lossless()) ++unreversible;
        // What the check says agrees with decoding and encoding back.
        std::u16string text;
        decoder->Decode({pair, 2}, text);
        std::string back;
        const bool same = EncodeCodePage(page, text, back) && back == std::string(pair, 2);
        EXPECT_EQ(faults.Lossless(), same) << page << " " << test::ToHex({pair, 2});
      }
    }
    EXPECT_EQ(unreversible, expected) << page;
  }
}

TEST(RoundTrip, FaultsAndWhereTheyBegin) {
  constexpr uint64_t kNone = RoundTripFaults::kNone;
  struct Case {
    uint32_t page;
    const char* hex;
    uint64_t undecodable, firstUndecodable, unreversible, firstUnreversible, firstNul;
  } cases[] = {
      {949, "B0 A1 0D 0A 61", 0, kNone, 0, kNone, kNone},
      {949, "61 B0 20 62 B0", 2, 1, 0, kNone, kNone},         // a bad trail byte, a lead at the end
      {949, "80 FF", 0, kNone, 0, kNone, kNone},              // Windows' own single bytes
      {949, "B0 0A 61", 1, 0, 0, kNone, kNone},               // a lead byte before a line feed
      {932, "61 ED 40 FA 40", 0, kNone, 2, 1, kNone},         // NEC row 89: Windows writes FA 5C
      {932, "80 A0 FD 7F 1A 1C", 0, kNone, 0, kNone, kNone},  // Windows' own single bytes
      {950, "A2 CC A4 40", 0, kNone, 2, 0, kNone},            // duplicate of A4 51
      {1252, "81 8D 8F 90 9D E9", 0, kNone, 0, kNone, kNone},
      {1251, "61 00 62", 0, kNone, 0, kNone, 1},
      {437, "1A 1C 7F E6", 0, kNone, 0, kNone, kNone},  // IBM's rotation undone both ways
      {65001, "61 C3 A9 E2 82 AC F0 9F 98 80", 0, kNone, 0, kNone, kNone},
      {65001, "61 C0 AF 62 E2 82", 4, 1, 0, kNone, kNone},  // overlong, a cut sequence
      {65001, "ED A0 80 00", 3, 0, 0, kNone, 3},            // a surrogate
      {54936, "81 30 81 30 A8 BC", 0, kNone, 0, kNone, kNone},
      {54936, "61 81 30 62", 1, 1, 0, kNone, kNone},  // a cut four-byte sequence
      {50220, "1B 24 42 30 21 1B 28 42", 0, kNone, 0, kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + ": " + c.hex);
    auto decoder = CodePageDecoder::Open(c.page);
#ifdef _WIN32
    if (!decoder) {
      std::cout << "skipped on this system: code page " << c.page << " is not available\n";
      continue;
    }
#endif
    ASSERT_NE(decoder, nullptr);
    const RoundTripFaults f = decoder->CheckRoundTrip(Hex(c.hex));
    EXPECT_EQ(f.undecodable, c.undecodable);
    EXPECT_EQ(f.unreversible, c.unreversible);
    EXPECT_EQ(f.firstUndecodable, c.firstUndecodable);
    EXPECT_EQ(f.firstUnreversible, c.firstUnreversible);
    EXPECT_EQ(f.firstNul, c.firstNul);
  }
}

// The bytes that do not decode, counted by the framing of codepage.h, so that a check counts
// the same on every system. The expected counts come from the reference tables of
// tests/data/codepages and Python's UTF-8 decoder, not from either system.
TEST(RoundTrip, UndecodableBytesCountTheSameOnEverySystem) {
  constexpr uint64_t kNone = RoundTripFaults::kNone;
  const struct {
    uint32_t page;
    const char* hex;
    uint64_t undecodable, first;
  } cases[] = {
      {949, "B0", 1, 0},           // a lead byte at the end
      {949, "61 B0", 1, 1},        //
      {949, "B0 0D 0A", 1, 0},     // ... at a line's end
      {949, "B0 20 62", 1, 0},     // a lead byte before a byte that is no trail
      {949, "81 5B 61", 1, 0},     // ... that is ASCII but no trail of 949
      {949, "C8 FF", 1, 0},        // ... FF, then Windows' own single byte
      {949, "C7 41", 2, 0},        // a trail letter, but the pair is no character
      {949, "FE 61", 2, 0},        //
      {949, "A2 E8 B0 A1", 2, 0},  // a pair of high bytes that is none; B0 A1 stays framed
      {949, "B0 A1 B0", 1, 2},     // a good pair, then a cut one
      {949, "80 FF C9 A1 FE FE", 0, kNone},  // Windows' own bytes and private-use rows
      {936, "81", 1, 0},                     //
      {936, "81 7F", 1, 0},                  // 7F is no trail of 936
      {936, "81 FF", 1, 0},                  //
      {936, "81 30 81 30", 2, 0},      // two lead bytes before digits (a character in GB18030)
      {936, "A1 40 FF 80", 0, kNone},  // every pair of 936 is a character
      {950, "A1", 1, 0},               //
      {950, "A1 30 A1 40", 1, 0},      //
      {950, "81 80", 1, 0},            // 80 is no trail of 950, and a character alone
      {950, "A3 C0 41", 2, 0},         // a pair in the trail range without a character
      {950, "A3 E1 F9 FE C8 A1 FA 40", 0, kNone},
      {1251, "80 98 AD FF", 0, kNone},   // 1251 defines every byte
      {65001, "C3 28", 1, 0},            // the longest start of a sequence counts
      {65001, "61 C0 AF", 2, 1},         // an overlong form: no start, each byte alone
      {65001, "E0 80 80", 3, 0},         //
      {65001, "ED A0 80", 3, 0},         // a surrogate
      {65001, "F4 90 80 80", 4, 0},      // above U+10FFFF
      {65001, "F5 80", 2, 0},            //
      {65001, "F0 9F 98", 3, 0},         // cut at the end
      {65001, "F0 9F 98 41", 3, 0},      // cut before a letter
      {65001, "E2 E2 82 AC", 1, 0},      // a cut sequence, then a whole one
      {65001, "80 BF FF", 3, 0},         //
      {65001, "F0 9F 98 80", 0, kNone},  //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + ": " + c.hex);
    const RoundTripFaults f = CodePageDecoder::Open(c.page)->CheckRoundTrip(Hex(c.hex));
    EXPECT_EQ(f.undecodable, c.undecodable);
    EXPECT_EQ(f.firstUndecodable, c.first);
    EXPECT_EQ(f.firstUnreversible, kNone);
  }
}

// A Korean source with every kind of bad sequence above, 143 bytes of them by the reference
// table: ICU's own framing counted 154 of them, Windows' byte-at-a-time reading 131.
TEST(RoundTrip, CountsAFileWithManyBadSequencesAsTheReferenceDoes) {
  std::ifstream file(std::string(CP2_TEST_DATA) + "/check/949-bad-sequences.txt", std::ios::binary);
  ASSERT_TRUE(file);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  const RoundTripFaults f = CodePageDecoder::Open(949)->CheckRoundTrip(bytes);
  EXPECT_EQ(f.undecodable, 143u);
  EXPECT_EQ(f.firstUndecodable, 8u);
}

TEST(RoundTrip, LongRunsOfAsciiAroundFaults) {
  // The ASCII of a source file is skipped in blocks; a fault inside or after them still counts
  // at its own offset.
  for (uint32_t page : {949u, 932u, 65001u}) {
    std::string bytes(1000, 'x');
    bytes[517] = '\xB0';  // a lead byte before a blank; in 932 a katakana
    bytes[518] = ' ';
    bytes[998] = '\0';
    const RoundTripFaults f = CodePageDecoder::Open(page)->CheckRoundTrip(bytes);
    EXPECT_EQ(f.firstUndecodable, page == 932 ? RoundTripFaults::kNone : 517u) << page;
    EXPECT_EQ(f.firstNul, 998u) << page;
  }
}

TEST(EncodeCodePage, WritesWhatDecodingReads) {
  std::string out;
  EXPECT_TRUE(EncodeCodePage(949, u"a\uAC00\r\n", out));
  EXPECT_EQ(out, Hex("61 B0 A1 0D 0A"));
  out.clear();
  EXPECT_TRUE(EncodeCodePage(932, u"\uF8F0", out));  // Windows' own mapping of A0
  EXPECT_EQ(out, Hex("A0"));
  out.clear();
  if (CodePageAvailable(54936)) {
    EXPECT_TRUE(EncodeCodePage(54936, u"\uE7C7\u1E3F", out));  // the GB18030-2000 mappings
    EXPECT_EQ(out, Hex("A8 BC 81 35 F4 37"));
  } else {
    std::cout << "skipped on this system: code page 54936 is not available\n";
  }
  out.clear();
  EXPECT_FALSE(EncodeCodePage(1252, u"a\u0416", out));  // no Cyrillic in 1252
  EXPECT_FALSE(EncodeCodePage(12345, u"a", out));
}

}  // namespace
}  // namespace cp2::platform
