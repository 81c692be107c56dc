// The texts shown around a command.
#include "conversion/messages.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace cp2::conversion {
namespace {

// A full stop is added only when the message does not already end in '.', a blank, '!', '"', ','
// or '-'. So "Slash/" and "Digit 9" gain one, and so does a CJK character, while an empty message
// stays empty.
TEST(BoxTextTest, ErrorBoxText) {
  struct Case {
    std::u16string message, shown;
  } cases[] = {
      {u"Invalid code page", u"Invalid code page."},
      {u"Stream write error", u"Stream write error."},
      {u"Ends in a full stop.", u"Ends in a full stop."},
      {u"Ends in a blank ", u"Ends in a blank "},
      {u"Bang!", u"Bang!"},
      {u"Quote\"", u"Quote\""},
      {u"Comma,", u"Comma,"},
      {u"Hyphen-", u"Hyphen-"},
      {u"Slash/", u"Slash/."},
      {u"Digit 9", u"Digit 9."},
      {u"\x4E2D", u"\x4E2D."},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.shown) << test::N(c.message);
}

// The title is the last path component cut at its first dot, with its first character kept as it
// is and every later one lowercased. "ABC.EXE" gives "Abc", "cp2utf16" keeps its lowercase c, and
// ".hidden" gives an empty title. Cyrillic is lowercased too.
TEST(BoxTextTest, ApplicationTitle) {
  struct Case {
    std::u16string file, title;
  } cases[] = {
      {u"/usr/bin/cp2utf16", u"cp2utf16"},
      {u"ABC.EXE", u"Abc"},
      {u"x.y.exe", u"x"},
      {u"/opt/My Tool/CONVERT", u"Convert"},
      {u"Cp2UTF16-CLI", u"Cp2utf16-cli"},
      {u".hidden", u""},
      {u"\x0416\x0416", u"\x0416\x0436"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplicationTitle(c.file), c.title) << test::N(c.file);
}

}  // namespace
}  // namespace cp2::conversion
