// Lists of paths read as a run comes to them: the same paths as the list read whole.
#include "conversion/path_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "conversion/line_breaks.h"

namespace cp2::conversion {
namespace {

// Calls Next until it returns false, collecting each path in the order the list hands it over.
std::vector<std::u16string> All(PathList& list) {
  std::vector<std::u16string> paths;
  for (std::u16string path; list.Next(path);) paths.push_back(path);
  return paths;
}

// Each byte becomes one char16_t of the same value, with no decoding, so the expected lines can
// come from SplitLines on the same widened text.
std::u16string Widen(std::string_view bytes) {
  return std::u16string(bytes.begin(), bytes.end());
}

// A stream that gives at most `piece` bytes a read, so every end may fall across two reads.
StreamedPaths Streamed(const std::string& bytes, size_t piece, bool nul) {
  // The read position sits behind a shared_ptr, so every copy of the reader lambda advances the
  // same cursor.
  auto at = std::make_shared<size_t>(0);
  return StreamedPaths(
      [bytes, piece, at](char* buffer, size_t size) {
        // A read gives at most piece bytes, no more than the buffer holds, and no more than
        // remain, so it returns 0 once every byte has been handed out.
        const size_t n = std::min({piece, size, bytes.size() - *at});
        bytes.copy(buffer, n, *at);
        *at += n;
        return n;
      },
      Widen, nul);
}

// With pieces of 1, 2 and 3 bytes, a CR and its LF can arrive in different reads, and the
// 70000-byte line is longer than even the 65536-byte piece. Either way the result must equal
// SplitLines run on the whole text.
TEST(StreamedPaths, SplitsAsTheWholeListIsSplitWhereverTheReadsEnd) {
  const std::string texts[] = {
      "",
      "a",
      "a\n",
      "a\r\nb",
      "a\rb\r",
      "a\r\r\nb\n\n",
      "\r\n\r\n",
      "\n",
      "one\rtwo\nthree\r\nfour",
      std::string(70000, 'x') + "\r\ny",
  };
  for (const std::string& text : texts) {
    const std::vector<std::u16string> whole = SplitLines(Widen(text));
    for (size_t piece : {1, 2, 3, 7, 65536}) {
      StreamedPaths list = Streamed(text, piece, false);
      EXPECT_EQ(All(list), whole) << "text of " << text.size() << " bytes, read " << piece;
    }
  }
}

TEST(StreamedPaths, NulEndsEachPathAndEmptyOnesAreLeftOut) {
  // The explicit length of 9 keeps the embedded NULs. In NUL mode, '\n' and '\r' stay inside a
  // path, the empty path between the two NULs is dropped, and the final "d" counts even though no
  // NUL ends it.
  const std::string text("a\nb\0\0c\r\0d", 9);
  for (size_t piece : {1, 4, 65536}) {
    StreamedPaths list = Streamed(text, piece, true);
    EXPECT_EQ(All(list), (std::vector<std::u16string>{u"a\nb", u"c\r", u"d"}));
  }
}

TEST(TextLines, GivesTheLinesOfSplitLines) {
  for (std::u16string_view text : {u"", u"a", u"a\r\n\rb\n", u"\n\nx\r"}) {
    TextLines list(text);
    EXPECT_EQ(All(list), SplitLines(text));
  }
}

// The empty middle list contributes nothing and does not end the chain early.
TEST(ChainedPaths, OneListAfterTheOther) {
  ChainedPaths chain;
  const std::vector<std::u16string> first{u"a", u"b"}, none, last{u"c"};
  chain.Add(std::make_unique<PathSpan>(first));
  chain.Add(std::make_unique<PathSpan>(none));
  chain.Add(std::make_unique<PathSpan>(last));
  EXPECT_EQ(All(chain), (std::vector<std::u16string>{u"a", u"b", u"c"}));
}

// The producer puts 50 paths and reports a failure after every tenth one. Each failure must reach
// the handler just where it fell among the paths, giving 50 + 5 = 55 entries with "!" after J, T,
// 3, = and G.
TEST(ProducedPaths, HandsPathsAndFailuresOverInTheOrderMade) {
  std::vector<std::u16string> seen;
  ProducedPaths list(
      [](const ProducedPaths::Put& put, const ProducedPaths::Fail& fail) {
        for (int i = 0; i < 50; ++i) {
          put(std::u16string(1, static_cast<char16_t>(u'A' + i)));
          if (i % 10 == 9) fail(std::make_exception_ptr(std::runtime_error("folder")));
        }
      },
      [&](std::exception_ptr) { seen.push_back(u"!"); }, 3);
  list.Start();
  for (std::u16string path; list.Next(path);) seen.push_back(path);
  ASSERT_EQ(seen.size(), 55u);
  for (size_t i = 0, k = 0; i < 50; ++i, ++k) {
    EXPECT_EQ(seen[k], std::u16string(1, static_cast<char16_t>(u'A' + i)));
    if (i % 10 == 9) {
      EXPECT_EQ(seen[++k], u"!");
    }
  }
}

// A throw before any put comes out of Start itself. A throw after putting "a" comes out only at
// the Next after "a" has been taken.
TEST(ProducedPaths, WhatEndsTheProducerIsThrownWhereTheListGetsThere) {
  {
    ProducedPaths list([](const auto&, const auto&) { throw std::runtime_error("root"); }, {});
    EXPECT_THROW(list.Start(), std::runtime_error);
  }
  ProducedPaths list(
      [](const ProducedPaths::Put& put, const auto&) {
        put(u"a");
        throw std::runtime_error("later");
      },
      {});
  list.Start();
  std::u16string path;
  ASSERT_TRUE(list.Next(path));
  EXPECT_EQ(path, u"a");
  EXPECT_THROW(list.Next(path), std::runtime_error);
}

// The producer never stops by itself, so this scope ending and the test returning show that
// destroying the list ends the producer. The last argument, 4, is the room that the bound below
// counts.
TEST(ProducedPaths, DroppingTheListStopsAProducerThatHasMore) {
  std::atomic<int> made = 0;
  {
    ProducedPaths list(
        [&](const ProducedPaths::Put& put, const auto&) {
          for (;;) {
            put(u"x");
            ++made;
          }
        },
        {}, 4);
    std::u16string path;
    ASSERT_TRUE(list.Next(path));
  }
  EXPECT_LE(made, 6);  // the room and the one taken: no more was made than could wait
}

}  // namespace
}  // namespace cp2::conversion
