// Which bytes become which lines, and which bytes a converted file holds.
#include "conversion/string_list.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using test::Hex;
using test::ReadBytes;
using test::TempDir;
using test::ToHex;
using test::U;

// One file conversion: the input bytes are read in `codePage` and saved as UTF-16 little-endian
// with its mark, and `output` is the hex of that saved file. Example: "Korean pair" B0 A1 0A gives
// FF FE, then 00 AC (U+AC00 low byte first), then 0D 00 0A 00 for the line's CR LF.
struct ConvertCase {
  const char* name;
  int32_t codePage;
  const char* input;   // hex
  const char* output;  // hex of the converted file
  // Holds bytes the code page does not define, which Windows replaces with a character of
  // its own choosing (U+FFFD here).
  bool undefinedBytes = false;
};

// Every line is saved with a CR LF after it, the last line included, so an input without a final
// break still gains one. An input with no lines ("empty file", "UTF-16 mark alone") gives the FF
// FE mark and nothing else.
const ConvertCase kConvertCases[] = {
    {"empty file", 936, "", "FF FE"},
    {"no final break", 936, "61 0D 0A 62", "FF FE 61 00 0D 00 0A 00 62 00 0D 00 0A 00"},
    {"lone CR and lone LF", 936, "61 0D 62 0A 63",
     "FF FE 61 00 0D 00 0A 00 62 00 0D 00 0A 00 63 00 0D 00 0A 00"},
    {"LF then CR is two breaks", 936, "61 0A 0D 62",
     "FF FE 61 00 0D 00 0A 00 0D 00 0A 00 62 00 0D 00 0A 00"},
    {"CR CR LF is two breaks", 936, "61 0D 0D 0A", "FF FE 61 00 0D 00 0A 00 0D 00 0A 00"},
    {"empty last line kept", 936, "61 0D 0A 0D 0A", "FF FE 61 00 0D 00 0A 00 0D 00 0A 00"},
    {"single CR LF", 936, "0D 0A", "FF FE 0D 00 0A 00"},
    {"UTF-8 mark is text in 936", 936, "EF BB BF 61", "FF FE 18 95 1C 7E 0D 00 0A 00"},
    {"UTF-8 mark skipped in 65001", 65001, "EF BB BF 61", "FF FE 61 00 0D 00 0A 00"},
    // Windows maps 0xFF of code page 936 to U+F8F5; FE is a lead byte without a trail.
    {"UTF-16 mark is text in 936", 936, "FF FE 0A", "FF FE F5 F8 FD FF 0D 00 0A 00", true},
    {"UTF-16 mark skipped in 1200", 1200, "FF FE 61 00", "FF FE 61 00 0D 00 0A 00"},
    {"odd byte ignored in 1200", 1200, "61 00 62", "FF FE 61 00 0D 00 0A 00"},
    {"UTF-16 mark alone", 1200, "FF FE", "FF FE"},
    {"big-endian", 1201, "FE FF 00 61 00 0D 00 0A", "FF FE 61 00 0D 00 0A 00"},
    {"unpaired surrogate passes in 1200", 1200, "00 D8 61 00", "FF FE 00 D8 61 00 0D 00 0A 00"},
    {"astral UTF-8", 65001, "EF BB BF F0 9F 98 80", "FF FE 3D D8 00 DE 0D 00 0A 00"},
    {"Korean pair", 949, "B0 A1 0A", "FF FE 00 AC 0D 00 0A 00"},
    {"Korean lead byte at the end", 949, "61 B0", "FF FE 61 00 FD FF 0D 00 0A 00", true},
    {"Cyrillic", 1251, "C0 E0", "FF FE 10 04 30 04 0D 00 0A 00"},
    {"Big5", 950, "A4 40", "FF FE 00 4E 0D 00 0A 00"},
    {"GBK", 936, "C4 E3 BA C3", "FF FE 60 4F 7D 59 0D 00 0A 00"},
};

// Loads each input with its own code page, saves it as Unicode and compares the hex of the saved
// file with the expected hex.
TEST(StringListTest, ConvertsBytesExactly) {
  TempDir dir;
  std::string notCompared;
  for (const auto& c : kConvertCases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // On Windows, cases with undefined bytes are only named in a list, because the system picks
    // its own replacement character for them.
    if (c.undefinedBytes) {
      notCompared += std::string(notCompared.empty() ? "" : ", ") + c.name;
      continue;
    }
#endif
    const std::string in = dir / "in.txt";
    const std::string out = dir / "out.txt";
    test::WriteBytes(in, Hex(c.input));
    TStringList list;
    auto encoding = TEncoding::GetEncoding(c.codePage);
    list.LoadFromFile(U(in), *encoding);
    list.SaveToFile(U(out), TEncoding::Unicode());
    EXPECT_EQ(ToHex(ReadBytes(out)), c.output);
  }
  // The skip comes after the loop, so every other case is compared first; its message names the
  // cases that were left out.
  if (!notCompared.empty())
    GTEST_SKIP() << "the system's own replacement for undefined bytes, not compared: "
                 << notCompared;
}

// SetText ends a line at CR LF, at a lone CR or at a lone LF, and a break at the very end closes
// the last line without opening an empty one. Example: u"a\r\r\n" is "a" ended by CR, then ""
// ended by CR LF, giving two lines.
TEST(StringListTest, LineRule) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> lines;
  } cases[] = {
      {u"", {}},
      {u"\r\n", {u""}},
      {u"a", {u"a"}},
      {u"a\n", {u"a"}},
      {u"a\n\rb", {u"a", u"", u"b"}},
      {u"a\r\r\n", {u"a", u""}},
      {u"\n\n", {u"", u""}},
      {u"a\rb\nc\r\n", {u"a", u"b", u"c"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.SetText(c.text);
    std::vector<std::u16string> lines;
    for (size_t i = 0; i < list.Count(); ++i) lines.emplace_back(list[i]);
    EXPECT_EQ(lines, c.lines) << test::N(c.text);
  }
}

TEST(StringListTest, DecodingFailuresLeaveListAndDiskAlone) {
  TempDir dir;
  const std::string good = dir / "good.txt";
  test::WriteBytes(good, "keep\n");
  TStringList list;
  // This successful load sets the state that each failing load below must leave as it is: one line
  // "keep" and code page 936.
  list.LoadFromFile(U(good), *TEncoding::GetEncoding(936));

  struct Case {
    int32_t codePage;
    const char* bytes;
  } cases[] = {{65001, "61 C3 28 62"}, {65001, "FF FE 61"}, {65001, "ED A0 80"},
               {1200, "61"},           {1200, "FF FE 61"},  {1201, "FE FF 00"}};
  // Each input must throw EEncodingError, leave its file's bytes as they were, and keep the list's
  // earlier line and encoding, so a failed load replaces nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string bad = dir / "bad.txt";
    test::WriteBytes(bad, Hex(c.bytes));
    EXPECT_THROW_MSG(list.LoadFromFile(U(bad), *TEncoding::GetEncoding(c.codePage)),
                     platform::EEncodingError,
                     "No mapping for the Unicode character exists in the target multi-byte code "
                     "page");
    EXPECT_EQ(ToHex(ReadBytes(bad)), c.bytes);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list[0], u"keep");
    EXPECT_EQ(list.Encoding()->CodePage(), 936u);
  }
}

// Read with code page 936, the zero bytes make the load throw a message that names the path, and
// the file on disk keeps its bytes.
TEST(StringListTest, RefusesNulBeforeWritingAnything) {
  TempDir dir;
  // UTF-16 without its mark, read with a byte code page, is full of zero bytes.
  const std::string path = dir / "twice.txt";
  const std::string converted = Hex("61 00 0D 00 0A 00");
  test::WriteBytes(path, converted);
  TStringList list;
  EXPECT_THROW_MSG(list.LoadFromFile(U(path), *TEncoding::GetEncoding(936)),
                   platform::EEncodingError,
                   "Cannot convert file \"" + path + "\". It contains a NUL character");
  EXPECT_EQ(ReadBytes(path), converted);

  // Read as UTF-16 it is the text it was.
  list.LoadFromFile(U(path), *TEncoding::GetEncoding(1200));
  // Read as code page 1200, the same bytes decode to the line "a"; the save puts the FF FE mark in
  // front and CR LF after it, so the earlier bytes follow the mark.
  list.SaveToFile(U(path), TEncoding::Unicode());
  EXPECT_EQ(ReadBytes(path), Hex("FF FE") + converted);
}

// The message quotes the absolute path: "folder.pas/." is reported as "folder.pas". After only
// failed loads, Encoding() stays null.
TEST(StringListTest, OpenFailureNamesTheAbsolutePath) {
  TempDir dir;
  TStringList list;
  auto encoding = TEncoding::GetEncoding(949);
  EXPECT_THROW_MSG(
      list.LoadFromFile(U(dir / "missing.pas"), *encoding), platform::EFOpenError,
      "Cannot open file \"" + (dir / "missing.pas") + "\". " + test::MissingFileText());
  dir.Mkdir("folder.pas");
  EXPECT_THROW_MSG(
      list.LoadFromFile(U(dir / "folder.pas/."), *encoding), platform::EFOpenError,
      "Cannot open file \"" + (dir / "folder.pas") + "\". " + test::FolderAsFileText());
  EXPECT_EQ(list.Encoding(), nullptr);
}

// The encoding object is destroyed at the end of the inner block, yet the list still reports code
// page 1251, so the list keeps an encoding of its own. Under Wine the name check is skipped.
TEST(StringListTest, KeepsItsOwnCopyOfTheEncoding) {
  TempDir dir;
  dir.Write("a.txt", "a");
  TStringList list;
  {
    auto encoding = TEncoding::GetEncoding(1251);
    list.LoadFromFile(U(dir / "a.txt"), *encoding);
  }
  ASSERT_NE(list.Encoding(), nullptr);
  EXPECT_EQ(list.Encoding()->CodePage(), 1251u);
  if (test::UnderWine()) GTEST_SKIP() << test::kWineNamesCodePagesOtherwise;
  EXPECT_EQ(list.Encoding()->EncodingName(), u"1251  (ANSI - Cyrillic)");
}

TEST(StringListTest, SavedSizeMatchesTheFile) {
  TempDir dir;
  TStringList list;
  list.SetText(u"ab\r\n\r\nc\xAC00");
  list.SaveToFile(U(dir / "o"), TEncoding::Unicode());
  // SavedSize(2) predicts the saved file's size for two-byte units: the 2-byte mark, plus 4
  // characters in the lines "ab", "" and "c\xAC00" at 2 bytes each, plus 3 CR LF breaks at 4 bytes
  // each, giving 22.
  EXPECT_EQ(ReadBytes(dir / "o").size(), list.SavedSize(2));
  EXPECT_EQ(list.SavedSize(2), 2u + 2 * 4 + 4 * 3);
}

}  // namespace
}  // namespace cp2::conversion
