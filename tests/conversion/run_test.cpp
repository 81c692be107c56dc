// The convert command: its inputs, its order of steps and what a failure leaves behind.
#include "conversion/run.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/file_test_support.h"
#include "support/interrupted_rewrite.h"
#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::U;

TEST(TargetPathTest, SuffixIsAppended) {
  EXPECT_EQ(TargetPath(u"/a/b.pas", false), u"/a/b.pas");
  EXPECT_EQ(TargetPath(u"/a/b.pas", true), u"/a/b.pas.Unicode");
  EXPECT_EQ(TargetPath(u"/a/b.pas.Unicode", true), u"/a/b.pas.Unicode.Unicode");
}

// Five small Korean files a.pas .. e.pas.
struct Batch {
  TempDir dir;
  std::vector<std::u16string> paths;
  std::vector<std::u16string> log;
  Batch() {
    for (char c = 'a'; c <= 'e'; ++c) {
      std::string name = std::string(1, c) + ".pas";
      dir.Write(name, "\xB0\xA1\r\n");
      paths.push_back(U(dir / name));
    }
  }
  LogSink Sink() {
    return [this](const std::u16string& line) { log.push_back(line); };
  }
  std::string Bytes(char c, const char* suffix = "") {
    return ReadBytes(dir / (std::string(1, c) + ".pas" + suffix));
  }
  std::u16string LogLine(size_t i) { return paths[i] + u"-949   (ANSI/OEM - Korean)"; }
};

const std::string kConverted = test::Hex("FF FE 00 AC 0D 00 0A 00");
const std::string kOriginal = "\xB0\xA1\r\n";

TEST(RunConversionTest, ConvertsInPlaceAndLogsEachFile) {
  Batch b;
  RunConversion(u"949", b.paths, false, b.Sink());
  ASSERT_EQ(b.log.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(b.log[i], b.LogLine(i));
  for (char c = 'a'; c <= 'e'; ++c) EXPECT_EQ(b.Bytes(c), kConverted);
  EXPECT_EQ(b.dir.Names().size(), 5u);
}

TEST(RunConversionTest, SuffixLeavesTheListedFiles) {
  Batch b;
  b.dir.Write("a.pas.Unicode", "old");
  RunConversion(u"949", b.paths, true, b.Sink());
  for (char c = 'a'; c <= 'e'; ++c) {
    EXPECT_EQ(b.Bytes(c), kOriginal);
    EXPECT_EQ(b.Bytes(c, ".Unicode"), kConverted);
  }
}

TEST(RunConversionTest, LoadFailureAtTheThirdFile) {
  Batch b;
  std::remove(test::N(b.paths[2]).c_str());
  EXPECT_THROW_MSG(RunConversion(u"949", b.paths, false, b.Sink()), platform::EFOpenError,
                   "Cannot open file \"" + test::N(b.paths[2]) + "\". No such file or directory");
  EXPECT_EQ(b.log, (std::vector<std::u16string>{b.LogLine(0), b.LogLine(1)}));
  EXPECT_EQ(b.Bytes('a'), kConverted);
  EXPECT_EQ(b.Bytes('b'), kConverted);
  EXPECT_EQ(b.Bytes('d'), kOriginal);
  EXPECT_EQ(b.Bytes('e'), kOriginal);
  // Files prepared ahead of the failure leave nothing behind.
  EXPECT_EQ(b.dir.Names(), (std::vector<std::string>{"a.pas", "b.pas", "d.pas", "e.pas"}));
}

TEST(RunConversionTest, SaveFailureAtTheThirdFile) {
  Batch b;
  b.dir.Mkdir("c.pas.Unicode");  // a folder cannot be replaced by a file
  EXPECT_THROW_MSG(RunConversion(u"949", b.paths, true, b.Sink()), platform::EFCreateError,
                   "Cannot create file \"" + test::N(b.paths[2]) + ".Unicode\". Is a directory");
  EXPECT_EQ(b.log, (std::vector<std::u16string>{b.LogLine(0), b.LogLine(1), b.LogLine(2)}));
  EXPECT_EQ(b.Bytes('b', ".Unicode"), kConverted);
  EXPECT_EQ(b.dir.Names(),
            (std::vector<std::string>{"a.pas", "a.pas.Unicode", "b.pas", "b.pas.Unicode", "c.pas",
                                      "c.pas.Unicode", "d.pas", "e.pas"}));
}

TEST(RunConversionTest, InvalidCodePageTouchesNothing) {
  Batch b;
  EXPECT_THROW_MSG(RunConversion(u"-949", b.paths, false, b.Sink()), platform::EEncodingError,
                   "Invalid code page");
  EXPECT_TRUE(b.log.empty());
  for (char c = 'a'; c <= 'e'; ++c) EXPECT_EQ(b.Bytes(c), kOriginal);
}

TEST(RunConversionTest, EmptyListNeverAsksForTheCodePage) {
  std::vector<std::u16string> log;
  RunConversion(u"-949", std::u16string_view(u"\r\n\n\r\n"), false,
                [&](const std::u16string& line) { log.push_back(line); });
  EXPECT_TRUE(log.empty());
}

TEST(RunConversionTest, ListTextLinesAreVerbatim) {
  Batch b;
  // The last path has no line break; a path with a trailing blank names no file.
  std::u16string text = b.paths[0] + u"\r\n\r\n" + b.paths[1];
  RunConversion(u"949", std::u16string_view(text), false, b.Sink());
  EXPECT_EQ(b.log, (std::vector<std::u16string>{b.LogLine(0), b.LogLine(1)}));

  std::u16string blank = b.paths[2] + u" ";
  EXPECT_THROW(RunConversion(u"949", std::u16string_view(blank), false, b.Sink()),
               platform::EFOpenError);
  EXPECT_EQ(b.Bytes('c'), kOriginal);
}

// UTF-16 with its mark is converted text whether or not a byte of it is zero: Notepad's "한국어"
// read as any byte code page would be destroyed. Only UTF-16 itself reads it.
TEST(RunConversionTest, UTF16WithItsMarkIsAlreadyConverted) {
  const std::string notepad = test::Hex("FF FE 5C D5 6D AD B4 C5");
  const struct {
    const char* codePage;
    const char* bytes;
  } cases[] = {{"949", "FF FE 5C D5 6D AD B4 C5"},
               {"1252", "FF FE 5C D5 6D AD B4 C5"},
               {"65001", "FF FE 5C D5"},
               {"50220", "FF FE 5C D5 6D AD B4 C5"},
               {"1201", "FF FE 5C D5"},
               {"949", "FF FE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codePage) + ": " + c.bytes);
    for (bool suffix : {false, true}) {
      TempDir dir;
      dir.Write("k.txt", test::Hex(c.bytes));
      std::vector<std::u16string> log;
      EXPECT_THROW_MSG(
          RunConversion(U(c.codePage), std::vector<std::u16string>{U(dir / "k.txt")}, suffix,
                        [&](const std::u16string& line) { log.push_back(line); }),
          platform::EEncodingError,
          "Cannot convert file \"" + dir / "k.txt" + "\". It is already converted");
      EXPECT_EQ(ReadBytes(dir / "k.txt"), test::Hex(c.bytes));
      EXPECT_EQ(dir.Names().size(), 1u);
      EXPECT_TRUE(log.empty());
    }
  }
  TempDir dir;
  dir.Write("k.txt", notepad);
  RunConversion(u"1200", std::vector<std::u16string>{U(dir / "k.txt")}, false,
                [](const std::u16string&) {});
  EXPECT_EQ(ReadBytes(dir / "k.txt"), notepad + test::Hex("0D 00 0A 00"));
}

// A run knows what it wrote: a second way to a file it converted is passed over, not read as a
// code page again, and the run goes on.
TEST(RunConversionTest, SamePathTwiceIsConvertedOnce) {
  Batch b;
  std::vector<std::u16string> twice = {b.paths[0], b.paths[0], b.paths[1]};
  RunConversion(u"949", twice, false, b.Sink());
  EXPECT_EQ(b.log, (std::vector<std::u16string>{b.LogLine(0),
                                                b.paths[0] + u": skipped, same file as \"" +
                                                    b.paths[0] + u"\", written by this run",
                                                b.LogLine(1)}));
  EXPECT_EQ(b.Bytes('a'), kConverted);
  EXPECT_EQ(b.Bytes('b'), kConverted);
}

// The run holds only the files near its turn, yet still knows every file it wrote: a link to a
// target written thousands of files earlier is passed over with that target's name.
TEST(RunConversionTest, ALongListKnowsTheFilesItWroteLongBefore) {
  TempDir dir;
  std::vector<std::u16string> paths;
  for (int i = 0; i < 2600; ++i) {
    const std::string name = "long-folder-name-" + std::to_string(i) + ".pas";
    dir.Write(name, kOriginal);
    paths.push_back(U(dir / name));
  }
  const int linked[] = {0, 70, 2599};  // a whole entry of the record, one made from it, the last
  std::vector<std::u16string> expected;
  for (int k : linked) {
    const std::string link = "link-" + std::to_string(k);
    ASSERT_EQ(symlink((test::N(paths[static_cast<size_t>(k)]) + ".Unicode").c_str(),
                      (dir / link).c_str()),
              0);
    paths.push_back(U(dir / link));
    expected.push_back(paths.back() + u": skipped, same file as \"" +
                       paths[static_cast<size_t>(k)] + u".Unicode\", written by this run");
  }
  std::vector<std::u16string> log;
  RunOptions options;
  options.codePage.codePage = 949;
  options.addSuffix = true;
  RunCounts counts;
  PathSpan list(paths);
  EXPECT_EQ(
      RunConversion(
          options, list, [&](const std::u16string& line) { log.push_back(line); }, {}, counts),
      RunOutcome::kCompleted);
  ASSERT_EQ(log.size(), paths.size());
  EXPECT_EQ(std::vector<std::u16string>(log.end() - 3, log.end()), expected);
  EXPECT_EQ(counts.converted, 2600u);
  EXPECT_EQ(counts.skipped, 3u);
}

// A list that cannot be read on ends the run where it fails: the files before it are converted,
// what the list threw goes to the caller, and nothing prepared ahead is left behind.
TEST(RunConversionTest, AListThatFailsPartWayEndsTheRunThere) {
  Batch b;
  struct Failing final : PathList {
    std::vector<std::u16string> paths;
    size_t next = 0;
    bool Next(std::u16string& path) override {
      if (next == 3) throw std::runtime_error("list");
      path = paths[next++];
      return true;
    }
  } list;
  list.paths = b.paths;
  RunOptions options;
  options.codePage.codePage = 949;
  options.addSuffix = true;
  RunCounts counts;
  EXPECT_THROW(RunConversion(options, list, b.Sink(), {}, counts), std::runtime_error);
  EXPECT_EQ(b.log, (std::vector<std::u16string>{b.LogLine(0), b.LogLine(1), b.LogLine(2)}));
  for (char c : {'a', 'b', 'c'}) EXPECT_EQ(b.Bytes(c, ".Unicode"), kConverted);
  EXPECT_EQ(b.dir.Names().size(), 8u);  // five sources, three targets
}

TEST(RunConversionTest, EachFileBecomesVisibleInListOrder) {
  TempDir dir;
  std::vector<std::u16string> paths;
  for (int i = 0; i < 60; ++i) {
    std::string name = "f" + std::to_string(i) + ".pas";
    dir.Write(name, std::string(static_cast<size_t>(i + 1) * 100, 'x') + kOriginal);
    paths.push_back(U(dir / name));
  }
  size_t logged = 0;
  RunConversion(u"949", paths, false, [&](const std::u16string& line) {
    // When a file is logged the one before it is in place and it is not yet.
    ASSERT_EQ(line, paths[logged] + u"-949   (ANSI/OEM - Korean)");
    if (logged > 0) {
      EXPECT_EQ(ReadBytes(test::N(paths[logged - 1])).substr(0, 2), "\xFF\xFE");
    }
    EXPECT_EQ(ReadBytes(test::N(paths[logged])).substr(0, 1), "x");
    ++logged;
  });
  EXPECT_EQ(logged, paths.size());
  EXPECT_EQ(dir.Names().size(), paths.size());
}

TEST(RunConversionTest, ALaterPathToAFileTheRunWroteIsPassedOver) {
  Batch b;
  const std::string a = test::N(b.paths[0]);
  ASSERT_EQ(link(a.c_str(), (b.dir / "hard.pas").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), (b.dir / "soft.pas").c_str()), 0);
  const std::u16string later[] = {U(b.dir / "hard.pas"), U(b.dir / "soft.pas"),
                                  U(b.dir / "./a.pas")};
  for (const auto& path : later) {
    SCOPED_TRACE(test::N(path));
    for (const char* name : {"a.pas", "b.pas", "c.pas"}) b.dir.Write(name, kOriginal);
    b.log.clear();
    std::vector<std::u16string> list = {b.paths[0], b.paths[1], path, b.paths[2]};
    RunOptions options;
    options.codePage.codePage = 949;
    RunCounts counts;
    RunConversion(options, list, b.Sink(), {}, counts);
    ASSERT_EQ(b.log.size(), 4u);
    EXPECT_EQ(b.log[2],
              path + u": skipped, same file as \"" + b.paths[0] + u"\", written by this run");
    EXPECT_EQ(b.Bytes('a'), kConverted);
    EXPECT_EQ(b.Bytes('c'), kConverted);
    EXPECT_EQ(counts.converted, 3u);
    EXPECT_EQ(counts.skipped, 1u);
  }
  // The ".Unicode" file an earlier line makes is the run's own too.
  std::vector<std::u16string> chain = {b.paths[3], b.paths[3] + u".Unicode"};
  b.log.clear();
  RunConversion(u"949", chain, true, b.Sink());
  EXPECT_EQ(b.log.back(),
            chain[1] + u": skipped, same file as \"" + chain[1] + u"\", written by this run");
  EXPECT_FALSE(std::filesystem::exists(test::N(chain[1]) + ".Unicode"));
  // A ".Unicode" file of an earlier run is not this run's: it is read, and refused as UTF-16.
  b.log.clear();
  EXPECT_THROW_MSG(RunConversion(u"949", std::vector<std::u16string>{chain[1]}, true, b.Sink()),
                   platform::EEncodingError,
                   "Cannot convert file \"" + test::N(chain[1]) + "\". It is already converted");
}

// Beside their sources, targets are staged as new without a look once looks keep finding none;
// a guess that proves wrong costs only the file's being done again in its turn.
TEST(RunConversionTest, TargetsBesideTheirSourcesAreReplacedWhateverThePlanGuessed) {
  const struct {
    const char* name;
    bool (*exists)(int i);
  } layouts[] = {
      {"none there", [](int) { return false; }},
      {"all there", [](int) { return true; }},
      {"a run of them after many missing", [](int i) { return i >= 60 && i < 100; }},
      {"every seventh after many missing", [](int i) { return i >= 40 && i % 7 == 0; }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    std::vector<std::u16string> paths;
    for (int i = 0; i < 120; ++i) {
      const std::string name = "f" + std::to_string(i) + ".pas";
      dir.Write(name, kOriginal);
      if (layout.exists(i)) dir.Write(name + ".Unicode", "old");
      paths.push_back(U(dir / name));
    }
    std::vector<std::u16string> log;
    RunConversion(u"949", paths, true, [&](const std::u16string& line) { log.push_back(line); });
    ASSERT_EQ(log.size(), paths.size());
    for (int i = 0; i < 120; ++i) {
      const std::string name = "f" + std::to_string(i) + ".pas";
      EXPECT_EQ(log[static_cast<size_t>(i)],
                paths[static_cast<size_t>(i)] + u"-949   (ANSI/OEM - Korean)");
      EXPECT_EQ(ReadBytes(dir / name), kOriginal) << name;
      EXPECT_EQ(ReadBytes(dir / (name + ".Unicode")), kConverted) << name;
    }
    EXPECT_EQ(dir.Names().size(), 240u);
  }
}

// A target that leads to its own source is refused, after the file's log line, also where the
// run staged it as a new file without a look: sixteen in a row, of which at most one or two are
// looked at once looks have found nothing for a while.
TEST(RunConversionTest, TargetsThatAreTheirSourcesAreRefusedAfterUnlookedTargets) {
  TempDir dir;
  std::vector<std::u16string> paths;
  auto linked = [](int i) { return i >= 60 && i < 76; };
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i) + ".pas";
    dir.Write(name, kOriginal);
    if (linked(i)) {
      ASSERT_EQ(symlink(name.c_str(), (dir / (name + ".Unicode")).c_str()), 0);
    }
    paths.push_back(U(dir / name));
  }
  RunOptions options;
  options.codePage.codePage = 949;
  options.addSuffix = true;
  options.keepGoing = true;
  std::vector<std::u16string> log;
  std::vector<std::string> failures;
  RunCounts counts;
  RunConversion(
      options, paths, [&](const std::u16string& line) { log.push_back(line); },
      [&](const std::u16string& path, const platform::Exception& e) {
        failures.push_back(test::N(path) + ": " + e.what());
      },
      counts);
  EXPECT_EQ(counts.converted, 84u);
  EXPECT_EQ(counts.failed, 16u);
  ASSERT_EQ(log.size(), paths.size());
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i) + ".pas";
    const std::string source = test::N(paths[static_cast<size_t>(i)]);
    EXPECT_EQ(log[static_cast<size_t>(i)],
              paths[static_cast<size_t>(i)] + u"-949   (ANSI/OEM - Korean)");
    EXPECT_EQ(ReadBytes(dir / name), kOriginal) << name;
    if (linked(i)) {
      expected.push_back(source + ": Cannot create file \"" + source +
                         ".Unicode\". It leads to the file being converted");
    } else {
      EXPECT_EQ(ReadBytes(dir / (name + ".Unicode")), kConverted) << name;
    }
  }
  EXPECT_EQ(failures, expected);
  EXPECT_EQ(dir.Names().size(), 200u);
}

TEST(RunConversionTest, TargetOfAnEarlierRunGetsASecondSuffix) {
  Batch b;
  RunConversion(u"949", std::vector<std::u16string>{b.paths[0]}, true, b.Sink());
  RunConversion(u"1200", std::vector<std::u16string>{b.paths[0] + u".Unicode"}, true, b.Sink());
  EXPECT_EQ(b.Bytes('a', ".Unicode.Unicode"), kConverted);
  EXPECT_EQ(b.log.back(), b.paths[0] + u".Unicode-1200  (Unicode)");
}

// Where the system gives no thread at all, a run still converts every file, big ones too, in
// list order.
TEST(RunConversionTest, RunWithoutThreadsConvertsEveryFile) {
  Batch b;
  ASSERT_EQ(chmod(b.dir.path().c_str(), 0777), 0);
  // Each line of 22 bytes decodes to 21 units, one of them for the pair.
  const std::string line = "  ShowMessage('\xB0\xA1');\r\n";
  std::string big;
  while (big.size() < (size_t{10} << 20)) big += line;
  const size_t bigSaved = 2 + big.size() / line.size() * 2 * (line.size() - 1);
  b.dir.Write("big.pas", big);
  b.paths.insert(b.paths.begin() + 2, U(b.dir / "big.pas"));
  for (const auto& path : b.paths) ASSERT_EQ(chmod(test::N(path).c_str(), 0666), 0);
  const int status = test::RunAsNobodyWithoutThreads([&] {
    RunConversion(u"949", b.paths, false, b.Sink());
    return b.log.size() == 6 && b.log[2] == b.paths[2] + u"-949   (ANSI/OEM - Korean)" &&
           b.Bytes('a') == kConverted && b.Bytes('e') == kConverted &&
           ReadBytes(b.dir / "big.pas").size() == bigSaved && b.dir.Names().size() == 6;
  });
  if (status == -1) GTEST_SKIP() << "cannot run without threads as nobody";
  EXPECT_EQ(status, 0);
}

// A failure ends the run before anything happens to the files after it: a file watcher on their
// folder sees none of them opened for writing, changed or replaced, and no name appears. (Work
// ahead writes only unnamed files, which a watcher reports under a "#<inode>" name, and which
// go with the run.)
TEST(RunConversionTest, FilesAfterTheFailingOneAreNotTouched) {
  TempDir dir;
  dir.Mkdir("other");
  std::vector<std::u16string> list = {U(dir / "nosuch.txt")};
  for (int i = 0; i < 20; ++i) {
    const std::string name = "other/q" + std::to_string(i) + ".txt";
    dir.Write(name, kOriginal);
    list.push_back(U(dir / name));
  }
  struct stat before {};
  ASSERT_EQ(stat((dir / "other").c_str(), &before), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(
                watch, (dir / "other").c_str(),
                IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE),
            0);
  EXPECT_THROW(RunConversion(u"949", list, false, [](const std::u16string&) {}),
               platform::EFOpenError);
  alignas(inotify_event) char events[16384];
  std::string seen;
  for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = e->len ? e->name : "";
      // A target opened for writing shows as IN_CLOSE_WRITE when it is closed.
      if (!name.starts_with("#")) seen += std::to_string(e->mask) + ":" + name + " ";
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(watch);
  EXPECT_EQ(seen, "") << "events on the later files";
  struct stat after {};
  ASSERT_EQ(stat((dir / "other").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(dir.Names("other").size(), 20u);
}

// Runs a big file and then small.txt ("version 1"), calling `change` once the small file has
// been read ahead, while the big one is converted; returns the log.
std::vector<std::u16string> ChangeAfterReadAhead(const TempDir& dir,
                                                 const std::function<void()>& change) {
  std::string big;
  while (big.size() < (size_t{8} << 20)) big += "  ShowMessage('\xB0\xA1');\r\n";
  dir.Write("big.pas", big);
  dir.Write("small.txt", "version 1\r\n");
  const std::vector<std::u16string> list = {U(dir / "big.pas"), U(dir / "small.txt")};
  std::vector<std::u16string> log;
  RunConversion(u"1252", list, false, [&](const std::u16string& line) {
    if (log.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      change();
    }
    log.push_back(line);
  });
  return log;
}

// A file read ahead and changed before its turn is read again: the edit is converted, not lost.
TEST(RunConversionTest, AFileEditedAfterItWasReadAheadIsReadAgain) {
  TempDir dir;
  const auto log =
      ChangeAfterReadAhead(dir, [&] { test::WriteBytes(dir / "small.txt", "version 2\r\n"); });
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(test::ToHex(ReadBytes(dir / "small.txt")),
            "FF FE 76 00 65 00 72 00 73 00 69 00 6F 00 6E 00 20 00 32 00 0D 00 0A 00");
}

// A file its user saves while its turn converts it, whichever way it is read and replaced: the
// run fails it as changed and leaves it as saved, nothing of the run's beside it; with
// --keep-going the next file is converted, without it the next file is not touched.
TEST(RunConversionTest, AFileSavedWhileItIsConvertedIsLeftAsSaved) {
  std::string latin, utf8, ascii;
  for (int i = 0; i < 200; ++i) {
    latin += "caf\xE9 line " + std::to_string(i) + "\r\n";
    utf8 += "caf\xC3\xA9 cr\xC3\xA8me line " + std::to_string(i) + "\r\n";
    ascii += "plain line " + std::to_string(i) + "\r\n";
  }
  struct Case {
    const char* name;
    const std::string* text;
    std::function<void(RunOptions&)> set;
    bool linked;  // a second name: rewritten in place under a backup
  } cases[] = {
      {"in slices", &latin, [](RunOptions& o) { o.codePage.codePage = 1252; }, false},
      {"strict", &latin,
       [](RunOptions& o) {
         o.codePage.codePage = 1252;
         o.strict = true;
       },
       false},
      {"skip converted", &latin,
       [](RunOptions& o) {
         o.codePage.codePage = 1252;
         o.skipConverted = true;
       },
       false},
      {"a code page chosen", &utf8, [](RunOptions& o) { o.codePage.candidates = {65001}; }, false},
      {"a stateful code page", &ascii, [](RunOptions& o) { o.codePage.codePage = 50220; }, false},
      {"hard linked", &latin, [](RunOptions& o) { o.codePage.codePage = 1252; }, true},
      {"hard linked, strict", &latin,
       [](RunOptions& o) {
         o.codePage.codePage = 1252;
         o.strict = true;
       },
       true},
  };
  const std::string edit = "saved meanwhile\r\n";
  for (const Case& c : cases) {
    for (const bool keepGoing : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (keepGoing ? ", keep going" : ""));
      TempDir one, two;
      one.Write("a.txt", *c.text);
      two.Write("b.txt", *c.text);
      if (c.linked) {
        ASSERT_EQ(::link((one / "a.txt").c_str(), (one / "a-link.txt").c_str()), 0);
      }
      RunOptions options;
      c.set(options);
      options.keepGoing = keepGoing;
      const std::string a = one / "a.txt";
      const std::vector<std::u16string> paths = {U(a), U(two / "b.txt")};
      // Saved when the first of the run's copies beside it (content or backup, all made after
      // the file was read in its turn) goes to the disk.
      std::atomic<bool> saved = false;
      auto save = [&](int fd) {
        if (platform::file_test::FdPath(fd).starts_with(one.path() + "/") && !saved.exchange(true))
          std::ofstream(a, std::ios::app | std::ios::binary) << edit;
      };
      std::vector<std::pair<std::u16string, std::string>> failures;
      std::string thrown;
      {
        test::Inject inject;
        inject.fsync = [&](int fd) {
          save(fd);
          return test::Real().fsync(fd);
        };
        inject.fdatasync = [&](int fd) {
          save(fd);
          return test::Real().fdatasync(fd);
        };
        inject.sync_file_range = [&](int fd, off_t at, off_t n, unsigned flags) {
          save(fd);
          return test::Real().sync_file_range(fd, at, n, flags);
        };
        RunCounts counts;
        // Without keepGoing the failure propagates, as it does to the window.
        FailureSink onFailure;
        if (keepGoing) {
          onFailure = [&](const std::u16string& path, const platform::Exception& e) {
            failures.emplace_back(path, e.what());
          };
        }
        try {
          RunConversion(
              options, paths, [](const std::u16string&) {}, onFailure, counts);
        } catch (const platform::EFileChangedError& e) {
          thrown = e.what();
        }
      }
      const std::string changed =
          "Cannot convert file \"" + a + "\". It changed while it was being converted";
      EXPECT_TRUE(saved);
      if (keepGoing) {
        EXPECT_EQ(failures, (std::vector<std::pair<std::u16string, std::string>>{{U(a), changed}}));
        EXPECT_TRUE(ReadBytes(two / "b.txt").starts_with("\xFF\xFE"));
      } else {
        EXPECT_EQ(thrown, changed);
        EXPECT_EQ(ReadBytes(two / "b.txt"), *c.text);
        EXPECT_EQ(two.Names().size(), 1u);
      }
      EXPECT_EQ(ReadBytes(a), *c.text + edit);
      EXPECT_EQ(one.Names().size(), c.linked ? 2u : 1u);
    }
  }
}

// A file a killed run left half rewritten is not read ahead: in its turn it is restored first
// and converted from its former bytes, through whichever of its names is listed.
TEST(RunConversionTest, AnInterruptedRewriteIsRestoredBeforeTheFileIsRead) {
  TempDir dir;
  std::string big;
  while (big.size() < (size_t{8} << 20)) big += "  ShowMessage('\xB0\xA1');\r\n";
  dir.Write("big.pas", big);
  dir.Write("small.txt", "version 1\r\n");
  ASSERT_EQ(link((dir / "small.txt").c_str(), (dir / "twin.txt").c_str()), 0);
  const std::string torn = "\xFF\xFE" + std::string(1000, 'x');
  ASSERT_EQ(test::InterruptRewrite(dir / "small.txt", torn, 512), "");
  const std::vector<std::u16string> list = {U(dir / "big.pas"), U(dir / "twin.txt")};
  std::vector<std::u16string> log;
  RunConversion(u"1252", list, false, [&](const std::u16string& line) { log.push_back(line); });
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1],
            u"Restored \"" + U(dir / "twin.txt") + u"\" from \"" +
                U(std::filesystem::canonical(dir.path()).string() + "/small.txt.cp2utf16-backup") +
                u"\"");
  EXPECT_EQ(test::ToHex(ReadBytes(dir / "small.txt")),
            "FF FE 76 00 65 00 72 00 73 00 69 00 6F 00 6E 00 20 00 31 00 0D 00 0A 00");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"big.pas", "small.txt", "twin.txt"}));
}

// Our recorded backup listed as a file to convert, before or after its target: passed over
// with a word, never converted, never a failure. A file that only has a backup's name is
// converted like any other.
TEST(RunConversionTest, RecordedBackupsAreNotInputsAndNamesProveNothing) {
  for (bool backupFirst : {true, false}) {
    SCOPED_TRACE(backupFirst ? "backup listed first" : "backup listed after its target");
    TempDir dir;
    dir.Write("x.pas", "former x\r\n");
    ASSERT_EQ(link((dir / "x.pas").c_str(), (dir / "y.pas").c_str()), 0);
    ASSERT_EQ(test::InterruptRewrite(dir / "x.pas", "\xFF\xFE" + std::string(2000, 'n'), 1024), "");
    dir.Write("z.pas.cp2utf16-backup", "the user's own\r\n");
    const std::string backup = dir / "x.pas.cp2utf16-backup";
    std::vector<std::u16string> list = {U(dir / "x.pas"), U(dir / "z.pas.cp2utf16-backup")};
    list.insert(backupFirst ? list.begin() : list.end(), U(backup));
    RunOptions options;
    options.codePage.codePage = 1252;
    options.keepGoing = true;
    RunCounts counts;
    std::vector<std::string> log, failures;
    RunConversion(
        options, list, [&](const std::u16string& line) { log.push_back(test::N(line)); },
        [&](const std::u16string& path, const platform::Exception& e) {
          failures.push_back(test::N(path) + ": " + e.what());
        },
        counts);
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(counts.converted, 2u);
    EXPECT_EQ(counts.skipped, 1u);
    const std::string skipped = backup + ": skipped, backup of \"" +
                                std::filesystem::canonical(dir.path()).string() + "/x.pas\"";
    EXPECT_EQ(log[backupFirst ? 0 : 3], skipped);
    EXPECT_EQ(test::ToHex(ReadBytes(dir / "y.pas")),
              "FF FE 66 00 6F 00 72 00 6D 00 65 00 72 00 20 00 78 00 0D 00 0A 00");
    EXPECT_EQ(test::ToHex(ReadBytes(dir / "z.pas.cp2utf16-backup")).substr(0, 11), "FF FE 74 00");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"x.pas", "y.pas", "z.pas.cp2utf16-backup"}));
  }
}

// On a nearly full disk a run succeeds whenever converting its files one at a time would: what
// work ahead holds is given back when the file in turn needs the room.
TEST(RunConversionTest, NearlyFullDiskConvertsWhatOneAtATimeWould) {
  TempDir dir;
  const std::string line = std::string(62, 'x') + "\r\n";
  auto repeat = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
  };
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
      _exit(77);
    }
    std::vector<std::u16string> list;
    int runsOk = 0;
    for (int round = 0; round < 10; ++round) {
      list.clear();
      test::WriteBytes(dir / "A.txt", repeat(940));
      list.push_back(U(dir / "A.txt"));
      for (const char* name : {"B.txt", "C.txt", "D.txt", "E.txt"}) {
        test::WriteBytes(dir / name, repeat(160));
        list.push_back(U(dir / name));
      }
      try {
        RunConversion(u"1252", list, false, [](const std::u16string&) {});
        ++runsOk;
      } catch (const platform::Exception&) {
      }
      for (const char* name : {"A.txt", "B.txt", "C.txt", "D.txt", "E.txt"})
        unlink((dir / name).c_str());
    }
    _exit(runsOk == 10 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "cannot mount a small file system here";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a run failed where one file at a time passes";
}

}  // namespace
}  // namespace cp2::conversion
