// The wildcard matcher on its own: a table of names that a pattern matches or not.
#include "platform/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace cp2::platform {
namespace {

std::string Show(std::u16string_view text) {
  std::string out;
  for (char16_t u : text) {
    char buf[8];
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(static_cast<char>(u));
    } else {
      snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
      out += buf;
    }
  }
  return out;
}

struct Row {
  std::u16string_view pattern;
  std::u16string_view name;
  bool matches;
};

constexpr Row kRows[] = {
    // The default filter and plain literals.
    {u"*.pas", u"unit1.pas", true},
    {u"*.pas", u"UNIT1.PAS", true},
    {u"*.PAS", u"Unit1.Pas", true},
    {u"*.pas", u".pas", true},
    {u"*.pas", u"unit1.pas.bak", false},
    {u"*.pas", u"unit1.pa", false},
    {u"*.pas", u"x", false},
    {u"*.pas", u"pas", false},
    {u"unit1.pas", u"unit1.pas", true},
    {u"unit1.pas", u"unit12.pas", false},
    {u"***.pas", u"a.pas", true},
    {u"", u"x", false},
    // A final ".*" also stands for "no extension".
    {u"*.*", u"x", true},
    {u"*.*", u".", true},
    {u"*.*", u"..", true},
    {u"*.*", u"a.b.c", true},
    {u"*", u"..", true},
    {u"a.*", u"a", true},
    {u"a.*", u"A.txt", true},
    {u"a.*", u"ab", false},
    {u"*.p*", u"x", false},
    // "?" is exactly one code point.
    {u"?.pas", u"a.pas", true},
    {u"?.pas", u"ab.pas", false},
    {u"?.pas", u".pas", false},
    {u"*.p?s", u"x.PAS", true},
    {u"??", u"한글", true},
    {u"?", u"\U00020000", true},
    {u"??", u"\U00020000", false},
    {u"?", u"\xDCFF", true},
    {u"??", u"\xDCFF\xD800", true},  // two unpaired surrogates, not a pair
    // Backtracking: the last "*" takes over.
    {u"*a*b", u"xaxxb", true},
    {u"*a*b", u"xaxxbc", false},
    {u"a*a*a", u"aaa", true},
    {u"a*a*a", u"aa", false},
    {u"*ab", u"aab", true},
    // Simple case folding beyond ASCII.
    {u"한글*.PAS", u"한글문서.pas", true},
    {u"汉字*", u"汉字.pas", true},
    {u"汉字*", u"漢字.pas", false},
    {u"*.ДАННЫЕ", u"файл.данные", true},
    {u"ΣΊΓΜΑ", u"σίγμα", true},
    {u"ς", u"Σ", true},
    {u"*.k", u"x.\u212A", true},  // Kelvin sign
    {u"\u1E9E", u"ß", true},
    {u"ß", u"ss", false},                  // simple folding keeps ß a single character
    {u"\U00010400", u"\U00010428", true},  // Deseret capital and small long I
    // Undecodable bytes of a name stand for themselves.
    {u"\xDC80*",
     u"\xDC80"
     u"abc",
     true},
    {u"\xDC80", u"\xDC81", false},
};

TEST(Wildcard, MatchesTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(Show(row.pattern) + " vs " + Show(row.name));
    EXPECT_EQ(MatchesWildcard(row.pattern, row.name), row.matches);
  }
}

}  // namespace
}  // namespace cp2::platform
