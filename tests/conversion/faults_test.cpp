// Loading, saving and whole runs under injected read and write faults, and the inputs the
// fuzz targets turned up, kept as fixed cases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "conversion/run.h"
#include "conversion/encoding.h"
#include "conversion/string_list.h"
#include "platform/errors.h"
#include "platform/syscalls.h"
#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using platform::RealSysCalls;
using test::Hex;
using test::ReadBytes;
using test::TempDir;
using test::U;
using test::WriteBytes;

// Read and write hooks for the seam. The run prepares files on worker threads, so a hook
// decides from its arguments alone, or from atomics.
using ReadHook = ssize_t (*)(int, void*, size_t);
using WriteHook = ssize_t (*)(int, const void*, size_t);

class Inject : public test::Inject {
 public:
  Inject(ReadHook read, WriteHook write) {
    if (read) this->read = read;
    if (write) this->write = write;
  }
};

// The UTF-16LE form of a marker that only one file of a test holds, so that a write hook can
// tell that file's content from the others'.
constexpr char kMarker[] = "F\0A\0I\0L\0M\0E\0";
bool HoldsMarker(const void* buf, size_t n) {
  return memmem(buf, n, kMarker, sizeof kMarker - 1) != nullptr;
}

std::string Lines(const TStringList& list) {
  std::string out;
  for (size_t i = 0; i < list.Count(); ++i) out += test::N(list[i]) + "|";
  return out;
}

TEST(LoadFaults, FailedOrShortReadKeepsTheListAsItWas) {
  TempDir dir;
  WriteBytes(dir / "before.txt", "one\r\ntwo\r\n");
  WriteBytes(dir / "f.txt", std::string(5000, 'x') + "\r\n");
  for (const auto& c : test::kReadFaults) {
    SCOPED_TRACE(c.name);
    TStringList list;
    list.LoadFromFile(U(dir / "before.txt"), *TEncoding::GetEncoding(936));
    test::readCalls = 0;
    {
      Inject inject(c.read, nullptr);
      EXPECT_THROW_MSG(list.LoadFromFile(U(dir / "f.txt"), *TEncoding::GetEncoding(1251)),
                       platform::EReadError, "Stream read error");
    }
    EXPECT_EQ(Lines(list), "one|two|");
    EXPECT_EQ(list.Encoding()->CodePage(), 936u);
    WriteBytes(dir / "f.txt", std::string(5000, 'x') + "\r\n");
  }
}

TEST(SaveFaults, FullDiskKeepsTheFormerFile) {
  TempDir dir;
  WriteBytes(dir / "a.txt", "former");
  TStringList list;
  list.SetText(u"FAILME\r\nline two");
  {
    Inject inject(nullptr, [](int fd, const void* b, size_t n) -> ssize_t {
      if (HoldsMarker(b, n)) {
        errno = ENOSPC;
        return -1;
      }
      return RealSysCalls().write(fd, b, n);
    });
    EXPECT_THROW_MSG(list.SaveToFile(U(dir / "a.txt"), TEncoding::Unicode()), platform::EWriteError,
                     "Stream write error");
  }
  EXPECT_EQ(ReadBytes(dir / "a.txt"), "former");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.txt"});
}

TEST(SaveFaults, ShortWritesGiveTheExactBytes) {
  TempDir dir;
  TStringList list;
  list.SetText(u"a\rb\n\xD55C");
  {
    Inject inject(nullptr, [](int fd, const void* b, size_t n) {
      return RealSysCalls().write(fd, b, std::min<size_t>(n, 3));
    });
    list.SaveToFile(U(dir / "a.txt"), TEncoding::Unicode());
  }
  EXPECT_EQ(test::ToHex(ReadBytes(dir / "a.txt")),
            "FF FE 61 00 0D 00 0A 00 62 00 0D 00 0A 00 5C D5 0D 00 0A 00");
}

// A run that fails at one file keeps what came before it converted, and the files after it,
// which may already have been written ahead to temporary files, exactly as they were.
TEST(RunFaults, WriteFailureInTheMiddleOfARun) {
  TempDir dir;
  dir.Write("1.txt", "first\r\n");
  dir.Write("2.txt", "FAILME\r\n");
  dir.Write("3.txt", "third\r\n");
  dir.Write("4.txt", "fourth\r\n");
  std::vector<std::u16string> files;
  for (const char* n : {"1.txt", "2.txt", "3.txt", "4.txt"}) files.push_back(U(dir / n));
  std::vector<std::string> log;
  {
    Inject inject(nullptr, [](int fd, const void* b, size_t n) -> ssize_t {
      if (HoldsMarker(b, n)) {
        errno = EIO;
        return -1;
      }
      return RealSysCalls().write(fd, b, n);
    });
    EXPECT_THROW_MSG(
        RunConversion(u"1252", files, false,
                      [&](const std::u16string& line) { log.push_back(test::N(line)); }),
        platform::EWriteError, "Stream write error");
  }
  EXPECT_EQ(test::ToHex(ReadBytes(dir / "1.txt")),
            "FF FE 66 00 69 00 72 00 73 00 74 00 0D 00 0A 00");
  EXPECT_EQ(ReadBytes(dir / "2.txt"), "FAILME\r\n");
  EXPECT_EQ(ReadBytes(dir / "3.txt"), "third\r\n");
  EXPECT_EQ(ReadBytes(dir / "4.txt"), "fourth\r\n");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"1.txt", "2.txt", "3.txt", "4.txt"}));
  ASSERT_EQ(log.size(), 2u);  // the failing file was read and logged before its save failed
  EXPECT_EQ(log[1], dir / "2.txt" + "-1252  (ANSI - Latin I)");
}

// One sync for many files reports a write-back error without saying whose data it was: the
// error still fails the file whose data could not be written, and only that one.
TEST(RunFaults, WriteBackErrorOfABatchSyncFailsItsOwnFile) {
  TempDir dir;
  std::vector<std::u16string> files;
  for (int i = 1; i <= 12; ++i) {
    const std::string name = std::to_string(i) + ".txt";
    dir.Write(name, i == 5 ? "FAILME\r\n" : "file " + name + "\r\n");
    files.push_back(U(dir / name));
  }
  std::vector<std::string> log;
  static std::atomic<int> batchSyncs;
  batchSyncs = 0;
  {
    test::Inject inject;
    inject.syncfs = [](int fd) {
      // Reported once, as the kernel reports an error to each descriptor once.
      if (++batchSyncs == 1) return test::FailWith(EIO);
      return RealSysCalls().syncfs(fd);
    };
    inject.fstatfs = [](int, uint64_t* type) {
      *type = 0xEF53;  // a file system that syncs in batches, whatever the test folder is on
      return 0;
    };
    auto failing = [](int fd) {
      char buf[256];
      const ssize_t n = RealSysCalls().pread(fd, buf, sizeof buf, 0);
      return n > 0 && HoldsMarker(buf, static_cast<size_t>(n));
    };
    inject.sync_file_range = [=](int fd, off_t o, off_t n, unsigned flags) {
      if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) && failing(fd)) return test::FailWith(EIO);
      return RealSysCalls().sync_file_range(fd, o, n, flags);
    };
    inject.fsync = [=](int fd) {
      return failing(fd) ? test::FailWith(EIO) : RealSysCalls().fsync(fd);
    };
    EXPECT_THROW_MSG(
        RunConversion(u"1252", files, false,
                      [&](const std::u16string& line) { log.push_back(test::N(line)); }),
        platform::EWriteError, "Stream write error");
  }
  for (int i = 1; i <= 12; ++i) {
    const std::string name = std::to_string(i) + ".txt";
    const std::string bytes = ReadBytes(dir / name);
    if (i < 5) {
      EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << name;
    } else {
      EXPECT_EQ(bytes, i == 5 ? "FAILME\r\n" : "file " + name + "\r\n") << name;
    }
  }
  EXPECT_GT(batchSyncs.load(), 0) << "no batch was synced";
  EXPECT_EQ(dir.Names().size(), 12u);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4], dir / "5.txt" + "-1252  (ANSI - Latin I)");
}

TEST(RunFaults, PipeInTheListEndsTheRunWithoutBlocking) {
  TempDir dir;
  dir.Write("1.txt", "first\r\n");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0666), 0);
  dir.Write("3.txt", "third\r\n");
  std::vector<std::u16string> files = {U(dir / "1.txt"), U(dir / "pipe"), U(dir / "3.txt")};
  alarm(60);  // a blocked open would hang the suite; the alarm ends it instead
  EXPECT_THROW_MSG(RunConversion(u"1252", files, false, [](const std::u16string&) {}),
                   platform::EFOpenError,
                   "Cannot open file \"" + dir / "pipe" + "\". Not a regular file");
  alarm(0);
  EXPECT_EQ(ReadBytes(dir / "1.txt").substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(ReadBytes(dir / "3.txt"), "third\r\n");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"1.txt", "3.txt", "pipe"}));
}

// ---- inputs found by the fuzz targets ----

// UTF-7: "+" at the end opens a shifted run that holds nothing, so a non-empty file decodes to
// an empty text; the load reports it rather than writing an empty file.
TEST(FuzzFindings, Utf7FileOfALonePlusHasNoMapping) {
  TempDir dir;
  WriteBytes(dir / "f.txt", "+");
  std::u16string text;
  EXPECT_TRUE(TEncoding::GetEncoding(65000)->GetChars("+", text));
  EXPECT_EQ(text, u"");
  TStringList list;
  list.SetText(u"kept");
  EXPECT_THROW_MSG(
      list.LoadFromFile(U(dir / "f.txt"), *TEncoding::GetEncoding(65000)), platform::EEncodingError,
      "No mapping for the Unicode character exists in the target multi-byte code page");
  EXPECT_EQ(Lines(list), "kept|");
}

}  // namespace
}  // namespace cp2::conversion
