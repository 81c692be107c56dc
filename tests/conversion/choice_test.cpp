// The choice of a code page where the structure of the bytes or a few characters in their
// context decide (runs on both systems, with each system's own decoders).
#include "conversion/choice.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace cp2::conversion {
namespace {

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

}  // namespace
}  // namespace cp2::conversion
