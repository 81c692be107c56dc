// Reading source files: exact bytes, refusals with their exact messages, read faults, stamps
// and identities.
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/file_test_support.h"

namespace cp2::platform {
namespace {

using namespace file_test;

// Sizes 0, 1, 4095, 4096 and 1048576 cover an empty file, one byte, one short of 4096, exactly
// 4096 and a large file; each must come back with its exact size and every byte equal.
TEST(ReadWholeFile, ReadsExactBytes) {
  TempDir dir;
  for (size_t size : {0u, 1u, 4095u, 4096u, 1u << 20}) {
    SCOPED_TRACE(size);
    WriteBytes(dir / "f", Pattern(size));
    FileBytes bytes = ReadWholeFile(U(dir / "f"));
    EXPECT_EQ(bytes.size, size);
    EXPECT_TRUE(bytes.view() == Pattern(size));
  }
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  Deadline deadline;
  TempDir dir;
  dir.Write("file.txt", "x");
  dir.Mkdir("folder");
  // The FIFO has no writer, so an open of it for reading without O_NONBLOCK would wait; the
  // refusal has to come from its type being seen first.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "socket";
  // sun_path is a fixed array; the check leaves room for the terminating NUL, which the copy below
  // includes as its size() + 1th byte.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The link leads to the FIFO, so the type checked must be that of the file it leads to, not of
  // the link.
  ASSERT_EQ(symlink("fifo", (dir / "link-to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  // cycle-a and cycle-b lead to each other, so resolving either fails with ELOOP, whose text is
  // the expected reason.
  ASSERT_EQ(symlink("cycle-b", (dir / "cycle-a").c_str()), 0);
  ASSERT_EQ(symlink("cycle-a", (dir / "cycle-b").c_str()), 0);

  struct Case {
    std::string path, reason;
  } cases[] = {
      {dir / "missing.txt", "No such file or directory"},
      {dir / "folder", "Is a directory"},
      {dir / "folder/.", "Is a directory"},
      {dir / "folder/", "Is a directory"},
      {dir / "fifo", "Not a regular file"},
      {dir / "link-to-fifo", "Not a regular file"},
      {sockPath, "Not a regular file"},
      {"/dev/null", "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {dir / "dangling", "No such file or directory"},
      {dir / "cycle-a", "Too many levels of symbolic links"},
      {dir / "file.txt/inner", "Not a directory"},
      {dir / "file.txt/", "Not a directory"},
      {dir / std::string(NAME_MAX + 1, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The message names the path made absolute, "." parts removed.
    std::string shown = test::N(FullPath(U(c.path)));
    // Each case must end in an open error naming the shown path, followed by the system's text for
    // its errno.
    EXPECT_EQ(Outcome([&] { Read(c.path); }), OpenError(shown, c.reason));
  }
  close(sock);
}

TEST(ReadWholeFile, MessageHoldsTheAbsolutePathOfARelativeOne) {
  TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // The relative path resolves against the temporary folder only while that is the working folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string outcome = Outcome([] { Read("./sub/../missing.pas"); });
  // The working folder goes back before the result is checked, so a failed expectation cannot
  // leave later tests running in the wrong folder.
  ASSERT_EQ(chdir(cwd), 0);
  char here[PATH_MAX];
  // "./sub/../missing.pas" is shown as "<folder>/missing.pas": the "." is dropped and "sub/.."
  // cancelled although sub does not exist, and realpath gives the folder as getcwd reports it
  // after the chdir.
  ASSERT_TRUE(realpath(dir.path().c_str(), here));
  EXPECT_EQ(outcome, OpenError(std::string(here) + "/missing.pas", "No such file or directory"));
}

// The name holds bytes that do not decode; the file must still be found and the error must show
// them unchanged.
TEST(ReadWholeFile, NameWithUndecodableBytesIsReadAndReportedByteForByte) {
  TempDir dir;
  const std::string name = dir / test::Hex("C0 AF FF 2E 70 61 73");
  WriteBytes(name, "data");
  EXPECT_EQ(Read(name), "data");
  // Once the file is gone, the same name gives the not-found message with the path exactly as
  // given.
  unlink(name.c_str());
  EXPECT_EQ(Outcome([&] { Read(name); }), OpenError(name, "No such file or directory"));
}

// A path cut at U+0000 would name another file that exists.
TEST(ReadWholeFile, PathHoldingANulIsRefusedWhole) {
  TempDir dir;
  WriteBytes(dir / "a.pas", "a");
  // The u'\0' sits inside the string, so the path runs past its first NUL, and the "a.pas" before
  // it exists.
  const std::u16string path = U(dir / "a.pas") + u'\0' + u"b.pas";
  try {
    ReadWholeFile(path);
    ADD_FAILURE() << "read a file";
  } catch (const EFOpenError& e) {
    // The message keeps the whole path, NUL and tail included, with the text for EINVAL.
    EXPECT_EQ(e.Message(), u"Cannot open file \"" + path + u"\". Invalid argument");
  }
}

TEST(ReadWholeFile, UnreadableForAnUnprivilegedUser) {
  TempDir dir;
  WriteBytes(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0600);
  std::string report = InChild([&] { return Outcome([&] { Read(dir / "secret"); }); }, true);
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report, OpenError(dir / "secret", "Permission denied"));
}

// A file whose size the system gives as 0 but that has content is not read as empty.
TEST(ReadWholeFile, SizeThatDoesNotMatchTheContentIsAReadError) {
  EXPECT_EQ(Outcome([] { Read("/proc/self/status"); }), kReadError);
}

// A read hook that does `action` before the first read only; with `fail` that read fails
// with the errno the action set.
std::function<ssize_t(int, void*, size_t)> First(std::function<void()> action, bool fail = false) {
  // The flag is on the heap and shared, because the returned lambda is not mutable and every copy
  // of the std::function must see one first call.
  auto done = std::make_shared<bool>(false);
  return [=](int fd, void* b, size_t n) -> ssize_t {
    // std::exchange sets the flag and returns its old value, so only the very first call sees
    // false.
    if (!std::exchange(*done, true)) {
      action();
      // -1 goes back with errno as the action left it, e.g. EINTR in the retry case.
      if (fail) return -1;
    }
    return Real().read(fd, b, n);
  };
}

TEST(ReadWholeFile, ReadFaults) {
  TempDir dir;
  const std::string path = dir / "f.txt";
  const std::string content = Pattern(10000);
  struct Case {
    const char* name;
    std::function<ssize_t(int, void*, size_t)> read;
    std::string expected;
  } cases[] = {
      {"file grows during the read", First([&] {
         // Appends 4 bytes during the first read, so the file holds 10004 bytes while 10000 were
         // looked at.
         int w = ::open(path.c_str(), O_WRONLY | O_APPEND);
         (void)!::write(w, "more", 4);
         ::close(w);
       }),
       kReadError},
      {"file shrinks during the read", First([&] { (void)!::truncate(path.c_str(), 100); }),
       kReadError},
      {"end of file at once", [](int, void*, size_t) -> ssize_t { return 0; }, kReadError},
      {"end of file after a part",
       [](int fd, void* b, size_t n) -> ssize_t {
         // A static flag shared by all calls: the first reads at most 500 bytes, the next returns
         // 0 as an early end of file and resets the flag for a later sequence.
         static bool first = true;
         if (std::exchange(first, false)) return Real().read(fd, b, std::min<size_t>(n, 500));
         first = true;
         return 0;
       },
       kReadError},
      {"EIO", [](int, void*, size_t) -> ssize_t { return FailWith(EIO); }, kReadError},
      {"EIO after a part",
       [](int fd, void* b, size_t n) -> ssize_t {
         static bool first = true;
         if (std::exchange(first, false)) return Real().read(fd, b, std::min<size_t>(n, 500));
         first = true;
         return FailWith(EIO);
       },
       kReadError},
      {"EINTR once, then data", First([] { errno = EINTR; }, true), "ok"},
      {"one byte per read",
       [](int fd, void* b, size_t n) { return Real().read(fd, b, std::min<size_t>(n, 1)); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the full 10000 bytes again, since the grow and shrink cases changed
    // the file.
    WriteBytes(path, content);
    std::string got;
    {
      Inject inject;
      inject.read = c.read;
      EXPECT_EQ(Outcome([&] { got = Read(path); }), c.expected);
    }
    // Only cases expected to succeed check the bytes: a retried EINTR and 10000 one-byte reads
    // must still give the whole content.
    if (c.expected == "ok") {
      EXPECT_TRUE(got == content);
    }
  }
}

// The name may be swapped for a pipe at any moment: before the file is looked at, the pipe is
// refused; after, the file that was looked at is the one read. Neither blocks.
TEST(ReadWholeFile, PipeSwappedInIsNeverOpened) {
  Deadline deadline;
  TempDir dir;
  const std::string path = dir / "f.txt";
  struct Case {
    const char* name;
    bool beforeTheLook;
    std::string expected;
  } cases[] = {
      {"before the look", true, OpenError(path, "Not a regular file")},
      {"between the look and the open", false, "ok text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, "text");
    // A fresh FIFO each case, since the swap of the case before moved the last one onto the file's
    // name.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    auto swap = [&] { ::rename((dir / "fifo").c_str(), path.c_str()); };
    std::string got, text;
    {
      Inject inject;
      if (c.beforeTheLook) {
        inject.openat = [&](int d, const char* p, int f, mode_t m) {
          // An open with O_PATH is taken as the look, so the FIFO is already in place when the
          // type is seen.
          if (f & O_PATH) swap();
          return Real().openat(d, p, f, m);
        };
      } else {
        inject.open = [&](const char* p, int f, mode_t m) {
          // Reopening through /proc/self/fd/ comes after the look; the swap then must not matter,
          // as that path leads to the file already looked at.
          if (std::string_view(p).starts_with("/proc/self/fd/")) swap();
          return Real().open(p, f, m);
        };
      }
      // On success got is "ok" and text " text", giving "ok text"; on failure text stays empty and
      // got is the message.
      got = Outcome([&] { text = " " + Read(path); });
    }
    EXPECT_EQ(got + text, c.expected);
    unlink(path.c_str());
  }
}

// Without /proc the file is opened by name, checked to be the one that was looked at.
TEST(ReadWholeFile, WithoutProcTheFileIsOpenedByNameAndChecked) {
  TempDir dir;
  const std::string path = dir / "f.txt";
  WriteBytes(path, "first");
  WriteBytes(dir / "other", "other");
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    Inject inject;
    inject.open = [&](const char* p, int f, mode_t m) {
      // Only paths under /proc fail, with ENOENT, as on a system without /proc.
      if (!std::string_view(p).starts_with("/proc/")) return Real().open(p, f, m);
      // Moving "other" over the name makes the open by name find another file, which must not be
      // taken for the one looked at.
      if (swapped) ::rename((dir / "other").c_str(), path.c_str());
      return FailWith(ENOENT);
    };
    EXPECT_EQ(Outcome([&] { Read(path); }),
              swapped ? OpenError(path, "No such file or directory") : "ok");
  }
}

TEST(ReadableFile, StampIsTheFileAsOpened) {
  TempDir dir;
  const std::string path = dir / "f.txt";
  WriteBytes(path, "12345");
  ReadableFile file = ReadableFile::Open(U(path));
  struct stat st = Stat(path);
  // Times are in nanoseconds: 2 s and 300 ns give 2000000300; the size field is 5, the bytes
  // written.
  const FileStamp expected{st.st_dev,
                           st.st_ino,
                           5,
                           st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                           st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec,
                           st.st_mode,
                           st.st_uid,
                           st.st_gid,
                           st.st_nlink};
  EXPECT_TRUE(file.Stamp() == expected);
  EXPECT_EQ(file.Size(), 5u);
  char buf[8];
  EXPECT_EQ(file.Read(buf, sizeof buf), 5);

  FileStamp now;
  ASSERT_TRUE(CurrentStamp(U(path), now));
  EXPECT_TRUE(now == expected);
  ASSERT_EQ(symlink("f.txt", (dir / "link").c_str()), 0);
  // A symbolic link yields the stamp of the file it leads to.
  ASSERT_TRUE(CurrentStamp(U(dir / "link"), now));
  EXPECT_TRUE(now == expected);
  WriteBytes(path, "123456");
  ASSERT_TRUE(CurrentStamp(U(path), now));
  // Rewriting to 6 bytes changes the stamp, and its size field shows the new length.
  EXPECT_FALSE(now == expected);
  EXPECT_EQ(now.size, 6u);
  EXPECT_FALSE(CurrentStamp(U(dir / "missing"), now));
}

TEST(FileIdentity, PathsToTheSameFileOrMissingNameShareAKey) {
  TempDir dir;
  dir.Write("sub/f.txt", "x");
  ASSERT_EQ(symlink("sub/f.txt", (dir / "link").c_str()), 0);
  ASSERT_EQ(link((dir / "sub/f.txt").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink("sub", (dir / "sublink").c_str()), 0);
  // Every name of one file shares its key: the path itself, a symbolic link, a hard link, and a
  // path with "." and ".." parts.
  const std::string key = FileIdentity(U(dir / "sub/f.txt"));
  EXPECT_EQ(FileIdentity(U(dir / "link")), key);
  EXPECT_EQ(FileIdentity(U(dir / "hard")), key);
  EXPECT_EQ(FileIdentity(U(dir / "sub/../sub/./f.txt")), key);
  // A missing name shares a key with the same name reached through a folder link, but not with
  // another missing name nor with the existing file.
  EXPECT_EQ(FileIdentity(U(dir / "sublink/new.txt")), FileIdentity(U(dir / "sub/new.txt")));
  EXPECT_NE(FileIdentity(U(dir / "sub/new.txt")), FileIdentity(U(dir / "sub/other.txt")));
  EXPECT_NE(FileIdentity(U(dir / "sub/new.txt")), key);
}

}  // namespace
}  // namespace cp2::platform
