// Choosing among candidates on the evidence of the text (runs on both systems, with each
// system's own decoders): short legacy sources, and how readings are weighed.
#include <gtest/gtest.h>

#include "conversion/check.h"
#include "conversion/choice.h"
#include "conversion/text_evidence.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

// Legacy sources whose only text other than ASCII is a line or two, the shape where a wrong
// choice used to pass as lossless: each is taken in its own code page (or one that gives the
// very same text) or refused, never read as another text.
TEST(ChooseCodePage, ShortSourcesAreRightOrRefused) {
  struct Case {
    const char* text;  // what the bytes say
    std::string bytes;
    uint32_t truth;
    uint32_t chosen;  // 0: refused
  } cases[] = {
      {"{ 压缩 } ShowMessage('数据库的程序')",
       "program Pack;\r\n{ \xD1\xB9\xCB\xF5 }\r\nbegin\r\n  ShowMessage('\xCA\xFD\xBE\xDD\xBF\xE2"
       "\xB5\xC4\xB3\xCC\xD0\xF2');\r\nend.\r\n",
       936, 936},
      {"// 一个", "unit A;\r\n// \xD2\xBB\xB8\xF6\r\nend.\r\n", 936, 936},
      {"ShowMessage('파일을 열 수 없습니다')",
       "  ShowMessage('\xC6\xC4\xC0\xCF\xC0\xBB \xBF\xAD \xBC\xF6 "
       "\xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9');"
       "\r\n",
       949, 949},
      {"// 확인", "// \xC8\xAE\xC0\xCE\r\n", 949, 949},
      {"ShowMessage('Файл не найден')",
       "  ShowMessage('\xD4\xE0\xE9\xEB \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED');\r\n", 1251, 1251},
      {"// Ошибка", "// \xCE\xF8\xE8\xE1\xEA\xE0\r\n", 1251, 1251},
      // The guillemets are the same characters in 1251 and 1250, Latin-1's: named 1252. 932
      // reads kana.
      {"Format('»%s«', [Name])", "  s := Format('\xBB%s\xAB', [Name]);\r\n", 1252, 1252},
      {"// ファイルを開けません",
       "// \x83t\x83@\x83"
       "C\x83\x8B\x82\xF0\x8A"
       "J\x82\xAF\x82\xDC\x82\xB9\x82\xF1\r\n",
       932, 932},
      {"// 一個", "// \x88\xEA\x8C\xC2\r\n", 932, 932},
      {"// 無法開啟檔案", "// \xB5L\xAAk\xB6}\xB1\xD2\xC0\xC9\xAE\xD7\r\n", 950, 950},
      {"// Größe der Datei",
       "// Gr\xC3\xB6\xC3\x9F"
       "e der Datei\n",
       65001, 65001},
      // One letter is too little: "è" in 1252 is the Russian word "и" in 1251.
      {"{ è }", "{ \xE8 }\r\n", 1252, 0},
      // But a letter inside a Latin word is Latin: "Fermй" is no Russian.
      {"Caption := 'Fermé'", "  Caption := 'Ferm\xE9';\r\n", 1252, 1252},
      // Greek in 1253, which no candidate reads: its 1251 reading is no Russian.
      {"// Το αρχείο δεν βρέθηκε",
       "// \xD4\xEF \xE1\xF1\xF7\xE5\xDF\xEF \xE4\xE5\xED \xE2\xF1\xDD\xE8\xE7\xEA\xE5\r\n", 1253,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FileCheck choice = ChooseCodePage(c.bytes, kDefaultCandidates);
    EXPECT_EQ(choice.Lossless() ? choice.codePage : 0, c.chosen) << test::N(DescribeCheck(choice));
  }
}

// A reading is weighed in the language of its code page; UTF-8 and a code page without a
// language of its own in whichever fits best.
TEST(WeighReading, LanguageOfTheReading) {
  struct Case {
    std::u16string text;
    uint32_t codePage;
    const char* language;
    uint64_t count;
  } cases[] = {
      {u"파일 열기", 949, "ko", 4},
      {u"파일 열기", 936, "zh_CN", 4},
      {u"// 파일 열기", 65001, "ko", 4},
      {u"Файл не найден", 65001, "cyrillic", 12},
      {u"ファイルを開けません", 65001, "ja", 10},
      {u"Größe", 65001, "western", 2},
      {u"Größe", 1250, "central", 2},  // 1250 is weighed as Central European text
      {u"Größe", 1253, "western", 2},  // a page without a model takes the best one
      // A character beyond the first plane is one character, not two halves.
      {u"\U00020000", 65001, "", 1},
      {u"begin end;", 949, "ko", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::N(c.text));
    const ReadingWeight w = WeighReading(c.text, c.codePage);
    if (*c.language) {
      EXPECT_STREQ(w.language, c.language);
    }
    EXPECT_EQ(w.count, c.count);
  }
  // Korean weighs more as Korean than the same characters would as Chinese text.
  EXPECT_GT(WeighReading(u"파일을 열 수 없습니다", 949).bits,
            WeighReading(u"파일을 열 수 없습니다", 936).bits);
}

}  // namespace
}  // namespace cp2::conversion
