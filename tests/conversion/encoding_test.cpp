// How a code page number chooses the encoding kind, its preamble and its name.
#include "conversion/encoding.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

// One row per code page number: the encoding class GetEncoding must return, the code page it
// reports, its preamble bytes and its display name, whose width of padding after the number varies
// from row to row.
struct KindCase {
  int32_t number;
  const std::type_info& kind;
  uint32_t codePage;
  const char* preamble;
  const char16_t* name;
};

// Every row is checked twice, once on the encoding GetEncoding returns and once on its Clone, so a
// clone that lost its class, code page or name would fail here.
TEST(EncodingTest, KindsPreamblesAndNames) {
  const KindCase cases[] = {
      {1200, typeid(TUnicodeEncoding), 1200, "\xFF\xFE", u"1200  (Unicode)"},
      {1201, typeid(TBigEndianUnicodeEncoding), 1201, "\xFE\xFF", u"1201  (Unicode - Big-Endian)"},
      {65000, typeid(TUTF7Encoding), 65000, "", u"65000 (UTF-7)"},
      {65001, typeid(TUTF8Encoding), 65001, "\xEF\xBB\xBF", u"65001 (UTF-8)"},
      {949, typeid(TMBCSEncoding), 949, "", u"949   (ANSI/OEM - Korean)"},
      {1251, typeid(TMBCSEncoding), 1251, "", u"1251  (ANSI - Cyrillic)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The two UTF-16 names are the program's own; the others are the system's.
    const bool nameChecked = !test::UnderWine() || c.codePage == 1200 || c.codePage == 1201;
    auto encoding = TEncoding::GetEncoding(c.number);
    // typeid of the dereferenced pointer gives the dynamic class, so a subclass of the expected
    // kind would also fail.
    EXPECT_EQ(typeid(*encoding), c.kind);
    EXPECT_EQ(encoding->CodePage(), c.codePage);
    EXPECT_EQ(encoding->GetPreamble(), c.preamble);
    if (nameChecked) {
      EXPECT_EQ(encoding->EncodingName(), c.name);
    }
    auto copy = encoding->Clone();
    EXPECT_EQ(typeid(*copy), c.kind);
    EXPECT_EQ(copy->CodePage(), c.codePage);
    if (nameChecked) {
      EXPECT_EQ(copy->EncodingName(), c.name);
    }
  }
  // The skip comes after the loop, so under Wine every check except the system-supplied names
  // still runs before the test is marked skipped.
  if (test::UnderWine()) GTEST_SKIP() << test::kWineNamesCodePagesOtherwise;
}

// GetEncoding(65001) gives a TMBCSEncoding whose decoding flag word is nonzero, while 949 has both
// flag words zero; StrictOnlyForUtf8 shows what that difference does.
TEST(EncodingTest, FlagWords) {
  auto utf8 = TEncoding::GetEncoding(65001);
  EXPECT_EQ(dynamic_cast<TMBCSEncoding&>(*utf8).FMBToWCharFlags, 8u);
  auto korean = TEncoding::GetEncoding(949);
  EXPECT_EQ(dynamic_cast<TMBCSEncoding&>(*korean).FMBToWCharFlags, 0u);
  EXPECT_EQ(dynamic_cast<TMBCSEncoding&>(*korean).FWCharToMBFlags, 0u);
}

// Number 0 resolves to the platform's ANSI code page and takes that page's display name, so the
// expected values follow the machine's locale.
TEST(EncodingTest, CodePageZeroIsTheLocaleCodePage) {
  auto encoding = TEncoding::GetEncoding(0);
  EXPECT_EQ(typeid(*encoding), typeid(TMBCSEncoding));
  EXPECT_EQ(encoding->CodePage(), platform::AnsiCodePage());
  EXPECT_EQ(encoding->EncodingName(), platform::CodePageDisplayName(platform::AnsiCodePage()));
  // Only a UTF-8 system code page has a preamble, and it decodes leniently.
  EXPECT_EQ(encoding->GetPreamble(),
            encoding->CodePage() == 65001 ? std::string_view("\xEF\xBB\xBF") : "");
}

// The numbers are negative, unassigned, and the two int32 extremes: 2147483647 and 0x80000000,
// which is INT32_MIN once cast. Each must throw EEncodingError rather than wrap into some valid
// page.
TEST(EncodingTest, UnknownNumbersAreInvalid) {
  // (Windows takes 1 as its OEM code page.)
  for (int32_t number : {-949, -1, 12345, 2147483647, static_cast<int32_t>(0x80000000)}) {
    SCOPED_TRACE(number);
    EXPECT_THROW_MSG(TEncoding::GetEncoding(number), platform::EEncodingError, "Invalid code page");
  }
}

// C3 starts a two-byte UTF-8 sequence, but 28 ('(') cannot continue it. The UTF-8 encoding from
// GetEncoding rejects this and GetChars returns false, while one built by hand with zero flags
// returns true, giving U+FFFD for C3 followed by '('. The preamble is the same for both.
TEST(EncodingTest, StrictOnlyForUtf8) {
  std::u16string out;
  EXPECT_FALSE(TEncoding::GetEncoding(65001)->GetChars("\xC3\x28", out));
  out.clear();
  TMBCSEncoding lenient(65001, 0, 0);
  EXPECT_TRUE(lenient.GetChars("\xC3\x28", out));
  EXPECT_EQ(out, u"\xFFFD(");
  EXPECT_EQ(lenient.GetPreamble(), "\xEF\xBB\xBF");
}

// Unicode() hands back one shared object, so comparing addresses checks that repeated calls yield
// the same instance.
TEST(EncodingTest, SharedOutputEncoding) {
  const TEncoding& a = TEncoding::Unicode();
  EXPECT_EQ(&a, &TEncoding::Unicode());
  EXPECT_EQ(a.CodePage(), 1200u);
  EXPECT_EQ(a.GetPreamble(), "\xFF\xFE");
}

}  // namespace
}  // namespace cp2::conversion
