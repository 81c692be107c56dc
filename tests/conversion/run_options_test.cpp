// Runs that refuse lossy files (--strict), choose per file (auto), skip converted files and go on
// after a failure.
#include "conversion/run_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "support/mixed_tree.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using test::Hex;
using test::MixedTree;
using test::ReadBytes;
using test::TempDir;
using test::U;

// A run's options, file by file.
struct RunResult {
  // The counts RunConversion fills in, the log lines it reports for files, and one "path: message"
  // entry per failure collected under keepGoing.
  RunCounts counts;
  std::vector<std::string> log, failures;
};

RunResult Convert(const RunOptions& options, const std::vector<std::u16string>& paths) {
  RunResult r;
  // Without keepGoing the first failure propagates, as it does to the window.
  FailureSink onFailure;
  if (options.keepGoing) {
    // The handler captures r by reference and records each failure, so with keepGoing set the run
    // continues past the file instead of throwing.
    onFailure = [&](const std::u16string& path, const platform::Exception& e) {
      r.failures.push_back(test::N(path) + ": " + e.what());
    };
  }
  RunConversion(
      options, paths, [&](const std::u16string& line) { r.log.push_back(test::N(line)); },
      onFailure, r.counts);
  return r;
}

// The file is copied into a scratch folder first, so converting it in place leaves the source
// untouched.
std::string Utf16(const std::string& path, int32_t codePage) {
  // What a file converted with `codePage` holds.
  TempDir scratch;
  test::WriteBytes(scratch / "f", ReadBytes(path));
  RunConversion(U(std::to_string(codePage)), std::vector<std::u16string>{U(scratch / "f")}, false,
                [](const std::u16string&) {});
  return ReadBytes(scratch / "f");
}

// The tree holds 10 files: 8 are converted, 1 is skipped as already converted and 1 fails on a
// NUL. Log index 8 is the skip line, after the 8 conversion lines. The UTF-8 file's output equals
// the Korean sample converted from 949, so both carry the same text. With addSuffix, output goes
// beside each file as ".Unicode", and none is made for the skipped or failed file.
TEST(RunOptions, AutoConvertsEachFileInItsOwnCodePage) {
  MixedTree t;
  RunOptions options;
  options.codePage.candidates.assign(std::begin(kDefaultCandidates), std::end(kDefaultCandidates));
  options.addSuffix = true;
  options.keepGoing = true;
  options.skipConverted = true;
  const RunResult r = Convert(options, t.paths);
  EXPECT_EQ(r.counts.converted, 8u);
  EXPECT_EQ(r.counts.skipped, 1u);
  EXPECT_EQ(r.counts.failed, 1u);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0], t.dir / "binary.pas: Cannot convert file \"" + t.dir / "binary.pas" +
                               "\". It contains a NUL character");
  EXPECT_EQ(r.log[0], t.dir / "ko.pas-949   (ANSI/OEM - Korean)");
  EXPECT_EQ(r.log[4], t.dir / "ru.pas-1251  (ANSI - Cyrillic)");
  EXPECT_EQ(r.log[8], t.dir / "converted.pas: skipped, already converted");
  const std::string data = CP2_TEST_DATA "/detect/";
  EXPECT_EQ(ReadBytes(t.dir / "zh_TW.pas.Unicode"), Utf16(data + "950-zh_TW-plain-00.txt", 950));
  EXPECT_EQ(ReadBytes(t.dir / "ja.pas.Unicode"), Utf16(data + "932-ja-plain-00.txt", 932));
  EXPECT_EQ(ReadBytes(t.dir / "utf8.pas.Unicode"), Utf16(data + "949-ko-plain-00.txt", 949));
  EXPECT_FALSE(std::filesystem::exists(t.dir / "converted.pas.Unicode"));
  EXPECT_FALSE(std::filesystem::exists(t.dir / "binary.pas.Unicode"));
  EXPECT_EQ(RunSummary(r.counts), u"Converted 8 files, 1 failed, 1 skipped");
}

// Strict mode with a fixed page 949: a.pas is converted (B0 A1 becomes the code unit AC00) before
// b.pas throws. b.pas keeps its bytes and c.pas is never converted. Three names left means no
// temporary file remains.
TEST(RunOptions, StrictRefusesALossyFileAndWritesNothingForIt) {
  TempDir dir;
  dir.Write("a.pas", "\xB0\xA1\r\n");
  dir.Write("b.pas", "x\r\ny\xB0 \xFF\r\n");
  dir.Write("c.pas", "\xB0\xA1\r\n");
  const std::vector<std::u16string> paths = {U(dir / "a.pas"), U(dir / "b.pas"), U(dir / "c.pas")};
  RunOptions options;
  options.codePage.codePage = 949;
  options.strict = true;
  EXPECT_THROW_MSG(Convert(options, paths), platform::EEncodingError,
                   "Cannot convert file \"" + dir / "b.pas" +
                       "\". Line 2, byte 4 is not valid in code page 949");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), Hex("FF FE 00 AC 0D 00 0A 00"));
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "x\r\ny\xB0 \xFF\r\n");
  EXPECT_EQ(ReadBytes(dir / "c.pas"), "\xB0\xA1\r\n");
  EXPECT_EQ(dir.Names().size(), 3u);
}

// Files with i % 3 == 1 (1, 4, …, 37) are 13 lossy ones, and the missing path makes 14 failures,
// leaving 40 − 13 = 27 conversions. Failures come in list order: f1 through f19 fill indices 0 to
// 6, and missing.pas, placed after f20, is index 7.
TEST(RunOptions, KeepGoingReportsEachFailureAndConvertsTheRest) {
  TempDir dir;
  std::vector<std::u16string> paths;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".pas";
    dir.Write(name, i % 3 == 1 ? std::string("x\xB0 \r\n") : std::string("\xB0\xA1\r\n"));
    paths.push_back(U(dir / name));
    if (i == 20) paths.push_back(U(dir / "missing.pas"));
  }
  RunOptions options;
  options.codePage.codePage = 949;
  options.strict = true;
  options.keepGoing = true;
  const RunResult r = Convert(options, paths);
  EXPECT_EQ(r.counts.failed, 14u);
  EXPECT_EQ(r.counts.converted, 27u);
  EXPECT_EQ(r.log.size(), 27u);
  ASSERT_EQ(r.failures.size(), 14u);
  EXPECT_EQ(r.failures[0], dir / "f1.pas: Cannot convert file \"" + dir / "f1.pas" +
                               "\". Line 1, byte 1 is not valid in code page 949");
  EXPECT_TRUE(
      r.failures[7].starts_with(dir / "missing.pas: Cannot open file \"" + dir / "missing.pas"))
      << r.failures[7];
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(ReadBytes(dir / ("f" + std::to_string(i) + ".pas")),
              i % 3 == 1 ? std::string("x\xB0 \r\n") : Hex("FF FE 00 AC 0D 00 0A 00"))
        << i;
  }
  EXPECT_EQ(dir.Names().size(), 40u);  // nothing left behind by work ahead
}

// A file that already starts with the FF FE preamble throws without skipConverted. With
// skipConverted it is only counted as skipped and its bytes stay as they were.
TEST(RunOptions, AConvertedFileFailsUnlessSkipped) {
  TempDir dir;
  dir.Write("a.pas", Hex("FF FE 61 00 0D 00 0A 00"));
  RunOptions options;
  options.codePage.codePage = 949;
  EXPECT_THROW_MSG(Convert(options, {U(dir / "a.pas")}), platform::EEncodingError,
                   "Cannot convert file \"" + dir / "a.pas" + "\". It is already converted");
  options.skipConverted = true;
  const RunResult r = Convert(options, {U(dir / "a.pas")});
  EXPECT_EQ(r.counts.skipped, 1u);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), Hex("FF FE 61 00 0D 00 0A 00"));
}

}  // namespace
}  // namespace cp2::conversion
