// Converting slice by slice gives the bytes a whole load and save give, or steps aside for
// them without leaving anything behind.
#include "conversion/staged_conversion.h"

#include <unistd.h>

#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "conversion/string_list.h"
#include "platform/errors.h"
#include "platform/syscalls.h"
#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using test::Hex;
using test::ReadBytes;
using test::TempDir;
using test::U;
using test::WriteBytes;

// What a whole load and save make of `bytes`; nullopt when the load refuses them.
std::optional<std::string> WholeFileResult(const TempDir& dir, std::string_view bytes,
                                           const TEncoding& encoding) {
  const std::string path = dir / "whole.txt";
  WriteBytes(path, bytes);
  TStringList list;
  std::optional<std::string> result;
  try {
    list.LoadFromFile(U(path), encoding);
    list.SaveToFile(U(path), TEncoding::Unicode());
    result = ReadBytes(path);
  } catch (const platform::Exception&) {
  }
  unlink(path.c_str());
  return result;
}

platform::StagedFile Stage(const std::u16string& source, const std::u16string& target,
                           const TEncoding& encoding, size_t slice = kSliceBytes) {
  platform::FileStamp seen;
  int error = 0;
  StagePlan plan;
  plan.sliceBytes = slice;
  return StageConvertedFile(source, target, encoding, seen, error, plan);
}

// Converts `bytes` in place slice by slice; nullopt when the conversion stepped aside, in
// which case the file must be as it was and nothing else in the folder.
std::optional<std::string> SlicedResult(const TempDir& dir, std::string_view bytes,
                                        const TEncoding& encoding, size_t slice) {
  const std::string path = dir / "sliced.txt";
  WriteBytes(path, bytes);
  platform::StagedFile staged = Stage(U(path), U(path), encoding, slice);
  std::optional<std::string> result;
  if (staged) {
    staged.Commit();
    result = ReadBytes(path);
  } else {
    EXPECT_EQ(ReadBytes(path), bytes);
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"sliced.txt"});
  unlink(path.c_str());
  return result;
}

struct Case {
  const char* name;
  int32_t codePage;
  const char* input;  // hex
  bool sliced;        // false: the file must take the whole-file way
};

const Case kCases[] = {
    {"empty file", 949, "", true},
    {"one line without a break", 949, "61 62 63", true},
    {"CR LF, lone CR, lone LF", 949, "61 0D 0A 62 0D 63 0A 64", true},
    {"CR LF only", 949, "61 0D 0A B0 A1 0D 0A", true},
    {"CR LF only, last line open", 949, "61 0D 0A 62", true},
    {"CR LF across 8 units", 949, "61 61 61 61 61 61 61 0D 0A 61 61 61 61 61 61 61 61 0D 0A", true},
    {"lone CR ending 8 units", 949, "61 61 61 61 61 61 61 0D 62 62 62 62 62 62 62 62 0D 0A", true},
    {"CR at the very end", 949, "61 0D 0A 62 0D", true},
    {"LF CR is two breaks", 949, "61 0A 0D 62", true},
    {"breaks only", 949, "0D 0A 0D 0A 0A 0D", true},
    {"Korean pairs", 949, "B0 A1 B0 A2 0D 0A 61 B0 A1 0A", true},
    {"lead byte before LF", 949, "61 B0 0A 62", true},
    {"lead byte before CR", 949, "61 B0 0D 0A 62", true},
    {"lead byte at the end", 949, "61 0A B0", true},
    {"trail byte below 0x80 after a lead", 949, "81 41 0A 81 41", true},
    {"Cyrillic", 1251, "C0 E0 0D 0A E1", true},
    {"Shift-JIS", 932, "82 A0 0A 82 A2 0D", true},
    {"UTF-8 mark skipped", 65001, "EF BB BF 61 0A F0 9F 98 80", true},
    {"UTF-8 mark alone", 65001, "EF BB BF", true},
    {"UTF-8 mark cut short", 65001, "EF BB", false},
    {"strict UTF-8 refuses a bad byte", 65001, "61 0A FF 0A", false},
    {"NUL character", 949, "61 0A 00 0A", false},
    {"NUL among CR LF lines", 949, "61 0D 0A 00 0D 0A", false},
    {"NUL after a lead byte", 949, "61 0A B0 00", false},
    {"stateful code page", 50220, "61 0A", false},
    {"UTF-7", 65000, "61 0A", false},
    {"UTF-16", 1200, "FF FE 61 00 0A 00", false},
};

TEST(StagedConversion, GivesTheBytesOfAWholeLoadAndSave) {
  TempDir dir;
  for (const Case& c : kCases) {
    const auto encoding = TEncoding::GetEncoding(c.codePage);
    const std::string bytes = Hex(c.input);
    const std::optional<std::string> whole = WholeFileResult(dir, bytes, *encoding);
    for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, kSliceBytes}) {
      SCOPED_TRACE(std::string(c.name) + ", slice " + std::to_string(slice));
      const std::optional<std::string> sliced = SlicedResult(dir, bytes, *encoding, slice);
      EXPECT_EQ(sliced.has_value(), c.sliced);
      if (sliced && whole) {
        EXPECT_EQ(test::ToHex(*sliced), test::ToHex(*whole));
      }
      // What steps aside must be what the whole load refuses, or an encoding never sliced.
      if (!sliced && encoding->DecodesLineByLine()) {
        EXPECT_FALSE(whole.has_value());
      }
    }
  }
}

// Random bytes rich in breaks, lead bytes and trail bytes below 0x80, in slices of every
// small size: any cut after an LF byte must decode as the whole does.
TEST(StagedConversion, RandomBytesInSmallSlicesMatchTheWholeFile) {
  TempDir dir;
  std::mt19937 random(20261215);
  const char kAlphabet[] =
      "\r\n\r\naZ \x41\x5A\x81\xB0\xA1\xC0\xE0\xEF\xBB\xBF\xF0\x9F\x80\xFE\xFF";
  const std::unique_ptr<TEncoding> encodings[] = {
      TEncoding::GetEncoding(949),
      TEncoding::GetEncoding(936),
      TEncoding::GetEncoding(950),
      TEncoding::GetEncoding(932),
      TEncoding::GetEncoding(1251),
      TEncoding::GetEncoding(65001),
      std::make_unique<TMBCSEncoding>(65001, 0, 0)};  // lenient UTF-8
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    if (round % 2 == 0) {
      bytes.resize(random() % 300);
      for (char& b : bytes) b = kAlphabet[random() % (sizeof kAlphabet - 1)];
    } else {
      // Mostly CR LF line ends, which go out as they are, now and then broken by another.
      const char* const kTokens[] = {"abcdefg", "\xB0\xA1", " ",  "\r\n", "\r\n",
                                     "\r\n",    "\n",       "\r", "x"};
      const size_t count = random() % 80;
      for (size_t i = 0; i < count; ++i) {
        const size_t token = random() % std::size(kTokens);
        if (token >= 6 && random() % 4 != 0) continue;  // the odd breaks stay rare
        bytes += kTokens[token];
      }
    }
    const TEncoding& encoding = *encodings[round % std::size(encodings)];
    const size_t slice = 1 + random() % 40;
    SCOPED_TRACE("code page " + std::to_string(encoding.CodePage()) + ", slice " +
                 std::to_string(slice) + ", bytes " + test::ToHex(bytes));
    const std::optional<std::string> whole = WholeFileResult(dir, bytes, encoding);
    const std::optional<std::string> sliced = SlicedResult(dir, bytes, encoding, slice);
    ASSERT_EQ(sliced.has_value(), whole.has_value());
    if (sliced) {
      ASSERT_EQ(test::ToHex(*sliced), test::ToHex(*whole));
    }
  }
}

TEST(StagedConversion, LineLongerThanTheSliceIsReadWhole) {
  TempDir dir;
  std::string bytes(100000, 'x');
  bytes += "\xB0\xA1\r\n";
  bytes += std::string(70000, 'y');
  const auto encoding = TEncoding::GetEncoding(949);
  const std::optional<std::string> sliced = SlicedResult(dir, bytes, *encoding, 4096);
  ASSERT_TRUE(sliced.has_value());
  EXPECT_EQ(*sliced, WholeFileResult(dir, bytes, *encoding));
  // A line of more than 64 slices goes the whole-file way, which keeps fewer copies of it.
  EXPECT_FALSE(SlicedResult(dir, bytes, *encoding, 1024).has_value());
}

// A file of many slices, synced on the side while it is written, mixing line ends.
TEST(StagedConversion, BigFileMatchesTheWholeFile) {
  TempDir dir;
  const std::string lines[] = {"  Caption := '\xB0\xA1\xB0\xA2';\r\n", "\r\n",
                               "// \xC7\xD1\xB1\xDB\n", "end;\r"};
  const auto encoding = TEncoding::GetEncoding(949);
  // The first two lines alone are in CR LF form and go out as they are; all four mix.
  for (size_t kinds : {2, 4}) {
    SCOPED_TRACE(kinds);
    std::string bytes;
    for (size_t i = 0; bytes.size() < (size_t{12} << 20); ++i) bytes += lines[i * 7 % kinds];
    const std::optional<std::string> sliced = SlicedResult(dir, bytes, *encoding, kSliceBytes);
    ASSERT_TRUE(sliced.has_value());
    EXPECT_TRUE(*sliced == WholeFileResult(dir, bytes, *encoding));
  }
}

TEST(StagedConversion, TargetRewrittenInPlaceStepsAside) {
  TempDir dir;
  WriteBytes(dir / "a.txt", "a\r\n");
  ASSERT_EQ(link((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0);
  platform::StagedFile staged =
      Stage(U(dir / "a.txt"), U(dir / "a.txt"), *TEncoding::GetEncoding(949));
  EXPECT_FALSE(staged);
  EXPECT_EQ(ReadBytes(dir / "a.txt"), "a\r\n");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(StagedConversion, SourceThatCannotBeOpenedThrowsAsALoadDoes) {
  TempDir dir;
  const std::string missing = dir / "missing.txt";
  EXPECT_THROW_MSG(Stage(U(missing), U(missing), *TEncoding::GetEncoding(949)),
                   platform::EFOpenError,
                   "Cannot open file \"" + missing + "\". No such file or directory");
  dir.Mkdir("folder");
  EXPECT_THROW_MSG(Stage(U(dir / "folder"), U(dir / "x"), *TEncoding::GetEncoding(949)),
                   platform::EFOpenError,
                   "Cannot open file \"" + (dir / "folder") + "\". Is a directory");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"folder"});
}

TEST(StagedConversion, ReadFaultsStepAsideLeavingNothing) {
  TempDir dir;
  const std::string content = std::string(5000, 'x') + "\r\nmore\r\n";
  for (const auto& c : test::kReadFaults) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "a.txt", content);
    test::readCalls = 0;
    platform::StagedFile staged;
    {
      test::Inject inject;
      inject.read = c.read;
      staged = Stage(U(dir / "a.txt"), U(dir / "a.txt"), *TEncoding::GetEncoding(1251), 1024);
    }
    // A file that grows is read to the size it had when opened: its own change then keeps
    // that content from replacing it.
    if (std::string_view(c.name) == "file grows while it is read") {
      EXPECT_TRUE(staged && !staged.Commit());
    } else {
      EXPECT_FALSE(staged);
    }
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ReadBytes(dir / "a.txt").substr(0, content.size()), content);
  }
}

}  // namespace
}  // namespace cp2::conversion
