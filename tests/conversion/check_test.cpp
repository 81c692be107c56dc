// Knowing before converting: the check of one file, the choice among candidates, and runs that
// check (--check).
#include "conversion/check.h"
#include "conversion/choice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "support/interrupted_rewrite.h"
#include "support/mixed_tree.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using namespace std::string_literals;

using test::Hex;
using test::MixedTree;
using test::ReadBytes;
using test::TempDir;
using test::U;

FileCheck Check(std::string_view bytes, int32_t codePage) {
  return CheckBytes(bytes, *TEncoding::GetEncoding(codePage));
}

TEST(CheckBytes, Verdicts) {
  struct Case {
    int32_t page;
    std::string bytes;
    std::u16string_view line;  // what the check line says after "PATH-NAME: "
  } cases[] = {
      {949, "\xB0\xA1\r\n\xC7\xD1\r\n", u"lossless"},
      {949, "program a;\r\nbegin end.\r\n", u"pure ASCII"},
      {65001,
       "\xEF\xBB\xBF"
       "abc\n",
       u"pure ASCII"},
      {949, "", u"pure ASCII"},
      // A lone CR and a lone LF each end a line; the offset counts from the file's start.
      {949, "a\rb\nc\r\n\xB0 d\xB0", u"2 bytes do not decode, the first at line 4, byte 7"},
      {949, "\xC8\xFF", u"1 byte does not decode, the first at line 1, byte 0"},
      {65001,
       "\xEF\xBB\xBF"
       "a\n\xC3(",
       u"1 byte does not decode, the first at line 2, byte 5"},
      {932, "a\r\n\xED\x40\xED\x41",
       u"4 bytes, the first at line 2, byte 3, decode to text that does not convert back to them"},
      {949, "h\0i\0\r\0\n\0"s,
       u"a NUL at line 1, byte 1: likely UTF-16LE text without a byte-order mark"},
      {949, "\0h\0i"s, u"a NUL at line 1, byte 0: likely UTF-16BE text without a byte-order mark"},
      {949,
       "\x7F"
       "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0 \x10\0\0\0\0\0\0abcdefghijklmnopqrstuvwxyz"s,
       u"a NUL at line 1, byte 7: likely binary data, not text"},
      {949,
       "\xFF\xFE"
       "a\0\r\0\n\0"s,
       u"already converted (UTF-16LE with a byte-order mark)"},
      {1200,
       "\xFF\xFE"
       "a\0\r\0\n\0"s,
       u"lossless"},  // the file is read as what it is
      {1200,
       "\xFF\xFE"
       "a\0b"s,
       u"1 byte does not decode, the first at line 1, byte 4"},
      {1252, "caf\xE9 \x81\x8D\n", u"lossless"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", u"lossless"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + ": " + test::ToHex(c.bytes));
    EXPECT_EQ(test::N(DescribeCheck(Check(c.bytes, c.page))), test::N(c.line));
    // The same from the file, read in slices where the code page allows.
    dir.Write("f", c.bytes);
    EXPECT_EQ(test::N(DescribeCheck(CheckFile(U(dir / "f"), *TEncoding::GetEncoding(c.page)))),
              test::N(c.line));
  }
}

// A file of many slices: faults far in, a line longer than a slice, CR LF and lone CRs around
// the places where slices are cut.
TEST(CheckFile, ManySlicesAgreeWithTheWhole) {
  std::string bytes;
  for (int i = 0; bytes.size() < (size_t{5} << 20); ++i) {
    bytes += i % 7 == 0 ? "{ \xB0\xA1 }\r" : "  ShowMessage('\xC7\xD1\xB1\xB9');\r\n";
    if (i == 40000) bytes += std::string(size_t{3} << 20, 'x') + "\n";
  }
  TempDir dir;
  const auto encoding = TEncoding::GetEncoding(949);
  for (size_t fault : {size_t{0}, size_t{1} << 20, (size_t{1} << 20) - 1, bytes.size() - 3}) {
    for (const char* bad : {"\xFF\x20", "\xB0\x20", "\0"}) {
      std::string b = bytes;
      if (fault != 0) b.replace(fault, 2, bad, std::strlen(bad) == 0 ? 1 : 2);
      dir.Write("f", b);
      SCOPED_TRACE(std::to_string(fault) + " " + test::ToHex(bad));
      EXPECT_EQ(test::N(DescribeCheck(CheckFile(U(dir / "f"), *encoding))),
                test::N(DescribeCheck(CheckBytes(b, *encoding))));
    }
  }
}

TEST(CheckBytes, RefusalMessagesNameTheFirstFault) {
  TempDir dir;
  const std::u16string path = U(dir / "a.pas");
  EXPECT_EQ(test::N(RefusalMessage(path, Check("a\n\nb\xB0 ", 949))),
            "Cannot convert file \"" + dir / "a.pas" +
                "\". Line 3, byte 4 is not valid in code page 949");
  EXPECT_EQ(test::N(RefusalMessage(path, Check("\xED\x40", 932))),
            "Cannot convert file \"" + dir / "a.pas" +
                "\". Line 1, byte 0 does not convert back to the same bytes in code page 932");
}

// Real texts from Debian's translation catalogues (tests/data/detect/manifest.tsv says which);
// their file names begin with the code page they are in.
std::vector<std::pair<std::string, uint32_t>> DetectFixtures() {
  std::vector<std::pair<std::string, uint32_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(CP2_TEST_DATA "/detect")) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".txt")) files.emplace_back(entry.path(), std::stoul(name));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ChooseCodePage, RealTextsInEachCandidate) {
  const auto files = DetectFixtures();
  ASSERT_GE(files.size(), 14u);
  for (const auto& [path, truth] : files) {
    SCOPED_TRACE(path);
    const FileCheck choice = ChooseCodePage(ReadBytes(path), kDefaultCandidates);
    EXPECT_EQ(choice.verdict, Verdict::kLossless) << test::N(DescribeCheck(choice));
    EXPECT_EQ(choice.codePage, truth);
  }
}

TEST(ChooseCodePage, EqualTextsFailuresAndOrder) {
  const std::string korean = ReadBytes(CP2_TEST_DATA "/detect/949-ko-plain-00.txt");
  struct Case {
    std::string bytes;
    std::vector<uint32_t> candidates;
    Verdict verdict;
    uint32_t codePage;
  } cases[] = {
      {"uses SysUtils;\r\n", {949, 65001}, Verdict::kAscii, 949},
      // "\xA9" is the copyright sign in both: the same text, so the first is taken.
      {"{ \xA9 2004 }\r\n", {1251, 1252}, Verdict::kLossless, 1251},
      {"{ \xA9 2004 }\r\n", {1252, 1251}, Verdict::kLossless, 1252},
      {korean, {65001, 949}, Verdict::kLossless, 949},  // the only lossless one
      {korean, {65001, 932}, Verdict::kNoCandidate, 0},
      // A letter inside a Latin word is Latin ("caf\u0439" is no Russian); one alone is too
      // little to tell ("\u0438" is a Russian word).
      {"caf\xE9\r\n", {1251, 1252}, Verdict::kLossless, 1252},
      {"{ \xE8 }\r\n", {1251, 1252}, Verdict::kTooClose, 1251},
      {"\xFF\xFE"
       "a\0"s,
       {949, 65001},
       Verdict::kConverted,
       0},
      {"a\0b\0"s, {949, 65001}, Verdict::kNul, 949},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::ToHex(c.bytes.substr(0, 16)));
    const FileCheck choice = ChooseCodePage(c.bytes, c.candidates);
    EXPECT_EQ(choice.verdict, c.verdict) << test::N(DescribeCheck(choice));
    if (c.codePage != 0) {
      EXPECT_EQ(choice.codePage, c.codePage);
    }
  }
}

TEST(ChooseCodePage, CheckLineSaysHowSure) {
  const std::string korean = ReadBytes(CP2_TEST_DATA "/detect/949-ko-plain-00.txt");
  const std::string line = test::N(DescribeCheck(ChooseCodePage(korean, kDefaultCandidates)));
  EXPECT_TRUE(line.starts_with("lossless, chosen with confidence ")) << line;
  EXPECT_EQ(test::N(DescribeCheck(ChooseCodePage(korean, std::vector<uint32_t>{65001, 949}))),
            "lossless, the only lossless candidate");
  EXPECT_EQ(
      test::N(DescribeCheck(ChooseCodePage("{ \xE8 }\r\n", std::vector<uint32_t>{1251, 1252}))),
      "too close to call between 1251 and 1252: confidence 7 bits, 16 bits needed");
  // Three Big5 characters whose GBK reading has the commoner characters, though less likely
  // structure: the lead alone would take 950.
  EXPECT_EQ(test::N(DescribeCheck(ChooseCodePage("  ShowMessage('\xBC\xDA\xA5\xCC\xA4\xE5');\r\n",
                                                 kDefaultCandidates))),
            "too close to call between 950 and 936: the characters alone favour 936");
  EXPECT_EQ(test::N(DescribeCheck(ChooseCodePage("x\xA9", std::vector<uint32_t>{1251, 1252}))),
            "lossless, every lossless candidate gives this text");
}

TEST(ParseCodePageChoice, AutoListsAndNumbers) {
  CodePageChoice choice;
  std::u16string error;
  ASSERT_TRUE(ParseCodePageChoice(u"auto", choice, error));
  EXPECT_EQ(choice.candidates,
            (std::vector<uint32_t>{65001, 949, 936, 950, 932, 1251, 1252, 1250}));
  ASSERT_TRUE(ParseCodePageChoice(u"auto:936,65001,936", choice, error));
  EXPECT_EQ(choice.candidates, (std::vector<uint32_t>{936, 65001}));
  ASSERT_TRUE(ParseCodePageChoice(u"  0x3B5", choice, error));
  EXPECT_FALSE(choice.Automatic());
  EXPECT_EQ(choice.codePage, 949);
  // A number the run then finds to be no code page is still a number.
  ASSERT_TRUE(ParseCodePageChoice(u"-949", choice, error));
  EXPECT_EQ(choice.codePage, -949);
  // Unlike the window's box, text that is no number does not stand for 936.
  for (std::u16string_view bad :
       {u"auto:", u"auto:949,", u"auto:949,x", u"auto:12345", u"auto: 949", u"auto:0", u"Auto",
        u"AUTO", u"auot", u"abc", u"", u"949x", u"0x", u"99999999999", u"auto:949 "}) {
    EXPECT_FALSE(ParseCodePageChoice(bad, choice, error)) << test::N(bad);
  }
  ParseCodePageChoice(u"auto:949,77", choice, error);
  EXPECT_EQ(test::N(error), "\"77\" in \"auto:949,77\" is not an accepted code page number");
  ParseCodePageChoice(u"auot", choice, error);
  EXPECT_EQ(test::N(error), "\"auot\" is not a code page number, auto or auto:LIST");
}

TEST(CheckFiles, MixedTreeWithAutoWritesNothing) {
  MixedTree t;
  t.paths.push_back(U(t.dir / "missing.pas"));
  std::vector<std::string> log, failures;
  RunOptions options;
  options.codePage.candidates.assign(std::begin(kDefaultCandidates), std::end(kDefaultCandidates));
  const CheckCounts counts = CheckFiles(
      options, t.paths, [&](const std::u16string& line) { log.push_back(test::N(line)); },
      [&](const std::u16string& path, const platform::Exception& e) {
        failures.push_back(test::N(path) + ": " + e.what());
      });
  ASSERT_EQ(log.size(), 10u);
  const std::string chosen = ": lossless, chosen with confidence ";
  EXPECT_TRUE(log[0].starts_with(t.dir / "ko.pas-949   (ANSI/OEM - Korean)" + chosen)) << log[0];
  EXPECT_TRUE(log[3].starts_with(t.dir / "ja.pas-932 ")) << log[3];
  EXPECT_TRUE(log[6].starts_with(t.dir / "utf8bom.pas-65001 (UTF-8): lossless, valid UTF-8 of "))
      << log[6];
  EXPECT_EQ(log[7], t.dir / "ascii.pas-65001 (UTF-8): pure ASCII, the first candidate");
  EXPECT_EQ(log[8],
            t.dir / "converted.pas-auto: already converted (UTF-16LE with a byte-order mark)");
  EXPECT_EQ(log[9],
            t.dir / "binary.pas-auto: a NUL at line 1, byte 2: likely binary data, not text");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with(t.dir / "missing.pas: Cannot open file")) << failures[0];
  EXPECT_EQ(test::N(CheckSummary(counts)),
            "Checked 11 files: 7 lossless, 1 pure ASCII, 0 not lossless, 0 undecided, 1 with a "
            "NUL, 1 already converted, 1 unreadable");
  EXPECT_FALSE(counts.AllLossless());
  EXPECT_TRUE(t.Unchanged());
}

TEST(CheckFiles, OneCodePage) {
  MixedTree t;
  std::vector<std::string> log;
  RunOptions options;
  options.codePage.codePage = 949;
  options.skipConverted = true;
  const CheckCounts counts =
      CheckFiles(options, std::span(t.paths).first(2),
                 [&](const std::u16string& line) { log.push_back(test::N(line)); }, {});
  EXPECT_EQ(log[0], t.dir / "ko.pas-949   (ANSI/OEM - Korean): lossless");
  EXPECT_TRUE(log[1].starts_with(t.dir / "zh_CN.pas-949   (ANSI/OEM - Korean): ")) << log[1];
  EXPECT_EQ(counts.lossless + counts.lossy, 2u);
  options.codePage.codePage = 12345;
  EXPECT_THROW_MSG(CheckFiles(options, t.paths, {}, {}), platform::EEncodingError,
                   "Invalid code page");
  EXPECT_TRUE(t.Unchanged());
}

// A file a killed run left half rewritten, through either of its names, and the backup of its
// former bytes have no verdict: the check says what they are, and that the run is not clean.
TEST(CheckFiles, InterruptedRewriteIsReportedNotJudged) {
  TempDir dir;
  dir.Write("x.pas", "former\r\n");
  ASSERT_EQ(link((dir / "x.pas").c_str(), (dir / "y.pas").c_str()), 0);
  ASSERT_EQ(test::InterruptRewrite(dir / "x.pas", "\xFF\xFE" + std::string(1500, 'n'), 1024), "");
  const std::string shown = std::filesystem::canonical(dir.path()).string();
  std::vector<std::string> log;
  RunOptions options;
  options.codePage.codePage = 1252;
  options.skipConverted = true;
  const std::vector<std::u16string> list = {U(dir / "y.pas"), U(dir / "x.pas.cp2utf16-backup")};
  const CheckCounts counts = CheckFiles(
      options, list, [&](const std::u16string& line) { log.push_back(test::N(line)); }, {});
  EXPECT_EQ(log, (std::vector<std::string>{
                     dir / "y.pas: interrupted rewrite, former content in \"" + shown +
                         "/x.pas.cp2utf16-backup\"",
                     dir / "x.pas.cp2utf16-backup: backup of an interrupted rewrite of \"" + shown +
                         "/x.pas\""}));
  EXPECT_FALSE(counts.AllLossless());
  EXPECT_EQ(test::N(CheckSummary(counts)),
            "Checked 2 files: 0 lossless, 0 pure ASCII, 0 not lossless, 0 with a NUL, 0 already "
            "converted (skipped), 0 unreadable, 2 left by an interrupted rewrite");
}

}  // namespace
}  // namespace cp2::conversion
