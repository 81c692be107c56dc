// The code page a typed text stands for.
#include "conversion/code_page_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace cp2::conversion {
namespace {

// Rows expecting 936 are texts not read as a number. Hex after $, x, X or 0x is read as 32 bits
// taken as signed, so "$3B5" is 3*256+11*16+5 = 949 and "$FFFFFFFF" is -1; decimal must lie within
// int32.
TEST(CodePageFromTextTest, Table) {
  struct Case {
    std::u16string text;
    int32_t number;
  } cases[] = {
      {u"949", 949},
      {u"   949", 949},
      {u"949 ", 936},
      {u"+949", 949},
      {u"0949", 949},
      {u"-949", -949},
      {u"$3B5", 949},
      {u"x3B5", 949},
      {u"X3b5", 949},
      {u"0x3b5", 949},
      {u"0X3B5", 949},
      {u"-$3B5", -949},
      {u"+0x3B5", 949},
      {u"$FFFFFFFF", -1},
      {u"$0000000FFFFFFFF", -1},
      {u"$80000000", INT32_MIN},
      {u"$100000000", 936},
      {u"2147483647", 2147483647},
      {u"2147483648", 936},
      {u"-2147483648", INT32_MIN},
      {u"-2147483649", 936},
      {u"99999999999999999999", 936},
      {u"0", 0},
      {u"-0", 0},
      {u"", 936},
      {u"   ", 936},
      {u"+", 936},
      {u"-", 936},
      {u"$", 936},
      {u"0x", 936},
      {u"x", 936},
      {u"+-949", 936},
      {u"- 949", 936},
      {u"\t949", 936},
      {u"9 4 9", 936},
      {u"\xFF19\xFF14\xFF19", 936},  // full-width digits
      {u"$3G5", 936},
      {u"949a", 936},
      {u"0x-3B5", 936},
      {u"1e3", 936},
      {u"\x00A0"
       u"949",
       936},  // no-break space
  };
  // Only plain spaces before the sign are skipped: a tab, a no-break space or a trailing space
  // puts the text among the 936 rows.
  for (const auto& c : cases) {
    EXPECT_EQ(CodePageFromText(c.text), c.number) << '"' << test::N(c.text) << '"';
  }
}

TEST(AcceptedCodePageNamesTest, TheUsualPagesAreThereInWindowsForm) {
  const std::vector<std::u16string> names = AcceptedCodePageNames();
  // Checked first, so that reading the first two names cannot go past the end.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], u"1200  (Unicode)");
  EXPECT_EQ(names[1], u"1201  (Unicode - Big-Endian)");
  // The rest is skipped under Wine, whose names differ; the two Unicode names above are checked
  // even there.
  if (test::UnderWine()) GTEST_SKIP() << test::kWineNamesCodePagesOtherwise;
  for (const char16_t* name : {u"949   (ANSI/OEM - Korean)", u"65001 (UTF-8)"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << test::N(name);
}

}  // namespace
}  // namespace cp2::conversion
