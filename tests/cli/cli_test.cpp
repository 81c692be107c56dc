// End-to-end runs of cp2utf16-cli.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace cp2::cli {
namespace {

using namespace std::string_literals;

using test::ReadBytes;
using test::TempDir;

struct Result {
  int status;
  std::string out, err;
};

// Runs the program with `args`, feeding `input` on standard input.
Result RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir io;
  test::WriteBytes(io / "in", input);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open((io / "in").c_str(), O_RDONLY);
    int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(CP2_CLI_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(CP2_CLI_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadBytes(io / "out"),
          ReadBytes(io / "err")};
}

const std::string kKorean = "\xB0\xA1\n";
const std::string kConverted = test::Hex("FF FE 00 AC 0D 00 0A 00");
const std::string kName949 = "-949   (ANSI/OEM - Korean)\n";

TEST(CliTest, ConvertsFilesListedOnStandardInput) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("sub/b.pas", kKorean);
  Result r = RunCli({"--files-from", "-"}, dir / "a.pas" + "\r\n\r\n" + dir / "sub/b.pas");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir / "a.pas" + kName949 + dir / "sub/b.pas" + kName949 + "OK\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "sub/b.pas"), kConverted);
}

TEST(CliTest, NamesThatAreNotUtf8RoundTrip) {
  TempDir dir;
  const std::string name = dir / "\xFF\xC3(\xB0.pas";
  test::WriteBytes(name, kKorean);
  Result r = RunCli({"-s", "-c", "949", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, name + kName949 + "OK\n");
  EXPECT_EQ(ReadBytes(name + ".Unicode"), kConverted);
  EXPECT_EQ(ReadBytes(name), kKorean);
}

TEST(CliTest, FailureEndsTheRunWithTheErrorBoxText) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  Result r = RunCli({dir / "a.pas", dir / "missing.pas", dir / "b.pas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dir / "a.pas" + kName949);
  EXPECT_EQ(r.err,
            "Cannot open file \"" + dir / "missing.pas" + "\". No such file or directory.\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "b.pas"), kKorean);
}

TEST(CliTest, CodePageValueMayLookLikeAnOption) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  Result r = RunCli({"-c", "-949", "--", dir / "a.pas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Invalid code page.\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
}

TEST(CliTest, TextThatIsNotANumberMeans936) {
  TempDir dir;
  dir.Write("a.txt", "\xC4\xE3");
  Result r = RunCli({"--code-page=abc", dir / "a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir / "a.txt" + "-936   (ANSI/OEM - Simplified Chinese GBK)\nOK\n");
}

TEST(CliTest, UsageErrors) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--bogus", "x"},
                                             {"-c"},
                                             {"--files-from"},
                                             {"--list", "x"},
                                             {"--check", "--list", "--folder", "x"},
                                             {"-c", "auto:949,x", "a"},
                                             {"-c", "auto:", "a"}}) {
    Result r = RunCli(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: cp2utf16-cli"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTest, InformationOptions) {
  Result version = RunCli({"--version"});
  EXPECT_EQ(version.out, "cp2utf16-cli 1.0.0\n");
  Result help = RunCli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--code-page", "--suffix", "--strict", "--check", "--keep-going",
                             "--skip-converted", "--files-from", "--null", "--folder", "--filter",
                             "--recursive", "--list", "--code-pages", "--version", "auto:LIST"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  Result pages = RunCli({"--code-pages"});
  EXPECT_EQ(pages.status, 0);
  for (const char* line :
       {"1200  (Unicode)\n", "1201  (Unicode - Big-Endian)\n", "949   (ANSI/OEM - Korean)\n",
        "1251  (ANSI - Cyrillic)\n", "65001 (UTF-8)\n"}) {
    EXPECT_NE(pages.out.find(line), std::string::npos) << line;
  }
}

TEST(CliTest, ScansAFolderLikeTheScanButton) {
  TempDir dir;
  dir.Write("b.pas", kKorean);
  dir.Write("A.PAS", kKorean);
  dir.Write("c.txt", "x");
  dir.Write("sub/d.pas", kKorean);
  Result list = RunCli({"--folder", dir.path(), "--recursive", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, dir / "A.PAS\n" + dir / "b.pas\n" + dir / "sub/d.pas\n");
  EXPECT_EQ(ReadBytes(dir / "b.pas"), kKorean);

  Result run = RunCli({"--folder", dir.path(), "--filter", "*.pas", "-s"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, dir / "A.PAS" + kName949 + dir / "b.pas" + kName949 + "OK\n");
  EXPECT_EQ(ReadBytes(dir / "b.pas.Unicode"), kConverted);
  EXPECT_EQ(dir.Names("sub"), std::vector<std::string>{"d.pas"});
}

// A tree of legacy files in several code pages, a UTF-8 file, a converted one, a binary one and
// a subfolder, all matching the filter.
struct Tree {
  TempDir dir;
  Tree() {
    const std::string data = CP2_TEST_DATA "/detect/";
    dir.Write("ko.pas", ReadBytes(data + "949-ko-plain-00.txt"));
    dir.Write("ru.pas", ReadBytes(data + "1251-ru-plain-00.txt"));
    dir.Write("sub.pas/zh.pas", ReadBytes(data + "936-zh_CN-plain-00.txt"));
    dir.Write("utf8.pas", ReadBytes(data + "65001-ja-plain-00.txt"));
    dir.Write("done.pas", kConverted);
  }
  std::string Snapshot() const {
    std::string all;
    for (const char* name : {"ko.pas", "ru.pas", "sub.pas/zh.pas", "utf8.pas", "done.pas"})
      all += ReadBytes(dir / name) + "|";
    return all + std::to_string(dir.Names().size()) + std::to_string(dir.Names("sub.pas").size());
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(CliOptions, CheckATreeBeforeConvertingIt) {
  Tree t;
  const std::string before = t.Snapshot();
  Result r = RunCli(
      {"--check", "-c", "auto", "--folder", t.dir.path(), "--filter", "*.pas", "--recursive"});
  EXPECT_EQ(r.status, 1) << r.err;  // the converted file is not lossless
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], t.dir / "done.pas-auto: already converted (UTF-16LE with a byte-order mark)");
  EXPECT_TRUE(lines[1].starts_with(t.dir / "ko.pas-949   (ANSI/OEM - Korean): lossless, chosen"));
  EXPECT_TRUE(lines[2].starts_with(t.dir / "ru.pas-1251  (ANSI - Cyrillic): lossless, chosen"));
  EXPECT_TRUE(lines[3].starts_with(t.dir / "utf8.pas-65001 (UTF-8): lossless, chosen"));
  EXPECT_TRUE(lines[4].starts_with(t.dir / "sub.pas/zh.pas-936 ")) << lines[4];
  EXPECT_EQ(lines[5],
            "Checked 5 files: 4 lossless, 0 pure ASCII, 0 not lossless, 0 with a NUL, "
            "1 already converted, 0 unreadable");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(t.Snapshot(), before);

  r = RunCli(
      {"--check", "-c", "auto", "--skip-converted", "--folder", t.dir.path(), "--recursive"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("already converted (UTF-16LE with a byte-order mark), skipped\n"),
            std::string::npos);

  r = RunCli({"--check", "-c", "949", t.dir / "ko.pas", t.dir / "ru.pas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out)[0],
            t.dir / "ko.pas" + kName949.substr(0, kName949.size() - 1) + ": lossless");
  EXPECT_EQ(t.Snapshot(), before);
}

TEST(CliOptions, AutoStrictKeepGoingAndSkipConvertTheTree) {
  Tree t;
  test::WriteBytes(t.dir / "bad.pas", "x\0y"s);
  Result r = RunCli({"-c", "auto:949,1251,65001", "--strict", "--keep-going", "--skip-converted",
                     "-s", "--folder", t.dir.path(), "--filter", "*.pas", "--recursive"});
  EXPECT_EQ(r.status, 1);
  // Without 936 among the candidates, the Chinese file reads best as Korean.
  EXPECT_EQ(r.out, t.dir / "done.pas: skipped, already converted\n" + t.dir / "ko.pas" + kName949 +
                       t.dir / "ru.pas-1251  (ANSI - Cyrillic)\n" +
                       t.dir / "utf8.pas-65001 (UTF-8)\n" + t.dir / "sub.pas/zh.pas" + kName949 +
                       "Converted 4 files, 1 failed, 1 skipped\n");
  // Under --keep-going each failure begins with the file it belongs to.
  EXPECT_EQ(r.err, t.dir / "bad.pas: Cannot convert file \"" + t.dir / "bad.pas" +
                       "\". It contains a NUL character.\n");
  EXPECT_EQ(ReadBytes(t.dir / "utf8.pas.Unicode").substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(ReadBytes(t.dir / "done.pas"), kConverted);
  EXPECT_EQ(t.dir.Names(), (std::vector<std::string>{"bad.pas", "done.pas", "ko.pas",
                                                     "ko.pas.Unicode", "ru.pas", "ru.pas.Unicode",
                                                     "sub.pas", "utf8.pas", "utf8.pas.Unicode"}));
}

// What the former parser did with option values and repeated options.
TEST(CliOptions, ValuesAndRepeatsAsBefore) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  dir.Write("c.pas", kKorean);
  dir.Write("list", dir / "b.pas\n");
  dir.Write("empty", "");
  Result r = RunCli({"-c", "936", "--files-from", dir / "list", dir / "a.pas", "--files-from",
                     dir / "empty", "--code-page=949", "-s", "-s", "--", dir / "c.pas"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir / "a.pas" + kName949 + dir / "c.pas" + kName949 + dir / "b.pas" + kName949 +
                       "OK\n");
}

TEST(CliOptions, FolderConvertsFilesAndPassesFoldersOver) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Mkdir("sub");
  Result list = RunCli({"--folder", dir.path(), "--filter", "*", "--list"});
  EXPECT_EQ(list.out, dir / ".\n" + dir / "..\n" + dir / "a.pas\n" + dir / "sub\n");
  Result run = RunCli({"--folder", dir.path(), "--filter", "*"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, dir / "a.pas" + kName949 + "OK\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kConverted);
}

TEST(CliOptions, KeepGoingEndsWithASummary) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("c.pas", kKorean);
  Result r = RunCli({"--keep-going", dir / "a.pas", dir / "missing.pas", dir / "c.pas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dir / "a.pas" + kName949 + dir / "c.pas" + kName949 +
                       "Converted 2 files, 1 failed, 0 skipped\n");
  EXPECT_EQ(r.err, dir / "missing.pas: Cannot open file \"" + dir / "missing.pas" +
                       "\". No such file or directory.\n");
  EXPECT_EQ(ReadBytes(dir / "c.pas"), kConverted);
  r = RunCli({"--keep-going", "--skip-converted", dir / "a.pas"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dir /
                       "a.pas: skipped, already converted\nConverted 0 files, 0 failed, 1 "
                       "skipped\nOK\n");
}

TEST(CliOptions, StrictRefusesWhatWouldBeLost) {
  TempDir dir;
  dir.Write("a.pas", "ok\r\n\xB0\xA1\xB0\r\n");
  Result r = RunCli({"--strict", dir / "a.pas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Cannot convert file \"" + dir / "a.pas" +
                       "\". Line 2, byte 6 is not valid in code page 949.\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "ok\r\n\xB0\xA1\xB0\r\n");
  EXPECT_EQ(dir.Names().size(), 1u);
}

}  // namespace
}  // namespace cp2::cli
