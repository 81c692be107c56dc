// The choice of a code page where the structure of the bytes or a few characters in their
// context decide (runs on both systems, with each system's own decoders).
#include "conversion/choice.h"

#include <gtest/gtest.h>

#include "conversion/encoding.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using namespace std::string_literals;

// A line of text as bytes, and the page whose reading the choice must give (0: refused).
struct ChoiceCase {
  const char* text;
  std::string bytes;
  uint32_t truth;
};

template <size_t N>
void ExpectChoices(const ChoiceCase (&cases)[N]) {
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.text);
    const FileCheck choice = ChooseCodePage(c.bytes, kDefaultCandidates);
    ASSERT_EQ(choice.Lossless(), c.truth != 0) << test::N(DescribeCheck(choice));
    if (c.truth == 0) continue;
    std::u16string chosen, truth;
    TEncoding::GetEncoding(static_cast<int32_t>(choice.codePage))->GetChars(c.bytes, chosen);
    TEncoding::GetEncoding(static_cast<int32_t>(c.truth))->GetChars(c.bytes, truth);
    EXPECT_EQ(chosen, truth) << choice.codePage;
  }
}

// Valid UTF-8 with enough multi-byte sequences is UTF-8 whatever its language; with fewer, the
// language decides as for any other reading.
TEST(ChooseCodePage, Utf8StructureIsProof) {
  struct Case {
    const char* text;
    std::string bytes;
    uint32_t chosen;  // 0: refused
    const char* line;
  } cases[] = {
      {"// Ελληνικά (Greek: no model, 8 sequences)",
       "// \xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC\r\n", 65001,
       "lossless, valid UTF-8 of 8 multi-byte sequences"},
      {"// Ελληνικ (7 sequences: the language decides)",
       "// \xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\r\n", 0, nullptr},
      {"{ Příliš žluťoučký kůň } (Czech)",
       "{ P\xC5\x99\xC3\xAD\x6Ci\xC5\xA1 \xC5\xBEylu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 }"
       "\r\n",
       65001, "lossless, valid UTF-8 of 9 multi-byte sequences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FileCheck choice = ChooseCodePage(c.bytes, kDefaultCandidates);
    EXPECT_EQ(choice.Lossless() ? choice.codePage : 0, c.chosen) << test::N(DescribeCheck(choice));
    if (c.line) {
      EXPECT_EQ(test::N(DescribeCheck(choice)), c.line);
    }
  }
}

// Code whose only text other than ASCII is a sign or a short comment: the few characters where
// readings differ are weighed where they stand. A sign alone between ASCII is read as the sign,
// not as a lone half-width katakana (932) or a Cyrillic letter.
TEST(ChooseCodePage, FewCharactersInTheirContext) {
  const ChoiceCase cases[] = {
      {"{ Copyright © 2006 }", "{ Copyright \xA9 2006 }\r\nunit Main;\r\n", 1252},
      {"// 90° turn", "// 90\xB0 turn\r\n", 1252},
      // Still refused: 949 reads "µs" (or "µm") as one Hangul syllable, rare but a syllable.
      {"/* 10 µs */", "/* 10 \xB5s */\n", 0},
      {"{ ±5 }",
       "{ \xB1"
       "5 }\r\n",
       1252},
      {"{ Größe }",
       "{ Gr\xF6\xDF"
       "e }\r\n",
       1252},
      {"// 버퍼 처리", "// \xB9\xF6\xC6\xDB \xC3\xB3\xB8\xAE\r\nint x;\r\n", 949},
      {"/// @date 2003-05-12 오전 9:15:40", "/// @date 2003-05-12 \xBF\xC0\xC0\xFC 9:15:40\r\n",
       949},
      // Signs inside words are no Western text: Big5 read as 1252 has them ("\u00aeL\u00ab").
      {"ShowMessage('夏威夷語')", "  ShowMessage('\xAEL\xAB\xC2\xA6i\xBBy');\r\n", 950},
  };
  ExpectChoices(cases);
}

// What a person reading the line would take, and where a person would not know: a Western
// word is not Cyrillic because 1251 reads its one letter, 1250 is taken on its own letters and
// left when they are Western ones, and a page that is no candidate is refused, not guessed.
TEST(ChooseCodePage, WhatAPersonWouldTake) {
  const ChoiceCase cases[] = {
      {"{ perch\u00e9 } (not \"perch\u0439\")", "{ perch\xE9 }\r\n", 1252},
      {"// B\u0142\u0105d zapisu pliku (Polish)",
       "// B\xB3\xB9"
       "d zapisu pliku\r\n",
       1250},
      {"ShowMessage('Nie mo\u017cna otworzy\u0107 pliku')",
       "  ShowMessage('Nie mo\xBF"
       "na otworzy\xE6 pliku');\r\n",
       1250},
      {"// A m\u0171velet befejez\u0151d\u00f6tt (Hungarian)",
       "// A m\xFBvelet befejez\xF5"
       "d\xF6tt, a f\xE1jl ment\xE9se k\xE9sz\r\n",
       1250},
      {"// Fichier ouvert : \u00e9crire la m\u00e9moire",
       "// Fichier ouvert : \xE9"
       "crire la m\xE9moire\r\n",
       1252},
      {"// V\u00e4lj spr\u00e5k (Swedish, not spr\u013ak)", "// V\xE4lj spr\xE5k\r\n", 1252},
      // Czech "menů" is a word too: the two readings are too close to call.
      {"Caption := 'Men\u00f9'", "  Caption := 'Men\xF9';\r\n", 0},
      // Hebrew (1255) reads as lower-case Russian letters in 1251: refused, not Russian.
      {"ShowMessage('\u05d7\u05e1\u05d5\u05dd')", "  ShowMessage('\xE7\xF1\xE5\xED');\r\n", 0},
      // Polish in ISO-8859-2 reads in 1250 with "±" for "ą" inside a word.
      {"// B\u0142\u0105d (ISO-8859-2)",
       "// B\xB3\xB1"
       "d: nie mo\xBF"
       "na zapisa\xE6 pliku\r\n",
       0},
      // A sign inside a word is no sign of code: ISO-8859-2's "\u0105" is "\u00b1" in 1250.
      {"msgstr \"Przegl\u0105dam s\u0142ownik: %s\"",
       "// msgstr \"Przegl\xB1"
       "dam s\xB3ownik: %s\"\r\n",
       0},
      // ... nor is 866's middle dot, which 1252's "\u00fa" is there.
      {"ShowMessage('Rep\u00fablica de San Marino')",
       "  ShowMessage('Rep\xFA"
       "blica de San Marino');\r\n",
       1252},
      // Lithuanian (1257): "informacij\u0105" is "informacij\u00e0" in 1252.
      {"// Rodyti informacij\u0105 apie vietas", "    // Rodyti informacij\xE0 apie vietas.\r\n",
       0},
  };
  ExpectChoices(cases);
}

// A page that is no candidate must not pass as one: its own reading is weighed too, and where
// it is the likelier one the refusal names it. Hebrew in 1255 reads as lower-case Russian letters
// in 1251, Polish in ISO-8859-2 as Polish with a "\u00b1" in 1250, Hungarian (with 1250 left out
// of the candidates) as Western text with \u00f5 and \u00fb in 1252, Latvian in 1257 as Western
// letters in 1252.
TEST(ChooseCodePage, PagesOutsideTheCandidates) {
  const std::string hungarian =
      "// A m\xFBvelet befejez\xF5"
      "d\xF6tt, a f\xE1jl ment\xE9se k\xE9sz\r\n";
  const std::vector<uint32_t> withoutCentral = {65001, 949, 936, 950, 932, 1251, 1252};
  const struct {
    std::string bytes;
    std::vector<uint32_t> candidates;
    ChoiceDoubt doubt;
    uint32_t outside;  // the page named; 0: refused by another test first
  } cases[] = {
      {"  ShowMessage('\xE0\xE9\xEB\xE5\xFA \xFA\xEE\xE5\xF0\xE4');\r\n",
       {std::begin(kDefaultCandidates), std::end(kDefaultCandidates)},
       ChoiceDoubt::kOutside,
       1255},
      {"// B\xB3\xB1"
       "d: nie mo\xBF"
       "na zapisa\xE6 pliku\r\n",
       {std::begin(kDefaultCandidates), std::end(kDefaultCandidates)},
       ChoiceDoubt::kOutside,
       28592},
      {hungarian, withoutCentral, ChoiceDoubt::kUnlike, 0},
      {"{ %s atkod\xE7t\xE2js }\r\n",
       {std::begin(kDefaultCandidates), std::end(kDefaultCandidates)},
       ChoiceDoubt::kUnlike,
       0},
      // EUC-JP reads kana where 936 does, with Han around them that 936 reads as others.
      {"  // menu \xA5\xE1\xA5\xCB\xA5\xE5\xA1\xBC\xBA\xC6\xC6\xC9\xB9\xFE(&R)\r\n",
       {std::begin(kDefaultCandidates), std::end(kDefaultCandidates)},
       ChoiceDoubt::kOutside,
       20932},
      // KOI8 Ukrainian, which 936 reads as Han.
      {"  ShowMessage('et! \xEB\xCF\xD2\xC9\xD3\xD4\xD5\xD7\xC1\xD4\xC9\xD3\xD1\\ "
       "\xD3\xC9\xCD\xD7\xCF\xCC\xCF\xCD\\');\r\n",
       {std::begin(kDefaultCandidates), std::end(kDefaultCandidates)},
       ChoiceDoubt::kOutside,
       20866},
  };
  for (const auto& c : cases) {
    const FileCheck check = ChooseCodePage(c.bytes, c.candidates);
    EXPECT_EQ(check.verdict, Verdict::kTooClose) << test::N(DescribeCheck(check));
    EXPECT_EQ(check.doubt, c.doubt) << test::N(DescribeCheck(check));
    EXPECT_EQ(check.evidence.outside, c.outside);
  }
  EXPECT_EQ(test::N(DescribeCheck(ChooseCodePage(cases[1].bytes, kDefaultCandidates))),
            "the best candidate, 1250, reads it less likely than 28592, which is no candidate (-c "
            "28592 converts from it)");
  // With 1250 a candidate, the Hungarian line is 1250's.
  const FileCheck central = ChooseCodePage(hungarian, kDefaultCandidates);
  EXPECT_TRUE(central.Lossless()) << test::N(DescribeCheck(central));
  EXPECT_EQ(central.codePage, 1250u);
}

// Candidates that give the same text convert alike; the one named is the one in whose language
// the text is likeliest, not the first: a lone copyright sign is 1252's, though 1251 comes first.
TEST(ChooseCodePage, SameTextNamesTheLikeliestPage) {
  const FileCheck check =
      ChooseCodePage("{ Copyright \xA9 2006 }\r\nunit Main;\r\n", kDefaultCandidates);
  ASSERT_TRUE(check.Lossless()) << test::N(DescribeCheck(check));
  EXPECT_EQ(check.codePage, 1252u);
}

// The candidates are checked on the lines other than ASCII only: they must find what a check of
// the whole file finds. A fault on the last line without a line end, a lead byte before a line
// end, a NUL (named at its own line and offset), a byte-order mark and nothing else.
TEST(ChooseCodePage, LinesOtherThanAsciiSpeakForTheFile) {
  const std::string ascii = "unit Main;\r\ninterface\r\n\r\nimplementation\r\n";
  const std::string korean = "// \xB9\xF6\xC6\xDB\r\n";
  for (const std::string& bytes :
       {ascii + korean + ascii + "end.\xFF", ascii + korean + ascii + "end.\xB0",
        ascii + "// \xB9\r\n" + ascii, ascii + korean + "x\0y\r\n"s + ascii, "\xEF\xBB\xBF" + ascii,
        ascii + korean + ascii}) {
    for (uint32_t page : {949u, 932u, 65001u, 1252u}) {
      SCOPED_TRACE(test::ToHex(bytes.substr(bytes.size() - 8)) + " in " + std::to_string(page));
      const FileCheck whole =
          CheckBytes(bytes, *TEncoding::GetEncoding(static_cast<int32_t>(page)));
      const FileCheck chosen = ChooseCodePage(bytes, std::vector<uint32_t>{page});
      EXPECT_EQ(chosen.Lossless(), whole.Lossless()) << test::N(DescribeCheck(chosen));
      if (whole.verdict == Verdict::kNul) {
        EXPECT_EQ(chosen.verdict, Verdict::kNul);
        EXPECT_EQ(chosen.line, whole.line);
        EXPECT_EQ(chosen.offset, whole.offset);
      }
    }
  }
  const FileCheck nul =
      ChooseCodePage(ascii + korean + "x\0y\r\n"s + ascii, std::vector<uint32_t>{949});
  EXPECT_EQ(nul.verdict, Verdict::kNul);
  EXPECT_EQ(nul.line, 6u);
}

}  // namespace
// A reading must look like text of its language, not only better than the others: lines drawn
// in an OEM page, letters of two languages on one line (a page read as its neighbour), a sign at
// the head of a word, letters that stand alone and a Big5 table read as 936 are refused rather
// than taken.
TEST(ChooseCodePage, ReadingsThatAreNotText) {
  const struct {
    const char* text;
    std::string bytes;
    ChoiceDoubt doubt;
  } cases[] = {
      {"437: // ╔════╤════╗", "  // \xC9\xCD\xCD\xCD\xCD\xD1\xCD\xCD\xCD\xCD\xBB\r\n",
       ChoiceDoubt::kDrawing},
      {"437: 'Other─────────────────┘ │'",
       "  ShowMessage('Other" + std::string(17, '\xC4') + "\xD9 \xB3');\r\n",
       ChoiceDoubt::kDrawing},
      {"1252 Icelandic: Stilla Orðabók á",
       "  // Stilla\\ Or\xF0"
       "ab\xF3k\\ \xE1 \"en_nz\"\r\n",
       ChoiceDoubt::kMixed},
      {"1254 Turkish: En Büyük Diğer",
       "{ menutrans E&n\\ B\xFCy\xFCk\\ Di\xF0"
       "er }\r\n",
       ChoiceDoubt::kMixed},
      {"ISO-8859-2 Slovak: E35: Žiadny predchádzajúci",
       "  ShowMessage('msgstr \"E35: \xAEiadny predch\xE1"
       "dzaj\xFA"
       "ci');\r\n",
       ChoiceDoubt::kHeadSign},
      {"1252 keyboard table: ^i î, `a à", "{ ^i \xEE\r\n  `a \xE0 }\r\n", ChoiceDoubt::kLone},
      {"437 table: │ $0008 │",
       "{ \xB3 \xB3 buttons )\r\n  sdAllButtons \xB3 $0008 \xB3 show Cancel, Pause and Resume\r\n"
       "  sdPauseButton \xB3 $0002 \xB3 show Pause button }\r\n",
       ChoiceDoubt::kLone},
      {"950 Han table: 遰鋕櫍袟騺淛狾礩胵膣螲挃洷覟庢鴙迣翐臸駤祑觢鴩",
       "  ShowMessage('\xE8P\xE8x\xF2W\xD7\xBA\xF6~\xD5\xF4\xD2\xA6\xF4~\xD3l\xE6\xFD\xEEp\xCE\xD9"
       "\xCF\xA3\xE4"
       "E\xCE\xB7\xEC\xAD\xD0\xB3\xD6\xF9\xDBU\xEC"
       "d\xD2\xEC\xE0"
       "B\xEC\xA8');\r\n",
       ChoiceDoubt::kUnlike},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const FileCheck check = ChooseCodePage(c.bytes, kDefaultCandidates);
    EXPECT_EQ(check.verdict, Verdict::kTooClose) << test::N(DescribeCheck(check));
    EXPECT_EQ(check.doubt, c.doubt) << test::N(DescribeCheck(check));
  }
  // Western text of one language on a line, and a Russian company's "ООО", are still taken;
  // Icelandic, which the Western model was counted without, is refused, not taken as 1250.
  const struct {
    std::string bytes;
    uint32_t page;
  } taken[] = {
      {"// Cr\xE9"
       "er la fen\xEAtre principale et la barre d'\xE9tat\r\n",
       1252},
      {"// \xCE\xCE\xCE \xAB\xD0\xEE\xEC\xE0\xF8\xEA\xE0\xBB, \xE3\xEE\xF0\xEE\xE4 "
       "\xCC\xEE\xF1\xEA\xE2\xE0\r\n",
       1251},
  };
  for (const auto& t : taken) {
    const FileCheck check = ChooseCodePage(t.bytes, kDefaultCandidates);
    EXPECT_TRUE(check.Lossless()) << test::N(DescribeCheck(check));
    EXPECT_EQ(check.codePage, t.page);
  }
  const FileCheck icelandic = ChooseCodePage(
      "// Stilla Or\xF0"
      "ab\xF3k fyrir \xFE"
      "etta\r\n",
      kDefaultCandidates);
  EXPECT_EQ(icelandic.verdict, Verdict::kTooClose) << test::N(DescribeCheck(icelandic));
}

}  // namespace cp2::conversion
