// End-to-end runs of cp2utf16-cli.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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

// Runs the program with `args`, feeding `input` on standard input; as user nobody when asked
// (status 126 when that cannot be arranged).
Result RunCli(const std::vector<std::string>& args, const std::string& input = "",
              bool asNobody = false) {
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
    if (asNobody && !test::BecomeNobody()) _exit(126);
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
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

// "prog: FILE: what went wrong", the file named once, as the user gave it.
TEST(CliTest, FailureEndsTheRunNamingTheFile) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  Result r = RunCli({dir / "a.pas", dir / "missing.pas", dir / "b.pas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dir / "a.pas" + kName949);
  EXPECT_EQ(r.err,
            "cp2utf16-cli: " + dir / "missing.pas" + ": cannot open: No such file or directory\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "b.pas"), kKorean);
}

// A number that is no code page here is refused before anything is read, with the number.
TEST(CliTest, CodePageValueMayLookLikeAnOption) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  Result r = RunCli({"-c", "-949", "--", dir / "a.pas"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "cp2utf16-cli: --code-page: \"-949\" is not an accepted code page number (see "
            "--code-pages)\nTry 'cp2utf16-cli --help' for more information.\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
}

// One line says what is wrong, the next where to read more; nothing is touched.
TEST(CliTest, UsageErrors) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  const std::string a = dir / "a.pas";
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{}, "no files given"},
      {{"--bogus", a}, "unknown option --bogus"},
      {{"-c"}, "--code-page needs a value"},
      {{"--files-from"}, "--files-from needs a value"},
      {{"--folder"}, "--folder needs a value"},
      {{"-c", "99999", a},
       "--code-page: \"99999\" is not an accepted code page number (see --code-pages)"},
      {{"-c", "0x7FFFFFFF", a},
       "--code-page: \"2147483647\" is not an accepted code page number (see --code-pages)"},
      // An empty value is an unset variable, never the root, every name or nothing.
      {{"--folder", ""}, "--folder: the folder name is empty"},
      {{"--folder=", "--list"}, "--folder: the folder name is empty"},
      {{""}, "a PATH is empty"},
      {{a, "", a}, "a PATH is empty"},
      {{"--folder", dir.path(), "--filter", ""}, "--filter: the pattern is empty"},
      {{"--files-from", ""}, "--files-from: the file name is empty"},
      {{"-c", "", a}, "--code-page: the code page is empty (see --code-pages)"},
      // The folder is --folder's; a pattern names files in it.
      {{"--folder", dir.path(), "--filter", "sub/*.pas"},
       "--filter: \"sub/*.pas\" holds a folder; name the folder with --folder and the files "
       "with --filter"},
      {{"--folder", dir.path(), "--filter", "/*", "--list"},
       "--filter: \"/*\" holds a folder; name the folder with --folder and the files with "
       "--filter"},
      // On/off options take no value, in no form.
      {{"--suffix=no", a}, "--suffix takes no value"},
      {{"-s=no", a}, "-s takes no value"},
      {{"--recursive=7", "--folder", dir.path()}, "--recursive takes no value"},
      {{"--help=x"}, "--help takes no value"},
      {{"--check=", a}, "--check takes no value"},
      {{"--null=0", a}, "--null takes no value"},
      {{"--check", "--list", "--folder", dir.path()}, "--check excludes --list"},
      {{"-c", "auto:949,x", a},
       "--code-page: \"x\" in \"auto:949,x\" is not an accepted code page number (see "
       "--code-pages)"},
      {{"-c", "auto:", a},
       "--code-page: \"\" in \"auto:\" is not an accepted code page number (see --code-pages)"},
      // Text that is no number is not taken for 936 as the window's box takes it.
      {{"-c", "auot", a},
       "--code-page: \"auot\" is not a code page number, auto or auto:LIST (see --code-pages)"},
      {{"-c", "Auto", a},
       "--code-page: \"Auto\" is not a code page number, auto or auto:LIST (see --code-pages)"},
      {{"--code-page=AUTO", a},
       "--code-page: \"AUTO\" is not a code page number, auto or auto:LIST (see --code-pages)"},
      // Options that would do nothing.
      {{"--recursive", a}, "--recursive needs --folder"},
      {{"--filter", "*", a}, "--filter needs --folder"},
      {{"--list", a}, "--list needs --folder"},
      {{"--folder", dir.path(), "--list", a},
       "--list prints what --folder finds; it takes no PATH or --files-from"},
      {{"--folder", dir.path(), "--list", "--files-from", "-"},
       "--list prints what --folder finds; it takes no PATH or --files-from"},
      {{"--folder", dir.path(), "--list", "-s"}, "--suffix does nothing with --list"},
      {{"--folder", dir.path(), "--list", "-c", "936"}, "--code-page does nothing with --list"},
      {{"--check", "--strict", a}, "--strict does nothing with --check"},
      {{"--check", "--keep-going", a}, "--keep-going does nothing with --check"},
      {{"-c", "auto", "--strict", a},
       "--strict does nothing with -c auto: a candidate is taken only without loss"},
      {{"--code-pages", a}, "--code-pages takes no PATH"},
      {{"--code-pages", "-c", "949"}, "--code-pages takes no other option: --code-page"},
  };
  for (const auto& c : cases) {
    Result r = RunCli(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err,
              "cp2utf16-cli: " + c.why + "\nTry 'cp2utf16-cli --help' for more information.\n")
        << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadBytes(a), kKorean);
}

// A list that cannot be read says which and why; nothing is converted.
TEST(CliTest, AListThatCannotBeReadIsNamedWithTheReason) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  const struct {
    std::string list, reason;
  } cases[] = {{dir.path(), "Is a directory"}, {dir / "missing", "No such file or directory"}};
  for (const auto& c : cases) {
    Result r = RunCli({dir / "a.pas", "--files-from", c.list});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cp2utf16-cli: " + c.list + ": cannot read the list: " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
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
  // A terminal of 80 columns shows it whole; it ends with four examples, each a line that
  // says what it does and the commands under it.
  for (const std::string& line : Lines(help.out)) EXPECT_LE(line.size(), 80u) << line;
  const size_t examples = help.out.find("\nExamples:\n");
  ASSERT_NE(examples, std::string::npos);
  size_t described = 0;
  for (const std::string& line : Lines(help.out.substr(examples + 11))) {
    EXPECT_TRUE(line.starts_with("  ")) << line;
    described += !line.starts_with("    ") && !line.empty();
  }
  EXPECT_EQ(described, 4u);
  Result pages = RunCli({"--code-pages"});
  EXPECT_EQ(pages.status, 0);
  for (const char* line :
       {"1200  (Unicode)\n", "1201  (Unicode - Big-Endian)\n", "949   (ANSI/OEM - Korean)\n",
        "1251  (ANSI - Cyrillic)\n", "65001 (UTF-8)\n"}) {
    EXPECT_NE(pages.out.find(line), std::string::npos) << line;
  }
  // The pages ICU opens but reads otherwise than Windows are left out, and the help says so.
  for (const char* left : {"50225", "52936"}) {
    EXPECT_EQ(pages.out.find(left), std::string::npos) << left;
    EXPECT_NE(help.out.find(left), std::string::npos) << left;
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
  EXPECT_TRUE(lines[3].starts_with(t.dir / "utf8.pas-65001 (UTF-8): lossless, valid UTF-8 of "));
  EXPECT_TRUE(lines[4].starts_with(t.dir / "sub.pas/zh.pas-936 ")) << lines[4];
  EXPECT_EQ(lines[5],
            "Checked 5 files: 4 lossless, 0 pure ASCII, 0 not lossless, 0 undecided, 0 with a NUL, "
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
  Result r = RunCli({"-c", "auto:949,1251,65001", "--keep-going", "--skip-converted", "-s",
                     "--folder", t.dir.path(), "--filter", "*.pas", "--recursive"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, t.dir / "done.pas: skipped, already converted\n" + t.dir / "ko.pas" + kName949 +
                       t.dir / "ru.pas-1251  (ANSI - Cyrillic)\n" +
                       t.dir / "utf8.pas-65001 (UTF-8)\n" +
                       "Converted 3 files, 2 failed, 1 skipped\n");
  // Each failure names the file it belongs to, once. Without 936 among the candidates, the
  // Chinese file's best reading, Korean, is no Korean text: it is refused.
  EXPECT_EQ(r.err, "cp2utf16-cli: " + t.dir / "bad.pas" +
                       ": cannot convert: It contains a NUL character\ncp2utf16-cli: " +
                       t.dir / "sub.pas/zh.pas" +
                       ": cannot convert: Code page: no candidate reads as text of its language: "
                       "the best, 949, costs 24.2 bits a character, at most 18.0 taken\n");
  EXPECT_EQ(ReadBytes(t.dir / "utf8.pas.Unicode").substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(ReadBytes(t.dir / "done.pas"), kConverted);
  EXPECT_EQ(t.dir.Names(), (std::vector<std::string>{"bad.pas", "done.pas", "ko.pas",
                                                     "ko.pas.Unicode", "ru.pas", "ru.pas.Unicode",
                                                     "sub.pas", "utf8.pas", "utf8.pas.Unicode"}));
}

// Option values in each form and repeated options: the last code page counts, and the paths
// given as arguments come before those of the lists.
TEST(CliOptions, LastCodePageCountsAndArgumentsComeBeforeLists) {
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
  EXPECT_EQ(r.err,
            "cp2utf16-cli: " + dir / "missing.pas" + ": cannot open: No such file or directory\n");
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
  EXPECT_EQ(r.err, "cp2utf16-cli: " + dir / "a.pas" +
                       ": cannot convert: Line 2, byte 6 is not valid in code page 949\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "ok\r\n\xB0\xA1\xB0\r\n");
  EXPECT_EQ(dir.Names().size(), 1u);
}

// A scan that cannot start is a failure with the system's reason, whatever is asked of it.
TEST(CliScan, AFolderThatCannotBeListedFailsBeforeAnything) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  const struct {
    std::string folder, reason;
  } folders[] = {{dir / "missing", "No such file or directory"},
                 {dir / "a.pas", "Not a directory"}};
  for (const auto& f : folders) {
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{}, {"--list"}, {"--check"}, {"--recursive"}}) {
      std::vector<std::string> args = {"--folder", f.folder, dir / "a.pas"};
      if (extra == std::vector<std::string>{"--list"}) args.pop_back();
      args.insert(args.end(), extra.begin(), extra.end());
      Result r = RunCli(args);
      EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
      EXPECT_EQ(r.out, "") << testing::PrintToString(args);
      EXPECT_EQ(r.err, "cp2utf16-cli: " + f.folder + ": cannot open: " + f.reason + "\n");
    }
  }
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
}

// As find does: what can be read is listed, checked or converted, the rest is reported, and
// the exit status says the work is not whole.
TEST(CliScan, AFolderThatCannotBeReadIsReportedAndFailsTheRun) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("locked/b.pas", kKorean);
  dir.Write("open/c.pas", kKorean);
  // Names that may be read but not entered: neither its file nor its subfolder can be reached.
  dir.Write("names/d.pas", kKorean);
  dir.Write("names/inner/e.pas", kKorean);
  ASSERT_EQ(chmod((dir / "locked").c_str(), 0700), 0);
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  // Nobody may convert what it can read; the locked folder stays root's.
  for (const char* name : {"", "/a.pas", "/open", "/open/c.pas", "/names"})
    ASSERT_EQ(chown((dir.path() + name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod((dir / "names").c_str(), 0444), 0);
  const std::string locked = "cp2utf16-cli: " + dir / "locked" +
                             ": cannot open: Permission denied\ncp2utf16-cli: " + dir / "names" +
                             ": cannot open: Permission denied\n";
  Result list = RunCli({"--folder", dir.path(), "--recursive", "--list"}, "", true);
  if (list.status == 126) GTEST_SKIP() << "cannot run as user nobody here";
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, dir / "a.pas\n" + dir / "open/c.pas\n");
  EXPECT_EQ(list.err, locked);

  Result check = RunCli({"--check", "--folder", dir.path(), "--recursive"}, "", true);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(Lines(check.out).size(), 3u) << check.out;
  EXPECT_TRUE(check.out.ends_with(", 2 folders not read\n")) << check.out;
  EXPECT_EQ(check.err, locked);

  Result run = RunCli({"--folder", dir.path(), "--recursive"}, "", true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, dir / "a.pas" + kName949 + dir / "open/c.pas" + kName949);  // no OK
  EXPECT_EQ(run.err, locked);
  EXPECT_EQ(ReadBytes(dir / "open/c.pas"), kConverted);

  // The summary counts what the exit status counts.
  Result kept =
      RunCli({"--keep-going", "--skip-converted", "--folder", dir.path(), "--recursive"}, "", true);
  EXPECT_EQ(kept.status, 1);
  EXPECT_TRUE(kept.out.ends_with("Converted 0 files, 0 failed, 2 skipped, 2 folders not read\n"))
      << kept.out;
  ASSERT_EQ(chmod((dir / "names").c_str(), 0755), 0);  // so that the folder can be removed
}

TEST(CliScan, AScanThatMatchesNothingSaysSo) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("sub/b.pas", kKorean);
  Result r = RunCli({"--folder", dir.path(), "--filter", "*.dpr", "--recursive"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.err, "cp2utf16-cli: " + dir.path() +
                       ": nothing there or in its subfolders matches \"*.dpr\"\n");
  r = RunCli({"--folder", dir.path(), "--filter", "*.dpr", "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cp2utf16-cli: " + dir.path() + ": nothing matches \"*.dpr\"\n");
}

// Every file would fail alike: one failure, before anything is done.
TEST(CliOptions, AnInvalidCodePageEndsAKeptGoingRunAtOnce) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  Result r = RunCli({"--keep-going", "-c", "-949", dir / "a.pas", dir / "b.pas"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("cp2utf16-cli: --code-page: \"-949\" is not an accepted")) << r.err;
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
}

// A converted empty file is FF FE alone: converting it again would make two characters of it.
TEST(CliOptions, AConvertedEmptyFileIsAlreadyConverted) {
  TempDir dir;
  dir.Write("empty.pas", "\xFF\xFE");
  for (const char* page : {"1251", "949", "65001", "auto"}) {
    Result r = RunCli({"-c", page, dir / "empty.pas"});
    EXPECT_EQ(r.status, 1) << page;
    EXPECT_EQ(r.err,
              "cp2utf16-cli: " + dir / "empty.pas" + ": cannot convert: It is already converted\n")
        << page;
  }
  // Read as UTF-16LE it is the empty text it stands for, and stays what it is.
  Result same = RunCli({"-c", "1200", dir / "empty.pas"});
  EXPECT_EQ(same.status, 0) << same.err;
  Result skip = RunCli({"-c", "1251", "--skip-converted", dir / "empty.pas"});
  EXPECT_EQ(skip.status, 0);
  EXPECT_EQ(skip.out, dir / "empty.pas: skipped, already converted\nOK\n");
  EXPECT_EQ(ReadBytes(dir / "empty.pas"), "\xFF\xFE");
}

TEST(CliOptions, SkipConvertedSkipsWhateverTheCodePage) {
  TempDir dir;
  dir.Write("done.pas", kConverted);
  for (const char* page : {"1200", "auto:1200,949"}) {
    Result r = RunCli({"-c", page, "--skip-converted", dir / "done.pas"});
    EXPECT_EQ(r.status, 0) << page << r.err;
    EXPECT_EQ(r.out, dir / "done.pas: skipped, already converted\nOK\n") << page;
    Result check = RunCli({"--check", "-c", page, "--skip-converted", dir / "done.pas"});
    EXPECT_EQ(check.status, 0) << page << check.out;
    EXPECT_NE(check.out.find(": already converted (UTF-16LE with a byte-order mark), skipped\n"),
              std::string::npos)
        << check.out;
  }
  EXPECT_EQ(ReadBytes(dir / "done.pas"), kConverted);
}

// A target the real run would refuse is refused by the run before anything is written, and
// reported by the check, which writes nothing.
TEST(CliOptions, TargetsTheRunWouldRefuse) {
  TempDir dir;
  for (const char* name : {"folder", "dangling", "link", "hard", "fine"})
    dir.Write(std::string(name) + ".pas", kKorean);
  dir.Mkdir("folder.pas.Unicode");
  ASSERT_EQ(symlink("nowhere", (dir / "dangling.pas.Unicode").c_str()), 0);
  ASSERT_EQ(symlink("link.pas", (dir / "link.pas.Unicode").c_str()), 0);
  ASSERT_EQ(link((dir / "hard.pas").c_str(), (dir / "hard.pas.Unicode").c_str()), 0);
  const struct {
    std::string name, reason;
  } refused[] = {{"folder.pas", "Is a directory"},
                 {"dangling.pas", "No such file or directory"},
                 {"link.pas", "It leads to the file being converted"},
                 {"hard.pas", "It leads to the file being converted"}};
  std::string failures;
  for (const auto& t : refused) {
    const std::string source = dir / t.name;
    const std::string failure =
        "cp2utf16-cli: " + source + ".Unicode: cannot create: " + t.reason + "\n";
    failures += failure;
    Result r = RunCli({"-s", source});
    EXPECT_EQ(r.status, 1) << t.name;
    EXPECT_EQ(r.err, failure);
    EXPECT_EQ(ReadBytes(source), kKorean) << t.name;
  }
  Result check = RunCli({"--check", "-s", dir / "folder.pas", dir / "dangling.pas",
                         dir / "link.pas", dir / "hard.pas", dir / "fine.pas"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, failures);
  EXPECT_EQ(check.out, dir / "fine.pas" + kName949.substr(0, kName949.size() - 1) +
                           ": lossless\nChecked 5 files: 1 lossless, 0 pure ASCII, 0 not "
                           "lossless, 0 with a NUL, 0 already converted, 0 unreadable, 4 with a "
                           "target that cannot be written\n");
  EXPECT_EQ(dir.Names().size(), 9u);
}

// A file its user may write in a folder that takes no new file: the run needs a new file
// beside it either way (the new copy, or the backup of a rewrite in place), so the check says
// what the run will say, and both name the folder.
TEST(CliOptions, AFolderThatTakesNoNewFileIsNamed) {
  TempDir dir;
  dir.Write("w.pas", kKorean);
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  ASSERT_EQ(chown((dir / "w.pas").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string failure = "cp2utf16-cli: " + dir / "w.pas" + ": cannot create: its folder \"" +
                              dir.path() + "\" takes no new file: Permission denied\n";
  Result check = RunCli({"--check", dir / "w.pas"}, "", true);
  if (check.status == 126) GTEST_SKIP() << "cannot run as user nobody here";
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, failure);
  for (const char* suffix : {"", "-s"}) {
    std::vector<std::string> args = {dir / "w.pas"};
    if (*suffix) args.insert(args.begin(), suffix);
    Result run = RunCli(args, "", true);
    EXPECT_EQ(run.status, 1) << suffix;
    EXPECT_EQ(run.err, *suffix ? "cp2utf16-cli: " + dir / "w.pas.Unicode" +
                                     ": cannot create: its folder \"" + dir.path() +
                                     "\" takes no new file: Permission denied\n"
                               : failure);
  }
  EXPECT_EQ(ReadBytes(dir / "w.pas"), kKorean);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"w.pas"});
}

// A file of several links is rewritten in place under a record in the journal: a journal that
// cannot take one fails the check as it fails the run. The run says so of the run's own record,
// the first it cannot keep.
TEST(CliOptions, AJournalThatCannotKeepARecordFailsTheCheckToo) {
  TempDir dir, state;
  dir.Write("a.pas", kKorean);
  ASSERT_EQ(link((dir / "a.pas").c_str(), (dir / "b.pas").c_str()), 0);
  state.Write("cp2utf16", "a file where the journal's folder would be");
  const char* before = std::getenv("XDG_STATE_HOME");
  const std::string saved = before ? before : "";
  setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  Result check = RunCli({"--check", dir / "a.pas"});
  Result run = RunCli({dir / "a.pas"});
  setenv("XDG_STATE_HOME", saved.c_str(), 1);
  auto failure = [&](const char* what) {
    return "cp2utf16-cli: " + dir / "a.pas" + ": cannot create: No record of the " + what +
           " can be kept in \"" + state / "cp2utf16" + "\": Not a directory\n";
  };
  EXPECT_EQ(check.status, 1);
  // The run's record first, once for the run; then the file's rewrite record.
  EXPECT_EQ(check.err, "cp2utf16-cli: No record of the run can be kept in \"" + state / "cp2utf16" +
                           "\": Not a directory\n" + failure("rewrite"));
  EXPECT_NE(check.out.find(", no record of the run can be kept\n"), std::string::npos) << check.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failure("run"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
}

// A journal folder that cannot take the run's record, which a run would find at each file, is
// named once by the check; a run that keeps no records (CP2UTF16_KEEP_RUNS=0) needs none.
TEST(CliOptions, TheCheckSaysOnceThatNoRecordOfTheRunCanBeKept) {
  TempDir dir, state;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  state.Write("cp2utf16", "a file where the journal's folder would be");
  const char* before = std::getenv("XDG_STATE_HOME");
  const std::string saved = before ? before : "";
  setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  Result check = RunCli({"--check", "-c", "949", dir / "a.pas", dir / "b.pas"});
  setenv("CP2UTF16_KEEP_RUNS", "0", 1);
  Result unrecorded = RunCli({"--check", "-c", "949", dir / "a.pas", dir / "b.pas"});
  unsetenv("CP2UTF16_KEEP_RUNS");
  setenv("XDG_STATE_HOME", saved.c_str(), 1);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "cp2utf16-cli: No record of the run can be kept in \"" + state / "cp2utf16" +
                           "\": Not a directory\n");
  EXPECT_NE(check.out.find("Checked 2 files: 2 lossless, 0 pure ASCII, 0 not lossless, 0 with a "
                           "NUL, 0 already converted, 0 unreadable, no record of the run can be "
                           "kept\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(unrecorded.status, 0) << unrecorded.err;
  EXPECT_EQ(unrecorded.err, "");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
}

// Notepad's "한국어" has a byte-order mark and no zero byte: it is converted text in every mode,
// never decoded as a code page.
TEST(CliOptions, UTF16WithAMarkIsNeverReadAsACodePage) {
  const std::string notepad = test::Hex("FF FE 5C D5 6D AD B4 C5");
  const struct {
    std::vector<std::string> options;
    int status;
    std::string out, err;  // "@" stands for the file's path
  } cases[] = {
      {{"-c", "949"}, 1, "", "cp2utf16-cli: @: cannot convert: It is already converted\n"},
      {{"-c", "949", "-s"}, 1, "", "cp2utf16-cli: @: cannot convert: It is already converted\n"},
      {{"-c", "1252", "--strict"},
       1,
       "",
       "cp2utf16-cli: @: cannot convert: It is already converted\n"},
      {{"-c", "auto"}, 1, "", "cp2utf16-cli: @: cannot convert: It is already converted\n"},
      {{"-c", "949", "--skip-converted"}, 0, "@: skipped, already converted\nOK\n", ""},
      {{"--check", "-c", "949"},
       1,
       "@-949   (ANSI/OEM - Korean): already converted (UTF-16LE with a byte-order mark)\n"
       "Checked 1 file: 0 lossless, 0 pure ASCII, 0 not lossless, 0 with a NUL, 1 already "
       "converted, 0 unreadable\n",
       ""},
  };
  auto fill = [](std::string text, const std::string& path) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
    return text;
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("k.txt", notepad);
    std::vector<std::string> args = c.options;
    args.push_back(dir / "k.txt");
    Result r = RunCli(args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(args);
    EXPECT_EQ(r.out, fill(c.out, dir / "k.txt")) << testing::PrintToString(args);
    EXPECT_EQ(r.err, fill(c.err, dir / "k.txt")) << testing::PrintToString(args);
    EXPECT_EQ(ReadBytes(dir / "k.txt"), notepad);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"k.txt"});
  }
}

// A link, a hard link and the same path again lead to a file the run already wrote: each is
// logged as that file and passed over, and the run goes on to the files after it.
TEST(CliOptions, ASecondPathToAWrittenFileIsPassedOver) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("c.pas", kKorean);
  ASSERT_EQ(symlink("a.pas", (dir / "b.pas").c_str()), 0);
  ASSERT_EQ(link((dir / "c.pas").c_str(), (dir / "d.pas").c_str()), 0);
  Result r = RunCli({"--folder", dir.path(), dir / "a.pas"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto same = [&](const std::string& path, const std::string& written) {
    return path + ": skipped, same file as \"" + written + "\", written by this run\n";
  };
  EXPECT_EQ(r.out, dir / "a.pas" + kName949 + same(dir / "b.pas", dir / "a.pas") + dir / "c.pas" +
                       kName949 + same(dir / "d.pas", dir / "c.pas") +
                       same(dir / "a.pas", dir / "a.pas") + "OK\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "c.pas"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "d.pas"), kConverted);
}

// With -0 every line on standard output ends with a NUL byte, so a name may hold a line break.
TEST(CliOptions, NullEndsEveryLineOfOutput) {
  TempDir dir;
  const std::string name = dir / "two\nlines.pas";
  test::WriteBytes(name, kKorean);
  Result check = RunCli({"--check", "-0", "--files-from", "-"}, name + '\0');
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, name + kName949.substr(0, kName949.size() - 1) + ": lossless" + '\0' +
                           "Checked 1 file: 1 lossless, 0 pure ASCII, 0 not lossless, 0 with a "
                           "NUL, 0 already converted, 0 unreadable" +
                           '\0');
  Result run = RunCli({"-0", "--keep-going", "--files-from", "-"}, name + '\0');
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, name + kName949.substr(0, kName949.size() - 1) + '\0' +
                         "Converted 1 file, 0 failed, 0 skipped" + '\0' + "OK" + '\0');
}

// A choice too close to call is no loss of bytes: it is counted apart.
TEST(CliOptions, CheckCountsUndecidedFilesApart) {
  TempDir dir;
  dir.Write("a.pas", "{ \xE8 }\r\n");  // "è" or the Russian word "и"
  Result r = RunCli({"--check", "-c", "auto:1251,1252", dir / "a.pas"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
  EXPECT_TRUE(Lines(r.out)[0].starts_with(dir / "a.pas-auto: too close to call")) << r.out;
  EXPECT_EQ(Lines(r.out)[1],
            "Checked 1 file: 0 lossless, 0 pure ASCII, 0 not lossless, 1 undecided, 0 with a "
            "NUL, 0 already converted, 0 unreadable");
}

}  // namespace
}  // namespace cp2::cli
