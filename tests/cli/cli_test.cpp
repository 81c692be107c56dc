// End-to-end runs of cp2utf16-cli.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace cp2::cli {
namespace {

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
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus", "x"}, {"-c"}, {"--files-from"}, {"--list", "x"}}) {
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
  EXPECT_NE(help.out.find("--code-page"), std::string::npos);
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

}  // namespace
}  // namespace cp2::cli
