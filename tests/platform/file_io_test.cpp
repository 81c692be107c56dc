// Whole-file reading and safe replacement under hostile files and injected system-call faults:
// each failure has its exact message, former content survives and no temporary file remains.
#include "platform/file_io.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>

#include "platform/errors.h"
#include "platform/syscalls.h"
#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::U;
using test::WriteBytes;

// ---- The seam: each hook, when set, stands in for one system call. ----

struct Hooks {
  // Each field, when non-empty, replaces the matching real call for every caller that goes through
  // the installed SysCalls table; an empty function means the real call is made. One Hooks object
  // serves all threads, so a hook that keeps state must tolerate calls from a side thread.
  std::function<int(const char*, int, mode_t)> open;
  std::function<int(int, const char*, int, mode_t)> openat;
  std::function<ssize_t(int, void*, size_t)> read;
  std::function<ssize_t(int, const void*, size_t)> write;
  std::function<ssize_t(int, const void*, size_t, off_t)> pwrite;
  std::function<int(int)> fsync;
  std::function<int(int, off_t)> ftruncate;
  std::function<int(int, off_t, off_t)> fallocate;
  std::function<int(int, const char*, int, const char*)> renameat;
  std::function<int(int)> close;
  std::function<int(int)> fdatasync;
};

// The Hooks object whose fields the table below consults; Inject points it at itself for its
// lifetime and puts back the one that was there before.
Hooks* activeHooks = nullptr;
const SysCalls& Real() {
  return RealSysCalls();
}

// The lambdas are given in the field order of SysCalls, since the table is brace-initialised
// positionally. Each one reads activeHooks at call time, so a hook assigned after the Inject is
// built still takes effect.
const SysCalls kHooked = {
    [](const char* p, int f, mode_t m) {
      return activeHooks->open ? activeHooks->open(p, f, m) : Real().open(p, f, m);
    },
    [](int d, const char* p, int f, mode_t m) {
      return activeHooks->openat ? activeHooks->openat(d, p, f, m) : Real().openat(d, p, f, m);
    },
    [](int fd, void* b, size_t n) {
      return activeHooks->read ? activeHooks->read(fd, b, n) : Real().read(fd, b, n);
    },
    [](int fd, const void* b, size_t n) {
      return activeHooks->write ? activeHooks->write(fd, b, n) : Real().write(fd, b, n);
    },
    [](int fd, const void* b, size_t n, off_t o) {
      return activeHooks->pwrite ? activeHooks->pwrite(fd, b, n, o) : Real().pwrite(fd, b, n, o);
    },
    [](int fd) { return activeHooks->fsync ? activeHooks->fsync(fd) : Real().fsync(fd); },
    [](int fd, off_t l) {
      return activeHooks->ftruncate ? activeHooks->ftruncate(fd, l) : Real().ftruncate(fd, l);
    },
    [](int fd, off_t o, off_t l) {
      return activeHooks->fallocate ? activeHooks->fallocate(fd, o, l) : Real().fallocate(fd, o, l);
    },
    [](int od, const char* op, int nd, const char* np) {
      return activeHooks->renameat ? activeHooks->renameat(od, op, nd, np)
                                   : Real().renameat(od, op, nd, np);
    },
    [](int fd) { return activeHooks->close ? activeHooks->close(fd) : Real().close(fd); },
    [](int fd) {
      return activeHooks->fdatasync ? activeHooks->fdatasync(fd) : Real().fdatasync(fd);
    },
};

// Set the hooks after construction; they are in force until the object goes.
class Inject : public Hooks {
 public:
  // calls_ installs the hooked table before the body publishes this object. Saving previous_ lets
  // a nested Inject hand control back to the outer one.
  Inject() : previous_(activeHooks), calls_(kHooked) { activeHooks = this; }
  // The body restores the former Hooks pointer. calls_ is destroyed afterwards, as a member, and
  // restores the former system-call table.
  ~Inject() { activeHooks = previous_; }

 private:
  Hooks* previous_;
  ScopedSysCalls calls_;
};

// Hooks return this so that the code under test sees the usual -1 result with errno set, exactly
// as from a failing system call.
int FailWith(int error) {
  errno = error;
  return -1;
}

bool IsFolder(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The path an open descriptor names, to tell the temporary file from the target.
std::string FdPath(int fd) {
  // readlink does not add a terminating zero, so only the n bytes it reports are used. When the
  // link cannot be read, the result is empty, and IsTemporary then answers false.
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool IsTemporary(int fd) {
  // The tests tell a descriptor of the temporary file from one of the target by this name part in
  // its path.
  return FdPath(fd).find("/.cp2utf16-") != std::string::npos;
}

// ---- Helpers ----

// What a call ended with: "ok" or the exception's exact class and message.
std::string Outcome(const std::function<void()>& call) {
  // Only Exception is caught; any other exception passes through Outcome to the caller.
  try {
    call();
    return "ok";
  } catch (const Exception& e) {
    // typeid compares exact dynamic types, so a subclass of one of these four is not given a
    // listed name; its implementation-specific type name is shown instead.
    const char* kind = typeid(e) == typeid(EFOpenError)     ? "EFOpenError"
                       : typeid(e) == typeid(EFCreateError) ? "EFCreateError"
                       : typeid(e) == typeid(EWriteError)   ? "EWriteError"
                       : typeid(e) == typeid(EReadError)    ? "EReadError"
                                                            : typeid(e).name();
    return std::string(kind) + ": " + e.what();
  }
}

// These helpers rebuild the exact text a failure is expected to produce, including the class name
// that Outcome puts before the colon.
std::string OpenError(const std::string& path, const std::string& reason) {
  return "EFOpenError: Cannot open file \"" + path + "\". " + reason;
}
std::string CreateError(const std::string& path, const std::string& reason) {
  return "EFCreateError: Cannot create file \"" + path + "\". " + reason;
}
const std::string kWriteError = "EWriteError: Stream write error";
const std::string kReadError = "EReadError: Stream read error";

// Replaces the file with `content`, handed over in pieces of `piece` bytes.
void Save(const std::string& path, std::string_view content, size_t piece = SIZE_MAX) {
  // With the default piece of SIZE_MAX, `at` goes from 0 straight to SIZE_MAX, so the content is
  // emitted once as a whole. Empty content never calls emit at all. substr clamps the last piece:
  // 10000 bytes in pieces of 4096 are emitted as 4096, 4096 and 1808.
  ReplaceFile(U(path), content.size(), [&](const auto& emit) {
    for (size_t at = 0; at < content.size(); at += piece) emit(content.substr(at, piece));
  });
}

std::string Read(const std::string& path) {
  return std::string(ReadWholeFile(U(path)).view());
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // The offset i/26 shifts the letter cycle every 26 bytes, so the text repeats only every 676
  // bytes. For example, i=0 gives 'a', i=1 gives 'h' and i=26 gives (182+1)%26=1, which is 'b'. A
  // piece written at a wrong offset therefore shows up in the comparison.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so that a symbolic link is examined itself; the link tests depend on this to
  // check S_ISLNK.
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st;
}

// A call that blocks would hang the suite; the alarm ends the process instead.
class Deadline {
 public:
  // With no handler installed, SIGALRM ends the process after 60 seconds. The destructor cancels
  // the alarm so that later tests are not cut short.
  Deadline() { alarm(60); }
  ~Deadline() { alarm(0); }
};

class Umask {
 public:
  // umask returns the old mask, which is kept so the destructor can put it back when the scope
  // ends.
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }

 private:
  mode_t previous_;
};

// Runs `body` in a forked child, as user nobody when asked, and returns the text it reports.
// Checks that need another user, a resource limit or a private mount stay out of this process.
// A report that begins with "SKIP: " means the system does not allow the case.
std::string InChild(const std::function<std::string()>& body, bool asNobody = false) {
  int fds[2];
  // Setup failures come back as ordinary text, which then fails the caller's EXPECT_EQ instead of
  // being taken for a skip.
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // The child keeps only the write end of the pipe. Its exit closes that end, which gives the
    // parent its end of file.
    close(fds[0]);
    std::string report;
    const passwd* nobody = asNobody ? getpwnam("nobody") : nullptr;
    // Supplementary groups are dropped and the group is changed while the process is still
    // privileged; once setuid has given up root, setgid would be refused.
    if (asNobody && (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                     setuid(nobody->pw_uid) != 0)) {
      report = "SKIP: cannot switch to user nobody";
    } else {
      try {
        // Exceptions are turned into text because one escaping in the forked child would not reach
        // the parent's test framework.
        report = body();
      } catch (const std::exception& e) {
        report = std::string("unexpected exception: ") + e.what();
      }
    }
    // The loop carries on after short writes so that long reports arrive whole. It stops on an
    // error rather than spinning.
    for (size_t at = 0; at < report.size();) {
      ssize_t n = write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // _exit skips atexit handlers and static destructors, so the child's copy of the test runner
    // does no teardown or reporting of its own.
    _exit(0);
  }
  // The parent must close its own copy of the write end, or read would never see end of file and
  // the wait would hang.
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, for example by an uncaught SIGXFSZ or by the Deadline alarm,
  // leaves a marker in the report so the comparison fails visibly.
  if (WIFSIGNALED(status))
    report += " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  return report;
}

// rfind with position 0 tests for the prefix only, and substr(6) drops the six characters of
// "SKIP: ".
#define SKIP_IF_REPORTED(report)                                              \
  do {                                                                        \
    if ((report).rfind("SKIP: ", 0) == 0) GTEST_SKIP() << (report).substr(6); \
  } while (0)

std::string Names(const TempDir& dir, std::string_view sub = "") {
  std::string out;
  // Joins the entries with single spaces, so an empty folder gives "" and the expectations can
  // compare whole listings as one string.
  for (const auto& n : dir.Names(sub)) out += (out.empty() ? "" : " ") + n;
  return out;
}

// ======================= ReadWholeFile =======================

TEST(ReadWholeFile, ReadsExactBytes) {
  TempDir dir;
  // The sizes cover an empty file, one byte, one byte either side of 4096 and one MiB, which
  // exercises both single and repeated reads.
  for (size_t size : {0u, 1u, 4095u, 4096u, 1u << 20}) {
    SCOPED_TRACE(size);
    WriteBytes(dir / "f", Pattern(size));
    FileBytes bytes = ReadWholeFile(U(dir / "f"));
    EXPECT_EQ(bytes.size, size);
    EXPECT_TRUE(bytes.view() == Pattern(size));
  }
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  // Opening a FIFO for reading blocks until a writer appears, so the deadline turns a blocking
  // open into a failed run instead of a hang.
  Deadline deadline;
  TempDir dir;
  dir.Write("file.txt", "x");
  dir.Mkdir("folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "socket";
  // sun_path must hold the path and its terminating zero; the memcpy below copies both.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // The bound socket leaves a socket inode at sockPath, which is the case under test.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(symlink("fifo", (dir / "link-to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  // a and b point at each other, so resolving either one fails with ELOOP.
  ASSERT_EQ(symlink("cycle-b", (dir / "cycle-a").c_str()), 0);
  ASSERT_EQ(symlink("cycle-a", (dir / "cycle-b").c_str()), 0);

  struct Case {
    std::string path, reason;
  } cases[] = {
      {dir / "missing.txt", "No such file or directory"},
      {dir / "folder", "Is a directory"},
      {dir / "folder/.", "Is a directory"},
      {dir / "fifo", "Not a regular file"},
      {dir / "link-to-fifo", "Not a regular file"},
      {sockPath, "Not a regular file"},
      {"/dev/null", "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {dir / "dangling", "No such file or directory"},
      {dir / "cycle-a", "Too many levels of symbolic links"},
      {dir / "file.txt/inner", "Not a directory"},
      {dir / std::string(NAME_MAX + 1, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The message names the path made absolute, "." parts removed.
    std::string shown = test::N(FullPath(U(c.path)));
    EXPECT_EQ(Outcome([&] { Read(c.path); }), OpenError(shown, c.reason));
  }
  // The socket is closed here, while TempDir removes the socket file itself.
  close(sock);
}

TEST(ReadWholeFile, MessageHoldsTheAbsolutePathOfARelativeOne) {
  TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // The working directory is put back before any assertion, so a failure cannot leave later tests
  // running in a folder that is about to be removed.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // "sub" does not exist, yet the expected message names "<dir>/missing.pas": the path is
  // normalised lexically, without looking at the disk.
  std::string outcome = Outcome([] { Read("./sub/../missing.pas"); });
  ASSERT_EQ(chdir(cwd), 0);
  char here[PATH_MAX];
  // realpath is used because the temporary folder's own path may contain symbolic links, and
  // getcwd reports the resolved form.
  ASSERT_TRUE(realpath(dir.path().c_str(), here));
  EXPECT_EQ(outcome, OpenError(std::string(here) + "/missing.pas", "No such file or directory"));
}

TEST(ReadWholeFile, NameWithUndecodableBytesIsReadAndReportedByteForByte) {
  TempDir dir;
  // The name is made from raw bytes that are not valid text. The test expects them to be passed to
  // the system and quoted in the message unchanged.
  const std::string name = dir / test::Hex("C0 AF FF 2E 70 61 73");
  WriteBytes(name, "data");
  EXPECT_EQ(Read(name), "data");
  unlink(name.c_str());
  EXPECT_EQ(Outcome([&] { Read(name); }), OpenError(name, "No such file or directory"));
}

TEST(ReadWholeFile, UnreadableForAnUnprivilegedUser) {
  TempDir dir;
  WriteBytes(dir / "secret", "x");
  // The file belongs to the runner and is mode 0600, so once the child has become nobody its open
  // fails with EACCES.
  chmod((dir / "secret").c_str(), 0600);
  std::string report = InChild([&] { return Outcome([&] { Read(dir / "secret"); }); }, true);
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report, OpenError(dir / "secret", "Permission denied"));
}

// A file whose size the system gives as 0 but that has content is not read as empty.
TEST(ReadWholeFile, SizeThatDoesNotMatchTheContentIsAReadError) {
  // The test expects the size reported by the system to be trusted as the exact length. Content
  // beyond that size is a read error, not silently dropped bytes.
  EXPECT_EQ(Outcome([] { Read("/proc/self/status"); }), kReadError);
}

// A read hook that does `action` before the first read only; with `fail` that read fails
// with the errno the action set.
std::function<ssize_t(int, void*, size_t)> First(std::function<void()> action, bool fail = false) {
  // The flag is shared, so every copy of the returned function sees that the first read has
  // already happened.
  auto done = std::make_shared<bool>(false);
  return [=](int fd, void* b, size_t n) -> ssize_t {
    if (!std::exchange(*done, true)) {
      action();
      // The action is expected to have set errno, so returning -1 here looks like a real failed
      // read.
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
         // The append happens after the size was taken but before the first read, so the reader
         // finds more bytes than it expected.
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
         // The static flag alternates between calls: the first call gives at most 500 bytes, and
         // the second gives 0 and resets the flag. The next case of the loop then starts from a
         // fresh state.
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
    // Every case starts from the same 10000 bytes, because the earlier cases grow or shrink the
    // file.
    WriteBytes(path, content);
    std::string got;
    {
      // The inner scope removes the hook before the content check below, so that check reads the
      // file through real calls.
      Inject inject;
      inject.read = c.read;
      EXPECT_EQ(Outcome([&] { got = Read(path); }), c.expected);
    }
    if (c.expected == "ok") {
      EXPECT_TRUE(got == content);
    }
  }
}

// The name may be swapped for a pipe between the look and the open: the open must not block
// and the pipe is still refused.
TEST(ReadWholeFile, PipeSwappedInBeforeTheOpenIsRefused) {
  Deadline deadline;
  TempDir dir;
  const std::string path = dir / "f.txt";
  WriteBytes(path, "text");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  Inject inject;
  // The rename puts the FIFO at the target's name just before the real open. The open therefore
  // meets a FIFO whatever check was made before it.
  inject.open = [&](const char* p, int f, mode_t m) {
    ::rename((dir / "fifo").c_str(), path.c_str());
    return Real().open(p, f, m);
  };
  EXPECT_EQ(Outcome([&] { Read(path); }), OpenError(path, "Not a regular file"));
}

// ======================= ReplaceFile: content, identity and rights =======================

class ReplaceFileTest : public ::testing::Test {
 protected:
  // Every test starts with an existing target; the CRLF ending shows that the bytes are compared
  // exactly.
  void SetUp() override { WriteBytes(target, former); }
  // The failure changed nothing: same bytes and no temporary file in the folder.
  void ExpectUntouched(const std::string& names = "target.txt") {
    EXPECT_EQ(ReadBytes(target), former);
    EXPECT_EQ(Names(dir), names);
  }

  TempDir dir;
  // target is initialised from dir, so dir has to stay declared before it.
  const std::string target = dir / "target.txt";
  const std::string former = "former content\r\n";
};

TEST_F(ReplaceFileTest, NewTargetGetsTheUmaskMode) {
  for (mode_t mask : {022, 027, 0, 077}) {
    SCOPED_TRACE(mask);
    // The mask is restored at the end of each iteration. unlink then makes sure each Save creates
    // a new file.
    Umask umask(mask);
    unlink((dir / "new.txt").c_str());
    Save(dir / "new.txt", "new");
    EXPECT_EQ(ReadBytes(dir / "new.txt"), "new");
    // A new file gets 0666 with the mask removed; for example, mask 027 gives 0640.
    EXPECT_EQ(Stat(dir / "new.txt").st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(Names(dir), "new.txt target.txt");
  }
}

TEST_F(ReplaceFileTest, ExistingTargetKeepsItsModeAndOwner) {
  // 04750 includes the set-user-ID bit, which has to survive the replacement as well.
  for (mode_t mode : {0600, 0640, 0755, 04750}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    Save(target, "replaced\r\n");
    EXPECT_EQ(ReadBytes(target), "replaced\r\n");
    EXPECT_EQ(Stat(target).st_mode & 07777, mode);
  }
  // The mode checks above still count when the test is skipped here; only the change of owner
  // needs root.
  if (!test::IsRoot()) GTEST_SKIP() << "giving a file away needs root";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_TRUE(nobody);
  ASSERT_EQ(chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  Save(target, "owned by nobody");
  EXPECT_EQ(ReadBytes(target), "owned by nobody");
  EXPECT_EQ(Stat(target).st_uid, nobody->pw_uid);
  EXPECT_EQ(Stat(target).st_gid, nobody->pw_gid);
  EXPECT_EQ(Stat(target).st_mode & 07777, 0640u);
  EXPECT_EQ(Names(dir), "target.txt");
}

TEST_F(ReplaceFileTest, ContentIsExactWhateverThePieces) {
  const std::string content = Pattern(300000);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    // Pieces of one byte are limited to 5000 bytes so that the loop does not make 300000 emit
    // calls.
    Save(target, content.substr(0, piece == 1 ? 5000 : content.size()), piece);
    EXPECT_TRUE(ReadBytes(target) == content.substr(0, piece == 1 ? 5000 : content.size()));
  }
  Save(target, "");
  EXPECT_EQ(ReadBytes(target), "");
  EXPECT_EQ(Names(dir), "target.txt");
}

TEST_F(ReplaceFileTest, ProducerThatBreaksItsSizeIsAWriteError) {
  for (std::string_view extra : {"", "xx"}) {
    SCOPED_TRACE(extra.size());
    auto call = [&] {
      ReplaceFile(U(target), 5, [&](const auto& emit) {
        // With declared size 5, the pieces "abcd" and "" give 4 bytes, while "abcd" and "xx" give
        // 6; both must fail and leave the target as it was.
        emit("abcd");  // one byte short, or one byte too many with the extra piece
        emit(extra);
      });
    };
    EXPECT_EQ(Outcome(call), kWriteError);
    ExpectUntouched();
  }
}

// ----- links -----

TEST_F(ReplaceFileTest, SymbolicLinksStayLinksAndTheFileTheyLeadToIsReplaced) {
  dir.Mkdir("sub/deeper");
  ASSERT_EQ(symlink("target.txt", (dir / "same-folder").c_str()), 0);
  ASSERT_EQ(symlink("../../target.txt", (dir / "sub/deeper/relative").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir / "sub/absolute").c_str()), 0);
  // Resolving chain needs two steps before it reaches target.txt.
  ASSERT_EQ(symlink("same-folder", (dir / "chain").c_str()), 0);  // chain -> same-folder -> file
  const char* links[] = {"same-folder", "sub/deeper/relative", "sub/absolute", "chain"};
  for (const char* link : links) {
    SCOPED_TRACE(link);
    char before[PATH_MAX] = {};
    // The link text is captured before the Save, so the test can show that the link itself was not
    // rewritten or replaced.
    ASSERT_GT(readlink((dir / link).c_str(), before, sizeof before), 0);
    Save(dir / link, std::string("via ") + link);
    EXPECT_TRUE(S_ISLNK(Stat(dir / link).st_mode));
    char after[PATH_MAX] = {};
    ASSERT_GT(readlink((dir / link).c_str(), after, sizeof after), 0);
    EXPECT_STREQ(after, before);
    EXPECT_EQ(ReadBytes(target), std::string("via ") + link);
    EXPECT_TRUE(S_ISREG(Stat(target).st_mode));
  }
  EXPECT_EQ(Names(dir), "chain same-folder sub target.txt");
  EXPECT_EQ(Names(dir, "sub"), "absolute deeper");
  EXPECT_EQ(Names(dir, "sub/deeper"), "relative");
}

TEST_F(ReplaceFileTest, DanglingLinkGetsItsFileMade) {
  // The link points at a name that does not exist yet; saving through the link is expected to
  // create that file next to the link.
  ASSERT_EQ(symlink("made.txt", (dir / "link").c_str()), 0);
  Save(dir / "link", "made");
  EXPECT_TRUE(S_ISLNK(Stat(dir / "link").st_mode));
  EXPECT_EQ(ReadBytes(dir / "made.txt"), "made");
  EXPECT_EQ(Names(dir), "link made.txt target.txt");
}

TEST_F(ReplaceFileTest, LinkCycleAndLinkToAFolderAreRefused) {
  ASSERT_EQ(symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir / "b").c_str()), 0);
  dir.Mkdir("folder");
  ASSERT_EQ(symlink("folder", (dir / "to-folder").c_str()), 0);
  EXPECT_EQ(Outcome([&] { Save(dir / "a", "x"); }),
            CreateError(dir / "a", "Too many levels of symbolic links"));
  EXPECT_EQ(Outcome([&] { Save(dir / "to-folder", "x"); }),
            CreateError(dir / "to-folder", "Is a directory"));
  // The refused saves must leave neither the target changed nor a stray file in either folder.
  ExpectUntouched("a b folder target.txt to-folder");
  EXPECT_EQ(Names(dir, "folder"), "");
}

TEST_F(ReplaceFileTest, HardLinkedTargetIsRewrittenInPlace) {
  // A second name on the same inode. The test expects the rewrite to happen in place, keeping the
  // inode, because replacing by rename would split the two names.
  ASSERT_EQ(link(target.c_str(), (dir / "other-name").c_str()), 0);
  const ino_t inode = Stat(target).st_ino;
  // First a longer content and then a shorter one, so the in-place path has to both grow and
  // truncate the file.
  for (const std::string& content : {Pattern(100000), std::string("short")}) {
    Save(target, content, 4096);
    EXPECT_EQ(Stat(target).st_ino, inode);
    EXPECT_EQ(Stat(dir / "other-name").st_ino, inode);
    EXPECT_EQ(Stat(target).st_nlink, 2u);
    EXPECT_TRUE(ReadBytes(dir / "other-name") == content);
  }
  EXPECT_EQ(Names(dir), "other-name target.txt");
}

TEST_F(ReplaceFileTest, TargetWithExtendedAttributesIsRewrittenInPlace) {
  // User attributes are not supported on every file system, so the test is skipped where setxattr
  // fails.
  if (setxattr(target.c_str(), "user.cp2test", "kept", 4, 0) != 0)
    GTEST_SKIP() << "this file system takes no user extended attributes: " << strerror(errno);
  const ino_t inode = Stat(target).st_ino;
  Save(target, "new content");
  EXPECT_EQ(ReadBytes(target), "new content");
  EXPECT_EQ(Stat(target).st_ino, inode);
  char value[16] = {};
  EXPECT_EQ(getxattr(target.c_str(), "user.cp2test", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  EXPECT_EQ(Names(dir), "target.txt");
}

// ----- what cannot be written -----

TEST_F(ReplaceFileTest, TargetsThatCannotBeWrittenAreRefusedUnchanged) {
  Deadline deadline;
  dir.Mkdir("folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bound socket makes the path a socket inode; opening such a path fails with ENXIO, which
  // the expected reason text below reflects.
  memcpy(addr.sun_path, (dir / "socket").c_str(), (dir / "socket").size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path, reason;
  } cases[] = {
      {dir / "missing/new.txt", "No such file or directory"},
      {dir / "target.txt/new.txt", "Not a directory"},
      {dir / "folder", "Is a directory"},
      {dir / "folder/", "Is a directory"},
      {dir / "fifo", "Not a regular file"},
      {dir / "socket", "No such device or address"},
      {"/dev/null", "Not a regular file"},
      {dir / std::string(NAME_MAX + 1, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string shown = test::N(FullPath(U(c.path)));
    // Each Save is expected to fail before it creates anything. The listing check after the loop
    // confirms that no temporary file was left behind.
    EXPECT_EQ(Outcome([&] { Save(c.path, "x"); }), CreateError(shown, c.reason));
  }
  close(sock);
  ExpectUntouched("fifo folder socket target.txt");
  EXPECT_EQ(Names(dir, "folder"), "");
}

TEST_F(ReplaceFileTest, MissingFolderOfARelativePathIsReportedAbsolute) {
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string outcome = Outcome([] { Save("gone/./x.pas.Unicode", "x"); });
  ASSERT_EQ(chdir(cwd), 0);
  char here[PATH_MAX];
  ASSERT_TRUE(realpath(dir.path().c_str(), here));
  EXPECT_EQ(outcome,
            CreateError(std::string(here) + "/gone/x.pas.Unicode", "No such file or directory"));
}

// Sets or clears an inode flag (immutable, append-only) as chattr does.
int SetInodeFlag(const std::string& path, int flag, bool on) {
  // O_NONBLOCK keeps the open from blocking if the path is something other than a regular file.
  // Opening read-only is enough for the flag ioctls.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Returns 0 on success or the errno of the step that failed; the caller uses that errno as its
  // skip reason.
  if (fd < 0) return errno;
  int flags = 0;
  int error = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = errno;
  } else {
    // Read-modify-write, so that any other flags already set on the inode are kept.
    flags = on ? flags | flag : flags & ~flag;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

TEST_F(ReplaceFileTest, ImmutableAndAppendOnlyFilesAreRefused) {
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    SCOPED_TRACE(flag);
    // Setting these flags usually needs privilege, so an unprivileged run skips the test instead
    // of failing it.
    if (int error = SetInodeFlag(target, flag, true))
      GTEST_SKIP() << "this file system or user cannot set inode flags: " << strerror(error);
    std::string outcome = Outcome([&] { Save(target, "x"); });
    // The flag is cleared before the assertions, so the file can be changed and removed later even
    // when a check fails.
    SetInodeFlag(target, flag, false);
    EXPECT_EQ(outcome, CreateError(target, "Operation not permitted"));
    ExpectUntouched();
  }
}

TEST_F(ReplaceFileTest, TargetRemovedSinceItWasReadIsMadeAgain) {
  Umask umask(022);
  // Reading first shows that nothing kept from the read stops the later Save from making the file
  // again after it was removed.
  EXPECT_EQ(Read(target), former);
  ASSERT_EQ(unlink(target.c_str()), 0);
  Save(target, "again");
  EXPECT_EQ(ReadBytes(target), "again");
  // The file is made as new, so it gets 0666 reduced by the umask of 022, which is 0644.
  EXPECT_EQ(Stat(target).st_mode & 07777, 0644u);
  EXPECT_EQ(Names(dir), "target.txt");
}

TEST_F(ReplaceFileTest, TargetReplacedByAFolderSinceItWasReadIsRefused) {
  EXPECT_EQ(Read(target), former);
  ASSERT_EQ(unlink(target.c_str()), 0);
  dir.Mkdir("target.txt");
  EXPECT_EQ(Outcome([&] { Save(target, "x"); }), CreateError(target, "Is a directory"));
  EXPECT_EQ(Names(dir), "target.txt");
  EXPECT_EQ(Names(dir, "target.txt"), "");
}

// ----- an unprivileged user -----

TEST_F(ReplaceFileTest, ReadOnlyTargetOfAnUnprivilegedUserIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  if (!test::IsRoot() || !nobody) GTEST_SKIP() << "needs root to hand the file to nobody";
  // The target belongs to nobody but is read-only, while roots.txt belongs to root. The child is
  // expected to be refused on both, and the two outcomes are joined with a newline.
  ASSERT_EQ(chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  WriteBytes(dir / "roots.txt", former);  // someone else's file, readable only
  std::string report = InChild(
      [&] {
        return Outcome([&] { Save(target, "x"); }) + "\n" +
               Outcome([&] { Save(dir / "roots.txt", "x"); });
      },
      true);
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report, CreateError(target, "Permission denied") + "\n" +
                        CreateError(dir / "roots.txt", "Permission denied"));
  ExpectUntouched("roots.txt target.txt");
  EXPECT_EQ(ReadBytes(dir / "roots.txt"), former);
}

// No temporary file can be made in a read-only folder, but the target itself is writable:
// it is rewritten in place.
TEST_F(ReplaceFileTest, WritableTargetInAReadOnlyFolderIsRewrittenInPlace) {
  const passwd* nobody = getpwnam("nobody");
  if (!test::IsRoot() || !nobody) GTEST_SKIP() << "needs root to hand the file to nobody";
  dir.Mkdir("ro");
  const std::string file = dir / "ro/file.txt";
  WriteBytes(file, former);
  ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The folder is root's and mode 0555, so nobody cannot create a temporary file next to the
  // target; only the target itself, which nobody owns, is writable.
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
  const ino_t inode = Stat(file).st_ino;
  const std::string longer = Pattern(70000), shorter = "short";
  std::string report = InChild(
      [&] {
        // Pieces of 1000 bytes make 70 writes. After that save the child checks the content and
        // then saves a shorter one, which needs truncation.
        std::string r = Outcome([&] { Save(file, longer, 1000); });
        r += " " + std::string(ReadBytes(file) == longer ? "longer ok" : "longer wrong");
        r += " " + Outcome([&] { Save(file, shorter); });
        r += " " + std::string(ReadBytes(file) == shorter ? "shorter ok" : "shorter wrong");
        r += " " + Outcome([&] { Save(dir / "ro/new.txt", "x"); });
        return r;
      },
      true);
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report,
            "ok longer ok ok shorter ok " + CreateError(dir / "ro/new.txt", "Permission denied"));
  // The inode is unchanged, which shows that both saves rewrote the file in place.
  EXPECT_EQ(Stat(file).st_ino, inode);
  EXPECT_EQ(Names(dir, "ro"), "file.txt");
}

// A rename would make the file nobody's: a file of another owner that nobody may write is
// rewritten in place and keeps its owner.
TEST_F(ReplaceFileTest, OthersFileThatMayBeWrittenKeepsItsOwner) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs a file of root's and a user nobody";
  // The 0666 mode lets nobody write the root-owned target. The checks below expect root to remain
  // the owner and the inode to stay the same.
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  const ino_t inode = Stat(target).st_ino;
  std::string report = InChild([&] { return Outcome([&] { Save(target, "by nobody"); }); }, true);
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report, "ok");
  EXPECT_EQ(ReadBytes(target), "by nobody");
  EXPECT_EQ(Stat(target).st_uid, 0u);
  EXPECT_EQ(Stat(target).st_ino, inode);
  EXPECT_EQ(Names(dir), "target.txt");
}

// ======================= injected faults =======================

using Arm = std::function<void(Inject&)>;

struct Fault {
  const char* name;
  Arm arm;
};

// Lets `allowed` bytes through, then fails every further write with `error` (0: returns 0).
Arm WriteFailsAfter(size_t allowed, int error) {
  return [=](Inject& inject) {
    auto left = std::make_shared<size_t>(allowed);
    inject.write = [=](int fd, const void* b, size_t n) -> ssize_t {
      // An error of 0 makes the write return 0, which means no progress rather than an errno
      // failure.
      if (*left == 0) return error ? FailWith(error) : 0;
      ssize_t done = Real().write(fd, b, std::min(n, *left));
      if (done > 0) *left -= static_cast<size_t>(done);
      return done;
    };
  };
}

const Fault kRenamePathFaults[] = {
    {"write ENOSPC at once", WriteFailsAfter(0, ENOSPC)},
    {"write ENOSPC part way", WriteFailsAfter(5000, ENOSPC)},
    {"write EIO part way", WriteFailsAfter(1, EIO)},
    {"write EFBIG", WriteFailsAfter(4096, EFBIG)},
    {"write returns 0", WriteFailsAfter(0, 0)},
    {"write returns 0 after a short write", WriteFailsAfter(3, 0)},
    {"fsync of the new file EIO",
     [](Inject& i) {
       // Folder syncs go through, so that only the sync of the new file fails.
       i.fsync = [](int fd) { return IsFolder(fd) ? Real().fsync(fd) : FailWith(EIO); };
     }},
    {"close of the new file EIO",
     [](Inject& i) {
       i.close = [](int fd) {
         // The descriptor's path has to be taken before the close, since it cannot be looked up
         // afterwards. The real close always runs, so the descriptor is released even when EIO is
         // reported.
         bool temp = IsTemporary(fd);
         int r = Real().close(fd);
         return temp ? FailWith(EIO) : r;
       };
     }},
    {"rename EIO",
     [](Inject& i) {
       i.renameat = [](int, const char*, int, const char*) { return FailWith(EIO); };
     }},
    {"rename ENOSPC",
     [](Inject& i) {
       i.renameat = [](int, const char*, int, const char*) { return FailWith(ENOSPC); };
     }},
};

TEST_F(ReplaceFileTest, FaultWhileWritingTheNewFileLeavesTheTargetAsItWas) {
  const std::string content = Pattern(200000);
  for (const auto& fault : kRenamePathFaults) {
    SCOPED_TRACE(fault.name);
    {
      Inject inject;
      fault.arm(inject);
      // Pieces of 65536 bytes, so the faults that trigger part way happen after a few writes.
      EXPECT_EQ(Outcome([&] { Save(target, content, 65536); }), kWriteError);
      // A target that did not exist yet is not made at all.
      EXPECT_EQ(Outcome([&] { Save(dir / "new.txt", content); }), kWriteError);
    }
    // The Inject scope has ended, so the listing and the bytes are checked with real calls.
    ExpectUntouched();
  }
}

// A big file is synced on the side while it is written; the sync at the end still runs, and a
// side sync that fails is a write error even though the kernel reports the fault only once.
std::atomic<int> sideSyncs{0}, finalSyncs{0};
std::atomic<bool> failSideSync{false};

TEST_F(ReplaceFileTest, BigFileIsSyncedWhileItIsWritten) {
  const std::string content = Pattern(size_t{24} << 20);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "side sync fails" : "side sync succeeds");
    sideSyncs = 0;
    finalSyncs = 0;
    failSideSync = fail;
    {
      Inject inject;
      inject.fdatasync = [](int fd) {
        ++sideSyncs;
        // Wakes any write that is waiting below for the first side sync to happen.
        sideSyncs.notify_all();
        // On the failing pass, every side sync reports EIO.
        return failSideSync ? FailWith(EIO) : Real().fdatasync(fd);
      };
      inject.fsync = [](int fd) {
        // Counts only syncs of the temporary file; folder syncs also go through fsync and are left
        // out.
        if (IsTemporary(fd)) ++finalSyncs;
        return Real().fsync(fd);
      };
      // The last pieces wait for a side sync, so that one surely runs before the end.
      inject.write = [](int fd, const void* b, size_t n) {
        // Once the file position reaches 16 MiB, each write waits while sideSyncs is still 0. A
        // side sync therefore happens before the last 8 MiB are written.
        if (lseek(fd, 0, SEEK_CUR) >= (off_t{16} << 20)) sideSyncs.wait(0);
        return Real().write(fd, b, n);
      };
      EXPECT_EQ(Outcome([&] { Save(target, content, size_t{1} << 20); }),
                fail ? kWriteError : "ok");
    }
    EXPECT_GE(sideSyncs, 1);
    if (fail) {
      ExpectUntouched();
    } else {
      EXPECT_EQ(finalSyncs, 1);
      EXPECT_TRUE(ReadBytes(target) == content);
      EXPECT_EQ(Names(dir), "target.txt");
      // Puts back the former content so the failing pass can use ExpectUntouched.
      WriteBytes(target, former);
    }
  }
}

// Where the system gives no thread for the side sync, the big file is still saved.
TEST_F(ReplaceFileTest, BigFileIsSavedWithoutASideThread) {
  // The folder is opened to everyone so that the child running as nobody can create big.txt.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string content = Pattern(size_t{20} << 20);
  const int status = test::RunAsNobodyWithoutThreads([&] {
    Save(dir / "big.txt", content, size_t{1} << 20);
    return ReadBytes(dir / "big.txt") == content && Names(dir) == "big.txt target.txt";
  });
  // The test treats -1 as the case not being possible on this system, and 0 as the body having
  // reported success.
  if (status == -1) GTEST_SKIP() << "cannot run without threads as nobody";
  EXPECT_EQ(status, 0);
}

TEST_F(ReplaceFileTest, ShortAndInterruptedWritesStillGiveTheWholeContent) {
  const std::string content = Pattern(100000);
  const Fault cases[] = {
      {"at most 3 bytes a write",
       [](Inject& i) {
         i.write = [](int fd, const void* b, size_t n) {
           return Real().write(fd, b, std::min<size_t>(n, 3));
         };
       }},
      {"every other write interrupted",
       [](Inject& i) {
         i.write = [](int fd, const void* b, size_t n) -> ssize_t {
           // The static flag alternates, so every odd call fails with EINTR and every even call
           // writes at most 4000 bytes.
           static bool interrupt = false;
           if ((interrupt = !interrupt)) return FailWith(EINTR);
           return Real().write(fd, b, std::min<size_t>(n, 4000));
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Inject inject;
      c.arm(inject);
      EXPECT_EQ(Outcome([&] { Save(target, content, 10000); }), "ok");
    }
    EXPECT_TRUE(ReadBytes(target) == content);
    EXPECT_EQ(Names(dir), "target.txt");
  }
}

TEST_F(ReplaceFileTest, NoTemporaryFileMeansInPlaceForAnExistingTargetAndAnErrorForANewOne) {
  const ino_t inode = Stat(target).st_ino;
  Inject inject;
  // Every openat fails with EMFILE. The test expects the existing target to be rewritten in place
  // and a new file to be refused with that errno's message.
  inject.openat = [](int, const char*, int, mode_t) { return FailWith(EMFILE); };
  EXPECT_EQ(Outcome([&] { Save(target, "in place"); }), "ok");
  EXPECT_EQ(ReadBytes(target), "in place");
  EXPECT_EQ(Stat(target).st_ino, inode);
  EXPECT_EQ(Outcome([&] { Save(dir / "new.txt", "x"); }),
            CreateError(dir / "new.txt", "Too many open files"));
  EXPECT_EQ(Names(dir), "target.txt");
}

TEST_F(ReplaceFileTest, ProducerThatThrowsLeavesNoTemporaryFile) {
  auto call = [&] {
    ReplaceFile(U(target), 100, [](const auto& emit) {
      // Half of the declared 100 bytes are emitted, then the producer throws. The exception is
      // expected to reach the caller unchanged, with the temporary file removed.
      emit(std::string(50, 'x'));
      throw std::runtime_error("producer failed");
    });
  };
  EXPECT_THROW(call(), std::runtime_error);
  ExpectUntouched();
}

// ----- in place (hard-linked target): the former bytes come back on any failure -----

class InPlaceTest : public ReplaceFileTest {
 protected:
  // This replaces the base SetUp: the target gets 30000 pattern bytes, and a second hard link
  // forces the in-place path.
  void SetUp() override {
    former_ = Pattern(30000);
    WriteBytes(target, former_);
    ASSERT_EQ(link(target.c_str(), (dir / "other-name").c_str()), 0);
    inode_ = Stat(target).st_ino;
  }
  void ExpectRestored() {
    const std::string now = ReadBytes(target);
    // The size is checked first, so a partial restore shows its length as well as the bare
    // mismatch below.
    EXPECT_EQ(now.size(), former_.size());
    EXPECT_TRUE(now == former_) << "the former bytes are not all back";
    EXPECT_EQ(Stat(target).st_ino, inode_);
    EXPECT_EQ(Stat(target).st_nlink, 2u);
    EXPECT_EQ(Names(dir), "other-name target.txt");
  }
  std::string former_;
  ino_t inode_ = 0;
};

// Fails the first call of a kind once it is reached, and lets the restore through.
template <typename Result, typename... Args>
std::function<Result(Args...)> FailOnce(std::function<Result(Args...)> real, int error,
                                        int skip = 0) {
  // The counter starts at skip, and the post-decrement fails only the call that finds it at 0.
  // With skip=1, the first call passes, the second fails and every later one passes, so the
  // restore writes go through.
  auto state = std::make_shared<int>(skip);
  return [=](Args... args) -> Result {
    // FailWith gives int -1, which is cast to the hooked call's result type, for example ssize_t
    // for pwrite.
    if ((*state)-- == 0) return static_cast<Result>(FailWith(error));
    return real(args...);
  };
}

TEST_F(InPlaceTest, FailureWhileRewritingRestoresTheFormerBytes) {
  // One content is longer and one shorter than the 30000 former bytes, so restoring has to undo
  // both growing and truncating.
  const std::string longer = Pattern(50000) + "tail", shorter = Pattern(20000) + "end";
  using PwriteFn = std::function<ssize_t(int, const void*, size_t, off_t)>;
  using FdFn = std::function<int(int)>;
  using TruncateFn = std::function<int(int, off_t)>;
  // The explicit PwriteFn, FdFn and TruncateFn conversions let FailOnce deduce its result and
  // argument types.
  const Fault faults[] = {
      {"pwrite ENOSPC at once",
       [](Inject& i) { i.pwrite = FailOnce(PwriteFn(Real().pwrite), ENOSPC); }},
      {"pwrite EIO part way",
       [](Inject& i) { i.pwrite = FailOnce(PwriteFn(Real().pwrite), EIO, 1); }},
      {"pwrite returns 0 part way",
       [](Inject& i) {
         // Counts the calls, so the second pwrite returns 0 with no error, and every pwrite after
         // it is real.
         auto calls = std::make_shared<int>(0);
         i.pwrite = [=](int fd, const void* b, size_t n, off_t o) -> ssize_t {
           return ++*calls == 2 ? 0 : Real().pwrite(fd, b, n, o);
         };
       }},
      {"ftruncate EIO",
       [](Inject& i) { i.ftruncate = FailOnce(TruncateFn(Real().ftruncate), EIO); }},
      {"fsync EIO", [](Inject& i) { i.fsync = FailOnce(FdFn(Real().fsync), EIO); }},
  };
  for (const auto& fault : faults) {
    for (const std::string* content : {&longer, &shorter}) {
      SCOPED_TRACE(std::string(fault.name) + (content == &longer ? ", longer" : ", shorter"));
      {
        Inject inject;
        fault.arm(inject);
        // Pieces of 8192 bytes give several pwrite calls, so the faults that trigger part way
        // happen after some bytes have already changed.
        EXPECT_EQ(Outcome([&] { Save(target, *content, 8192); }), kWriteError);
      }
      ExpectRestored();
    }
  }
}

TEST_F(InPlaceTest, FullDiskFoundByTheReservationChangesNothing) {
  Inject inject;
  int writes = 0;
  // The reservation hook reports ENOSPC as its return value. The test expects no pwrite at all,
  // showing that space is reserved before the first byte is changed.
  inject.fallocate = [](int, off_t, off_t) { return ENOSPC; };
  inject.pwrite = [&](int fd, const void* b, size_t n, off_t o) {
    ++writes;
    return Real().pwrite(fd, b, n, o);
  };
  EXPECT_EQ(Outcome([&] { Save(target, Pattern(60000)); }), kWriteError);
  EXPECT_EQ(writes, 0);
  ExpectRestored();
}

// Some file systems grow the file part way before a reservation fails.
TEST_F(InPlaceTest, ReservationThatFailsPartWayLeavesTheSizeAsItWas) {
  Inject inject;
  inject.fallocate = [](int fd, off_t, off_t length) {
    (void)!::ftruncate(fd, length / 2 + 20000);
    return ENOSPC;
  };
  EXPECT_EQ(Outcome([&] { Save(target, Pattern(60000)); }), kWriteError);
  ExpectRestored();
}

TEST_F(InPlaceTest, ProducerThatThrowsPartWayRestoresTheFormerBytes) {
  auto call = [&] {
    // 20000 of the declared 50000 bytes are emitted before the throw, so part of the file has
    // already been overwritten when the restore runs.
    ReplaceFile(U(target), 50000, [](const auto& emit) {
      emit(std::string(20000, 'x'));
      throw std::runtime_error("producer failed");
    });
  };
  EXPECT_THROW(call(), std::runtime_error);
  ExpectRestored();
}

// ======================= real limits: a full file system and a file size limit
// =======================

// Mounts a small tmpfs on `where` in a mount namespace of this (child) process only.
std::string MountSmallTmpfs(const std::string& where, const char* size) {
  // A new mount namespace keeps the tmpfs in this process. It is only called inside InChild, so
  // the test runner's mounts are untouched.
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("SKIP: no private mount namespace: ") + strerror(errno);
  // Marks all mounts private, so the tmpfs mounted next does not propagate back to the parent
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("SKIP: cannot make mounts private: ") + strerror(errno);
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
    return std::string("SKIP: cannot mount a tmpfs: ") + strerror(errno);
  // An empty result means the mount is in place; any other text is a skip report.
  return "";
}

std::string ChildNames(const std::string& folder) {
  std::string out;
  // Uses std::filesystem directly because the forked child has only a plain folder path, not a
  // TempDir.
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out += (out.empty() ? "" : " ") + e.path().filename().string();
  return out;
}

TEST(ReplaceFileLimits, FullFileSystem) {
  TempDir dir;
  dir.Mkdir("small");
  const std::string folder = dir / "small";
  const std::string report = InChild([&] {
    // The 64 KiB tmpfs holds one 40000-byte copy of the target but not two, which is what
    // replacing by a temporary file needs.
    if (std::string skip = MountSmallTmpfs(folder, "64k"); !skip.empty()) return skip;
    const std::string target = folder + "/target.txt", former = Pattern(40000);
    WriteBytes(target, former);
    std::string r;
    // Replacing needs room for both copies at once.
    r += Outcome([&] { Save(target, Pattern(40000) + "new", 4096); });
    r += ReadBytes(target) == former ? " | intact" : " | CHANGED";
    // 100000 bytes cannot fit at all; the listing that follows shows that no partial new.txt or
    // temporary file is left.
    r += " | " + Outcome([&] { Save(folder + "/new.txt", Pattern(100000)); });
    r += " | " + ChildNames(folder);
    // In place, the reservation finds the full disk before a byte changes.
    link(target.c_str(), (folder + "/other").c_str());
    // 90000 bytes do not fit even in place, and the reported size of 40000 shows that the file was
    // not grown.
    r += " | " + Outcome([&] { Save(target, Pattern(90000)); });
    r += ReadBytes(target) == former ? " | intact" : " | CHANGED";
    struct stat st {};
    stat(target.c_str(), &st);
    r += " | size " + std::to_string(st.st_size);
    // What fits still works.
    unlink((folder + "/other").c_str());
    // After the extra link is removed the target is no longer hard-linked, and the four bytes fit.
    r += " | " + Outcome([&] { Save(target, "fits"); });
    r += " " + ReadBytes(target) + " | " + ChildNames(folder);
    return r;
  });
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report, kWriteError + " | intact | " + kWriteError + " | target.txt | " + kWriteError +
                        " | intact | size 40000 | ok fits | target.txt");
}

TEST(ReplaceFileLimits, FileSizeLimit) {
  TempDir dir;
  const std::string target = dir / "target.txt", former = "small former content";
  WriteBytes(target, former);
  const std::string report = InChild([&] {
    // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // The 8192-byte limit is below the 20000-byte saves but above the final 8000-byte one, which
    // is expected to succeed.
    rlimit limit{8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return std::string("SKIP: setrlimit: ") + strerror(errno);
    std::string r = Outcome([&] { Save(target, Pattern(20000), 3000); });
    r += ReadBytes(target) == former ? " | intact" : " | CHANGED";
    r += " | " + Outcome([&] { Save(dir / "new.txt", Pattern(20000)); });
    // The hard link makes the next save run in place, where the limit must also leave the former
    // bytes whole.
    link(target.c_str(), (dir / "other").c_str());
    r += " | " + Outcome([&] { Save(target, Pattern(20000)); });
    r += ReadBytes(target) == former ? " | intact" : " | CHANGED";
    unlink((dir / "other").c_str());
    r += " | " + Outcome([&] { Save(target, Pattern(8000)); });
    return r;
  });
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report,
            kWriteError + " | intact | " + kWriteError + " | " + kWriteError + " | intact | ok");
  // The parent checks the child's last save from outside: the target holds the 8000 bytes and no
  // temporary file remains.
  EXPECT_EQ(ReadBytes(target), Pattern(8000));
  EXPECT_EQ(Names(dir), "target.txt");
}

// ======================= folder syncs =======================

TEST(FolderSyncScope, FoldersAreSyncedOnceEachWhenTheRunFinishes) {
  TempDir dir;
  dir.Mkdir("a");
  dir.Mkdir("b");
  std::vector<std::string> synced;
  Inject inject;
  // Records the real path of every folder that is synced; synced file descriptors pass through
  // uncounted.
  inject.fsync = [&](int fd) {
    if (IsFolder(fd)) synced.push_back(FdPath(fd));
    return Real().fsync(fd);
  };
  // Without a scope, the test expects a single Save to sync its folder once, before returning.
  Save(dir / "alone.txt", "x");
  // The kernel names folders by their real path.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(synced, std::vector<std::string>{real});
  synced.clear();
  {
    FolderSyncScope scope;
    Save(dir / "a/1", "1");
    Save(dir / "a/2", "2");
    Save(dir / "b/1", "1");
    // Inside a scope, folder syncs are deferred. Finish is expected to sync each folder once, even
    // though a received two files.
    EXPECT_TRUE(synced.empty());
    scope.Finish();
  }
  // Sorted because the test does not rely on the order in which Finish syncs the folders.
  std::sort(synced.begin(), synced.end());
  EXPECT_EQ(synced, (std::vector<std::string>{real + "/a", real + "/b"}));
}

// The new content is in place by then; only its durability is in doubt, and that is reported.
TEST(FolderSyncScope, FailedFolderSyncIsAWriteError) {
  TempDir dir;
  Inject inject;
  // Only folder syncs fail, so the file data itself is written and renamed successfully.
  inject.fsync = [](int fd) { return IsFolder(fd) ? FailWith(EIO) : Real().fsync(fd); };
  EXPECT_EQ(Outcome([&] { Save(dir / "alone.txt", "x"); }), kWriteError);
  FolderSyncScope scope;
  Save(dir / "in-run.txt", "y");
  // Within the scope the Save succeeds and the deferred folder sync fails at Finish instead. Both
  // files exist afterwards, as the listing shows.
  EXPECT_EQ(Outcome([&] { scope.Finish(); }), kWriteError);
  EXPECT_EQ(Names(dir), "alone.txt in-run.txt");
}

}  // namespace
}  // namespace cp2::platform
