// Lossless path text, absolute paths as text, and the system's error texts.
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/path_text.h"
#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::Hex;
using test::ToHex;

std::string UnitsHex(std::u16string_view text) {
  std::string out;
  for (char16_t u : text) {
    char buf[8];
    snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

TEST(PathText, RoundTripTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"ascii", "Unit1.pas", u"Unit1.pas"},
      {"hangul", Hex("ED 95 9C EA B8 80"), u"\uD55C\uAE00"},
      {"han", Hex("E4 B8 AD E6 96 87"), u"\u4E2D\u6587"},
      {"four bytes", Hex("F0 9F 98 80"), u"\xD83D\xDE00"},
      {"highest code point", Hex("F4 8F BF BF"), u"\xDBFF\xDFFF"},
      {"lone 80", Hex("80"), u"\xDC80"},
      {"lone FF", Hex("FF"), u"\xDCFF"},
      {"invalid between letters", Hex("61 FE 62"),
       u"a\xDCFE"
       u"b"},
      {"truncated two-byte at end", Hex("61 C3"), u"a\xDCC3"},
      {"truncated three-byte", Hex("E4 B8 61"),
       u"\xDCE4\xDCB8"
       u"a"},
      {"truncated four-byte at end", Hex("F0 9F 98"), u"\xDCF0\xDC9F\xDC98"},
      {"overlong slash", Hex("C0 AF"), u"\xDCC0\xDCAF"},
      {"overlong three-byte", Hex("E0 80 AF"), u"\xDCE0\xDC80\xDCAF"},
      {"encoded high surrogate", Hex("ED A0 80"), u"\xDCED\xDCA0\xDC80"},
      {"encoded low surrogate", Hex("ED B2 80"), u"\xDCED\xDCB2\xDC80"},
      {"above U+10FFFF", Hex("F4 90 80 80"), u"\xDCF4\xDC90\xDC80\xDC80"},
      {"invalid lead then valid", Hex("C3 C3 A9"), u"\xDCC3\u00E9"},
      {"stand-in after a pair", Hex("F0 9F 98 80 80"), u"\xD83D\xDE00\xDC80"},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnitsHex(PathFromNative(c.bytes)), UnitsHex(c.text));
    EXPECT_EQ(ToHex(NativeFromPath(c.text)), ToHex(c.bytes));
  }
}

// Text that did not come from a file name: an unpaired surrogate outside the stand-in range is
// written as its generalised UTF-8, which reads back as three stand-ins, not as itself.
TEST(PathText, ForeignSurrogatesAreWrittenAsGeneralisedUtf8) {
  EXPECT_EQ(ToHex(NativeFromPath(u"\xD800")), "ED A0 80");
  EXPECT_EQ(ToHex(NativeFromPath(u"a\xDBFF")), "61 ED AF BF");
  EXPECT_EQ(ToHex(NativeFromPath(u"\xDC7F")), "ED B1 BF");
  EXPECT_EQ(UnitsHex(PathFromNative(NativeFromPath(u"\xD800"))), "DCED DCA0 DC80");
}

// Every name a directory can hold must come back byte for byte, and the text made of it may
// hold no unpaired surrogate other than the stand-ins U+DC80..U+DCFF.
void ExpectLossless(std::string_view bytes) {
  std::u16string text = PathFromNative(bytes);
  ASSERT_EQ(ToHex(NativeFromPath(text)), ToHex(bytes));
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
          << ToHex(bytes);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      ASSERT_TRUE(u >= 0xDC80 && u <= 0xDCFF) << ToHex(bytes);
    }
  }
}

TEST(PathText, EveryByteStringOfLengthTwoRoundTrips) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      char bytes[2] = {static_cast<char>(a), static_cast<char>(b)};
      ExpectLossless(std::string_view(bytes, 2));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(PathText, RandomByteStringsRoundTrip) {
  // Bytes near the UTF-8 boundaries are drawn far more often than the rest.
  const unsigned char kEdges[] = {0x00, 0x2F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                  0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                  0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFE, 0xFF};
  std::mt19937 random(20240611);  // fixed random start: failures repeat
  for (int round = 0; round < 200000; ++round) {
    std::string bytes(random() % 13, '\0');
    for (auto& c : bytes) {
      c = static_cast<char>(random() % 3 == 0 ? random() % 256 : kEdges[random() % sizeof kEdges]);
    }
    ExpectLossless(bytes);
    if (HasFatalFailure()) return;
  }
}

// Changes the current folder for one test and puts it back.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& path) {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd");
    previous_ = buf;
    if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir");
    if (!getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd");
    now_ = buf;
  }
  ~CurrentFolder() { (void)!chdir(previous_.c_str()); }
  const std::string& now() const { return now_; }  // as the system spells it

 private:
  std::string previous_, now_;
};

TEST(FullPath, Table) {
  test::TempDir dir;
  dir.Mkdir("abs");
  CurrentFolder cwd(dir / "abs");
  const std::string here = cwd.now();
  const std::string parent = here.substr(0, here.rfind('/'));
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"a/./b/../c", here + "/a/c"},
      {"dir/.", here + "/dir"},
      {"dir/./", here + "/dir/"},
      {".", here},
      {"..", parent},
      {"a/", here + "/a/"},
      {"./x.pas", here + "/x.pas"},
      {"/x//y/", "/x/y/"},
      {"/x/y/.", "/x/y"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/../../..", "/"},
      {"a\\b", here + "/a\\b"},        // a backslash is an ordinary character here
      {" a /. b", here + "/ a /. b"},  // only a whole "." part is dropped
      {Hex("FF 2F 2E 2E 2F 61"), here + "/a"},
      {Hex("C0 AF 78"), here + "/" + Hex("C0 AF 78")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NativeFromPath(FullPath(PathFromNative(c.path))), c.expected);
  }
}

TEST(FullPath, ManyParentsStopAtTheRoot) {
  test::TempDir dir;
  CurrentFolder cwd(dir.path());
  std::string up;
  for (int i = 0; i < 100; ++i) up += "../";
  EXPECT_EQ(NativeFromPath(FullPath(PathFromNative(up + "etc"))), "/etc");
}

TEST(SystemErrorText, PlainTextWithoutTrailingStopOrBlanks) {
  EXPECT_EQ(Utf8(SystemErrorText(ENOENT)), "No such file or directory");
  EXPECT_EQ(Utf8(SystemErrorText(EACCES)), "Permission denied");
  EXPECT_EQ(Utf8(SystemErrorText(ENOSPC)), "No space left on device");
  EXPECT_EQ(Utf8(SystemErrorText(99999)), "Unknown error 99999");
  for (int e = 1; e < 140; ++e) {
    SCOPED_TRACE(e);
    std::u16string text = SystemErrorText(e);
    ASSERT_FALSE(text.empty());
    EXPECT_GT(text.back(), u' ');
    EXPECT_NE(text.back(), u'.');
    EXPECT_EQ(Utf8(text), std::string(strerror(e)).substr(0, text.size()));
  }
}

}  // namespace
}  // namespace cp2::platform
