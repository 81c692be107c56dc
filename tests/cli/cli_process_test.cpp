// cp2utf16-cli under the conditions a run meets outside a test: signals, closed pipes, full
// output, tight limits, and lists that hold odd names.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "support/test_support.h"

namespace cp2::cli {
namespace {

using test::ReadBytes;
using test::TempDir;

// The legacy bytes the tests put in their files; a run that converts one turns these bytes into
// kConverted, as FewDescriptorsConvertEveryFile checks file by file.
const std::string kKorean = "\xB0\xA1\n";
const std::string kConverted = test::Hex("FF FE 00 AC 0D 00 0A 00");

// Starts the program with `args`; `setup` runs in the child before it starts (descriptors,
// limits). Standard input is /dev/null unless `setup` says otherwise.
pid_t Start(const std::vector<std::string>& args, const std::function<void()>& setup) {
  // The parent gets the pid back at once and must reap it with Wait; only the child goes on to set
  // up descriptors and exec the program.
  pid_t pid = fork();
  if (pid == 0) {
    // Standard input is set first, so a setup that redirects it, as NulSeparatedLists does,
    // replaces /dev/null instead of being replaced by it.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    // Setup runs in the forked child, so the descriptors and limits it changes apply to the
    // program and never to the test process.
    setup();
    // argv[0] is the program's own path, then each argument in order, then the nullptr that execv
    // needs to find the end.
    std::vector<char*> argv{const_cast<char*>(CP2_CLI_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(CP2_CLI_PATH, argv.data());
    // Reached only when execv fails; _exit leaves the test's atexit handlers and shared stdio
    // buffers alone, and 127 is the shell's status for a command that could not be run.
    _exit(127);
  }
  return pid;
}

// Returns the raw status, to be read with WIFEXITED and WEXITSTATUS, or with WIFSIGNALED and
// WTERMSIG.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Standard error of the child goes to `err`, standard output to `out`.
std::function<void()> Outputs(const std::string& out, const std::string& err) {
  // The lambda captures copies of the paths, because callers pass temporaries such as io / "out".
  return [=] {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
  };
}

// Writes `count` files f0.txt, f1.txt and so on with the same content, and returns their full
// paths in that order.
std::vector<std::string> Files(const TempDir& dir, int count, const std::string& content) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    dir.Write(name, content);
    paths.push_back(dir / name);
  }
  return paths;
}

TEST(CliProcess, LogThatCannotBeWrittenIsAFailure) {
  TempDir dir, io;
  dir.Write("a.pas", kKorean);
  // Every one of these modes writes to standard output, so /dev/full makes each fail alike: status
  // 1 and the same message.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir / "a.pas"},
        std::vector<std::string>{"--folder", dir.path(), "--list"},
        std::vector<std::string>{"--code-pages"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--version"}}) {
    SCOPED_TRACE(args[0]);
    // /dev/full opens without trouble but refuses each write with ENOSPC, which gives the message
    // checked below.
    const int status = Wait(Start(args, Outputs("/dev/full", io / "err")));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadBytes(io / "err"),
              "cp2utf16-cli: cannot write to standard output: No space left on device\n");
  }
  // Its log line could not be written, so the file was never saved.
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
}

TEST(CliProcess, ReaderThatGoesAwayEndsTheRunWithStatus1) {
  TempDir dir, io;
  // 200 files of 20001 bytes keep the run busy, so it still has lines to write after the reader is
  // gone.
  const std::vector<std::string> paths = Files(dir, 200, std::string(20000, 'x') + "\n");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = Start(paths, [&] {
    dup2(pipeFds[1], 1);
    // The child closes its copy of the read end; otherwise it would hold the pipe open itself, and
    // a later write would block instead of failing with EPIPE.
    close(pipeFds[0]);
    int e = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
  });
  // The parent drops its write end, so the program is the only writer and a read returns 0 once it
  // has ended.
  close(pipeFds[1]);
  char line[512];
  ASSERT_GT(read(pipeFds[0], line, sizeof line), 0);  // like `head -1`
  // Closing the last read end breaks the pipe; WIFEXITED is asserted, so the program must exit
  // with status 1 and not be ended by SIGPIPE.
  close(pipeFds[0]);
  const int status = Wait(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadBytes(io / "err"), "cp2utf16-cli: cannot write to standard output: Broken pipe\n");
  EXPECT_EQ(dir.Names().size(), paths.size());  // no temporary file stays
}

TEST(CliProcess, SignalsEndTheRunCleanly) {
  // Each file is 200001 bytes; a converted one is checked below at 2 + 2 × 200002 = 400006 bytes.
  const std::string original = std::string(200000, 'x') + "\n";
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir, io;
    const std::vector<std::string> paths = Files(dir, 100, original);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = Start(paths, [&] {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
    });
    close(pipeFds[1]);
    char line[512];
    // The first output shows that conversion has begun, so the signal lands in the middle of the
    // run.
    ASSERT_GT(read(pipeFds[0], line, sizeof line), 0);  // the run is under way
    kill(pid, signal);
    // The pipe is drained until end of file, so the program never blocks on a full pipe while it
    // ends, and the loop returns only after it has closed its output.
    while (read(pipeFds[0], line, sizeof line) > 0) {
    }
    close(pipeFds[0]);
    const int status = Wait(pid);
    // The status must show that the program died of this very signal, not that it exited with a
    // code.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(dir.Names().size(), paths.size());
    size_t converted = 0;
    for (const auto& path : paths) {
      const std::string bytes = ReadBytes(path);
      // Every file must be whole, either untouched or fully converted; at least one but not all
      // converted shows that the signal came half way.
      if (bytes != original) {
        ASSERT_EQ(bytes.size(), 2 + 2 * (original.size() + 1)) << path;
        ++converted;
      }
    }
    EXPECT_GE(converted, 1u);
    EXPECT_LT(converted, paths.size());
  }
}

// Starts the program on a pipe and kills it with SIGKILL once `lines` lines have come.
void KillAfterLines(const std::vector<std::string>& args, size_t lines) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = Start(args, [&] {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
  });
  close(pipeFds[1]);
  char buffer[4096];
  // One read may hold several lines or part of one, so the newlines are counted across reads until
  // `lines` have come.
  for (size_t seen = 0; seen < lines;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the program ended before " << lines << " lines";
    seen += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
  }
  // SIGKILL cannot be caught, so the program has no chance to tidy up, and the next undo must deal
  // with whatever it left.
  kill(pid, SIGKILL);
  // The read end is closed only after the kill, so the program is ended by SIGKILL and not by a
  // broken pipe.
  close(pipeFds[0]);
  const int status = Wait(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
}

// A run killed half way is undone whole by the next undo; an undo killed half way is finished
// by the next one. Each file has content of its own, so that bytes put back in the wrong file
// show.
TEST(CliProcess, KilledRunAndKilledUndoAreFinishedByTheNextUndo) {
  TempDir dir, io;
  std::vector<std::string> paths, originals;
  for (int i = 0; i < 150; ++i) {
    // Line one holds the index and the filler letter is 'a' + i % 26; file 27, for instance, is
    // "file 27 …" followed by 30000 'b's.
    originals.push_back("file " + std::to_string(i) + " caf\xE9\r\n" +
                        std::string(30000, static_cast<char>('a' + i % 26)) + "\n");
    paths.push_back(dir / ("f" + std::to_string(i) + ".txt"));
    test::WriteBytes(paths.back(), originals.back());
  }
  // Files that equal their original are counted as original and all others as converted, so a torn
  // file would also fall in the second count.
  auto counts = [&] {
    size_t original = 0, converted = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string bytes = ReadBytes(paths[i]);
      ++(bytes == originals[i] ? original : converted);
    }
    return std::pair{original, converted};
  };
  // -c 1252 fixes the code page, so every one of the 150 files converts.
  std::vector<std::string> run{"-c", "1252"};
  run.insert(run.end(), paths.begin(), paths.end());

  // Killed after 40 of its 150 log lines, the run must leave some files converted and some
  // untouched.
  KillAfterLines(run, 40);
  auto [before, after] = counts();
  EXPECT_GT(after, 0u);
  EXPECT_GT(before, 0u) << "the run was not killed half way";
  // With no paths given, the undo must still put all 150 files back.
  int status = Wait(Start({"--undo"}, Outputs(io / "out", io / "err")));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadBytes(io / "err");
  EXPECT_EQ(counts().first, paths.size());

  // A complete run first, so the second undo has a whole run to reverse.
  status = Wait(Start(run, Outputs(io / "out", io / "err")));
  ASSERT_EQ(WEXITSTATUS(status), 0) << ReadBytes(io / "err");
  KillAfterLines({"--undo"}, 40);
  std::tie(before, after) = counts();
  EXPECT_GT(before, 0u);
  EXPECT_GT(after, 0u) << "the undo was not killed half way";
  // This undo must finish the killed one; the files it already restored are reported as already as
  // before.
  status = Wait(Start({"--undo"}, Outputs(io / "out", io / "err")));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadBytes(io / "err");
  EXPECT_EQ(counts().first, paths.size());
  EXPECT_NE(ReadBytes(io / "out").find("already as before"), std::string::npos);
  EXPECT_EQ(dir.Names().size(), paths.size());  // nothing of ours left beside them
}

TEST(CliProcess, FileSizeLimitIsAWriteError) {
  TempDir dir, io;
  dir.Write("a.txt", std::string(2000, 'x'));
  const int status = Wait(Start({"-c", "1252", dir / "a.txt"}, [&] {
    Outputs(io / "out", io / "err")();
    // 3000 bytes is above the 2000-byte input but below its converted size of 2 + 2 × 2000 = 4002,
    // so the write fails part way; WIFEXITED is asserted, so the program must not be ended by
    // SIGXFSZ.
    struct rlimit limit = {3000, 3000};
    setrlimit(RLIMIT_FSIZE, &limit);
  }));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadBytes(io / "err"), "cp2utf16-cli: " + dir / "a.txt" + ": Stream write error\n");
  EXPECT_EQ(ReadBytes(dir / "a.txt"), std::string(2000, 'x'));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.txt"});
}

TEST(CliProcess, FewDescriptorsConvertEveryFile) {
  TempDir dir, io;
  const std::vector<std::string> paths = Files(dir, 200, kKorean);
  const int status = Wait(Start(paths, [&] {
    Outputs(io / "out", io / "err")();
    // The limit of 32 descriptors is far below the 200 files, so every file converts only if the
    // program does not keep one descriptor open per file.
    struct rlimit limit = {32, 32};
    setrlimit(RLIMIT_NOFILE, &limit);
  }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadBytes(io / "err");
  for (const auto& path : paths) EXPECT_EQ(ReadBytes(path), kConverted) << path;
}

// A NUL in a listed path is refused, never taken as the end of the path; -0 reads such lists.
TEST(CliProcess, NulSeparatedLists) {
  TempDir dir, io;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  const std::string list = dir / "a.pas" + '\0' + dir / "b.pas" + '\0';
  test::WriteBytes(io / "list", list);
  auto run = [&](std::vector<std::string> args) {
    return Wait(Start(args, [&] {
      Outputs(io / "out", io / "err")();
      // The list replaces /dev/null as standard input, which --files-from - reads.
      int in = open((io / "list").c_str(), O_RDONLY);
      dup2(in, 0);
    }));
  };
  // Without -0 the list is split at line ends, so the whole input with its NULs is a single path,
  // and that path must be refused, not cut at the first NUL.
  int status = run({"-s", "--files-from", "-"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = ReadBytes(io / "err");
  EXPECT_TRUE(err.starts_with("cp2utf16-cli: " + dir / "a.pas" + '\0')) << err;
  EXPECT_TRUE(err.ends_with(": cannot open: Invalid argument\n")) << err;
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));

  // -0 splits the list at each NUL into the two paths; -s writes .Unicode copies beside the files
  // and leaves the originals as they were.
  status = run({"-s", "-0", "--files-from", "-"});
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadBytes(io / "err");
  EXPECT_EQ(ReadBytes(dir / "a.pas.Unicode"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "b.pas.Unicode"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kKorean);
}

TEST(CliProcess, ListWithNulKeepsNamesWithLineBreaks) {
  TempDir dir, io;
  // A name that holds a newline can only come through a list whose entries end with NUL.
  dir.Write("two\nlines.pas", kKorean);
  dir.Write("plain.pas", kKorean);
  const int status =
      Wait(Start({"--folder", dir.path(), "--list", "--null"}, Outputs(io / "out", io / "err")));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadBytes(io / "out"), dir / "plain.pas" + '\0' + dir / "two\nlines.pas" + '\0');
  // The list goes back in as it came out.
  test::WriteBytes(io / "list", ReadBytes(io / "out"));
  // Without -s the listed file is converted in place, so the name with the line break must survive
  // the trip out through --list and back in.
  const int converted =
      Wait(Start({"-0", "--files-from", io / "list"}, Outputs(io / "out", io / "err")));
  EXPECT_EQ(WEXITSTATUS(converted), 0) << ReadBytes(io / "err");
  EXPECT_EQ(ReadBytes(dir / "two\nlines.pas"), kConverted);
}

}  // namespace
}  // namespace cp2::cli
