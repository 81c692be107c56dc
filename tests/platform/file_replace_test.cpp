// Safe replacement under hostile files, planted links, injected system-call faults and SIGKILL:
// each failure has its exact message, the former content survives, no file is left behind.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_test_support.h"
#include "platform/folder_sync.h"
#include "platform/journal.h"

namespace cp2::platform {
namespace {

using namespace file_test;

// ======================= ReplaceFile: content, identity and rights =======================

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteBytes(target, former); }
  // The failure changed nothing: same bytes and no temporary file in the folder.
  void ExpectUntouched(const std::string& names = "target.txt") {
    EXPECT_EQ(ReadBytes(target), former);
    EXPECT_EQ(Names(dir), names);
  }

  TempDir dir;
  const std::string target = dir / "target.txt";
  const std::string former = "former content\r\n";
};

TEST_F(ReplaceFileTest, NewTargetGetsTheUmaskMode) {
  for (mode_t mask : {022, 027, 0, 077}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    unlink((dir / "new.txt").c_str());
    Save(dir / "new.txt", "new");
    EXPECT_EQ(ReadBytes(dir / "new.txt"), "new");
    EXPECT_EQ(Stat(dir / "new.txt").st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(Names(dir), "new.txt target.txt");
  }
}

TEST_F(ReplaceFileTest, ExistingTargetKeepsItsModeAndOwner) {
  for (mode_t mode : {0600, 0640, 0755, 04750}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    Save(target, "replaced\r\n");
    EXPECT_EQ(ReadBytes(target), "replaced\r\n");
    EXPECT_EQ(Stat(target).st_mode & 07777, mode);
  }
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
  ASSERT_EQ(symlink("same-folder", (dir / "chain").c_str()), 0);  // chain -> same-folder -> file
  const char* links[] = {"same-folder", "sub/deeper/relative", "sub/absolute", "chain"};
  for (const char* link : links) {
    SCOPED_TRACE(link);
    char before[PATH_MAX] = {};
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

// A dangling link may have been planted to make a file where its owner chose.
TEST_F(ReplaceFileTest, DanglingLinkIsRefusedAndNothingIsMade) {
  dir.Mkdir("elsewhere");
  ASSERT_EQ(symlink("made.txt", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere/made.txt", (dir / "link-to-folder").c_str()), 0);
  for (const char* link : {"link", "link-to-folder"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(Outcome([&] { Save(dir / link, "made"); }),
              CreateError(dir / link, "No such file or directory"));
  }
  ExpectUntouched("elsewhere link link-to-folder target.txt");
  EXPECT_EQ(Names(dir, "elsewhere"), "");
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
  ExpectUntouched("a b folder target.txt to-folder");
  EXPECT_EQ(Names(dir, "folder"), "");
}

TEST_F(ReplaceFileTest, HardLinkedTargetIsRewrittenInPlace) {
  ASSERT_EQ(link(target.c_str(), (dir / "other-name").c_str()), 0);
  const ino_t inode = Stat(target).st_ino;
  for (const std::string& content : {Pattern(100000), std::string("short")}) {
    Save(target, content, 4096);
    EXPECT_EQ(Stat(target).st_ino, inode);
    EXPECT_EQ(Stat(dir / "other-name").st_ino, inode);
    EXPECT_EQ(Stat(target).st_nlink, 2u);
    EXPECT_TRUE(ReadBytes(dir / "other-name") == content);
  }
  EXPECT_EQ(Names(dir), "other-name target.txt");
}

// Without /proc the kernel cannot name the folder for the journal: the rewrite still goes under a
// recorded backup, which a kill then leaves for the next run to restore.
TEST_F(ReplaceFileTest, HardLinkedTargetIsRewrittenInPlaceWhereNoFolderCanBeNamed) {
  ASSERT_EQ(link(target.c_str(), (dir / "other-name").c_str()), 0);
  Inject inject;
  inject.readlinkat = [](int d, const char* p, char* b, size_t n) -> ssize_t {
    if (std::string_view(p).starts_with("/proc/self/fd/")) return FailWith(ENOENT);
    return Real().readlinkat(d, p, b, n);
  };
  Save(target, "converted");
  EXPECT_EQ(ReadBytes(dir / "other-name"), "converted");
  EXPECT_EQ(Names(dir), "other-name target.txt");
}

// A POSIX access list as the kernel stores it: user::rw- user:<uid>:r-- group::r-- mask::r--
// other::---.
std::string AccessList(uid_t user) {
  std::string acl;
  auto add = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    acl.append(reinterpret_cast<const char*>(&tag), 2);
    acl.append(reinterpret_cast<const char*>(&perm), 2);
    acl.append(reinterpret_cast<const char*>(&id), 4);
  };
  const uint32_t version = 2, undefined = UINT32_MAX;
  acl.append(reinterpret_cast<const char*>(&version), 4);
  add(0x01, 6, undefined);
  add(0x02, 4, user);
  add(0x04, 4, undefined);
  add(0x10, 4, undefined);
  add(0x20, 0, undefined);
  return acl;
}

std::string GetAttribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

// Extended attributes and access lists go with the content to the new file, so the rename
// keeps what the file is.
TEST_F(ReplaceFileTest, ExtendedAttributesAndAccessListsAreKept) {
  if (setxattr(target.c_str(), "user.cp2test", "kept", 4, 0) != 0)
    GTEST_SKIP() << "this file system takes no user extended attributes: " << strerror(errno);
  const std::string acl = AccessList(65534);
  ASSERT_EQ(setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << strerror(errno);
  const mode_t mode = Stat(target).st_mode;
  Save(target, "new content");
  EXPECT_EQ(ReadBytes(target), "new content");
  EXPECT_EQ(GetAttribute(target, "user.cp2test"), "kept");
  EXPECT_TRUE(GetAttribute(target, "system.posix_acl_access") == acl);
  EXPECT_EQ(Stat(target).st_mode, mode);
  EXPECT_EQ(Names(dir), "target.txt");
}

// A new file takes its folder's default access list; a target without one keeps having none.
TEST_F(ReplaceFileTest, AccessListInheritedFromTheFolderIsNotAdded) {
  const std::string acl = AccessList(65534);
  if (setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no access lists: " << strerror(errno);
  const mode_t mode = Stat(target).st_mode;
  Save(target, "new content");
  EXPECT_EQ(GetAttribute(target, "system.posix_acl_access"), "(none)");
  EXPECT_EQ(Stat(target).st_mode, mode);
  Save(dir / "new.txt", "new");
  EXPECT_NE(GetAttribute(dir / "new.txt", "system.posix_acl_access"), "(none)");
}

// A file that only carries the name a new copy has for a moment is the user's: the replacement
// goes round it and leaves it as it was.
TEST_F(ReplaceFileTest, FileWithTheNewCopysNameIsLeftAlone) {
  const std::string left = target + kNewCopySuffix;
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here
  } cases[] = {
      {"a plain file of the user's", [&] { return WriteBytes(left, "mine"), true; }},
      {"a file with a second link",
       [&] {
         WriteBytes(dir / "other", "mine");
         return link((dir / "other").c_str(), left.c_str()) == 0;
       }},
      {"a link", [&] { return symlink("target.txt", left.c_str()) == 0; }},
      {"another user's file",
       [&] { return WriteBytes(left, "mine"), chown(left.c_str(), 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : dir.Names()) std::filesystem::remove(dir / n);
    WriteBytes(target, former);
    if (!c.make()) continue;  // another user's file needs root
    const std::string before = Names(dir);
    Save(target, "converted");
    LoadJournal(true);
    EXPECT_EQ(ReadBytes(target), "converted");
    EXPECT_EQ(Names(dir), before);
    struct stat st;
    ASSERT_EQ(lstat(left.c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(ReadBytes(left), "mine");
    }
  }
}

// ----- what cannot be written -----

TEST_F(ReplaceFileTest, TargetsThatCannotBeWrittenAreRefusedUnchanged) {
  Deadline deadline;
  dir.Mkdir("folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
      {dir / "socket", "Not a regular file"},
      {"/dev/null", "Not a regular file"},
      {dir / std::string(NAME_MAX + 1, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string shown = test::N(FullPath(U(c.path)));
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
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int error = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = errno;
  } else {
    flags = on ? flags | flag : flags & ~flag;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

TEST_F(ReplaceFileTest, ImmutableAndAppendOnlyFilesAreRefused) {
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    SCOPED_TRACE(flag);
    if (int error = SetInodeFlag(target, flag, true))
      GTEST_SKIP() << "this file system or user cannot set inode flags: " << strerror(error);
    std::string outcome = Outcome([&] { Save(target, "x"); });
    SetInodeFlag(target, flag, false);
    EXPECT_EQ(outcome, CreateError(target, "Operation not permitted"));
    ExpectUntouched();
  }
}

TEST_F(ReplaceFileTest, TargetRemovedSinceItWasReadIsMadeAgain) {
  Umask umask(022);
  EXPECT_EQ(Read(target), former);
  ASSERT_EQ(unlink(target.c_str()), 0);
  Save(target, "again");
  EXPECT_EQ(ReadBytes(target), "again");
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

// No temporary file can be made in a read-only folder, nor a backup: although the target itself
// is writable, it is refused as it is.
TEST_F(ReplaceFileTest, WritableTargetInAReadOnlyFolderIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  if (!test::IsRoot() || !nobody) GTEST_SKIP() << "needs root to hand the file to nobody";
  dir.Mkdir("ro");
  const std::string file = dir / "ro/file.txt";
  WriteBytes(file, former);
  ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
  const ino_t inode = Stat(file).st_ino;
  const std::string longer = Pattern(70000), shorter = "short";
  std::string report = InChild(
      [&] {
        std::string r = Outcome([&] { Save(file, longer, 1000); });
        r += " | " + Outcome([&] { Save(file, shorter); });
        r += " | " + Outcome([&] { Save(dir / "ro/new.txt", "x"); });
        return r;
      },
      true);
  SKIP_IF_REPORTED(report);
  EXPECT_EQ(report, CreateError(file, "Permission denied") + " | " +
                        CreateError(file, "Permission denied") + " | " +
                        CreateError(dir / "ro/new.txt", "Permission denied"));
  EXPECT_EQ(ReadBytes(file), former);
  EXPECT_EQ(Stat(file).st_ino, inode);
  EXPECT_EQ(Names(dir, "ro"), "file.txt");
}

// A rename would make the file nobody's: a file of another owner that nobody may write is
// rewritten in place and keeps its owner.
TEST_F(ReplaceFileTest, OthersFileThatMayBeWrittenKeepsItsOwner) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs a file of root's and a user nobody";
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
      if (*left == 0) return error ? FailWith(error) : 0;
      ssize_t done = Real().write(fd, b, std::min(n, *left));
      if (done > 0) *left -= static_cast<size_t>(done);
      return done;
    };
  };
}

// As on a file system without unnamed files: the temporary file gets a name.
void NoUnnamedFiles(Inject& inject) {
  inject.openat = [](int d, const char* p, int f, mode_t m) {
    return (f & O_TMPFILE) == O_TMPFILE ? FailWith(EOPNOTSUPP) : Real().openat(d, p, f, m);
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
       i.fsync = [](int fd) { return IsFolder(fd) ? Real().fsync(fd) : FailWith(EIO); };
     }},
    {"naming the new file EIO",
     [](Inject& i) {
       i.linkat = [](int, const char*, int, const char*, int) { return FailWith(EIO); };
       i.renameat = [](int, const char*, int, const char*) { return FailWith(EIO); };
     }},
    {"naming the new file ENOSPC",
     [](Inject& i) {
       i.linkat = [](int, const char*, int, const char*, int) { return FailWith(ENOSPC); };
       i.renameat = [](int, const char*, int, const char*) { return FailWith(ENOSPC); };
     }},
    {"rename over the target EIO, new file linked",
     [](Inject& i) {
       i.renameat = [](int, const char*, int, const char*) { return FailWith(EIO); };
       i.linkat = [](int od, const char* op, int nd, const char* np, int f) {
         return std::string_view(np).starts_with(".cp2utf16-") ? Real().linkat(od, op, nd, np, f)
                                                               : FailWith(EIO);
       };
     }},
};

TEST_F(ReplaceFileTest, FaultWhileWritingTheNewFileLeavesTheTargetAsItWas) {
  const std::string content = Pattern(200000);
  for (const auto& fault : kRenamePathFaults) {
    SCOPED_TRACE(fault.name);
    {
      Inject inject;
      fault.arm(inject);
      EXPECT_EQ(Outcome([&] { Save(target, content, 65536); }), kWriteError);
      // A target that did not exist yet is not made at all.
      EXPECT_EQ(Outcome([&] { Save(dir / "new.txt", content); }), kWriteError);
      // Nor without unnamed files.
      NoUnnamedFiles(inject);
      EXPECT_EQ(Outcome([&] { Save(target, content, 65536); }), kWriteError);
      EXPECT_EQ(Outcome([&] { Save(dir / "new.txt", content); }), kWriteError);
    }
    ExpectUntouched();
  }
}

// An unnamed new file gets its mode from the kernel as it is made; a mode given afterwards (an
// existing target's, or that of a named temporary file) fails the save when it cannot be given.
TEST_F(ReplaceFileTest, ModeThatCannotBeGivenFailsTheSave) {
  const std::string content = Pattern(200000);
  {
    Inject inject;
    inject.fchmod = [](int, mode_t) { return FailWith(EPERM); };
    EXPECT_EQ(Outcome([&] { Save(target, content, 65536); }), kWriteError);
    EXPECT_EQ(Outcome([&] { Save(dir / "new.txt", content); }), "ok");
    EXPECT_EQ(ReadBytes(dir / "new.txt"), content);
    ASSERT_EQ(unlink((dir / "new.txt").c_str()), 0);
    NoUnnamedFiles(inject);
    EXPECT_EQ(Outcome([&] { Save(target, content, 65536); }), kWriteError);
    EXPECT_EQ(Outcome([&] { Save(dir / "new.txt", content); }), kWriteError);
  }
  ExpectUntouched();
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
        if (InJournal(fd)) return Real().fdatasync(fd);
        ++sideSyncs;
        sideSyncs.notify_all();
        return failSideSync ? FailWith(EIO) : Real().fdatasync(fd);
      };
      inject.fsync = [](int fd) {
        if (IsTemporary(fd) && !InJournal(fd)) ++finalSyncs;
        return Real().fsync(fd);
      };
      // The last pieces wait for a side sync, so that one surely runs before the end.
      inject.write = [](int fd, const void* b, size_t n) {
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
      WriteBytes(target, former);
    }
  }
}

// Where the system gives no thread for the side sync, the big file is still saved.
TEST_F(ReplaceFileTest, BigFileIsSavedWithoutASideThread) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string content = Pattern(size_t{20} << 20);
  const int status = test::RunAsNobodyWithoutThreads([&] {
    Save(dir / "big.txt", content, size_t{1} << 20);
    return ReadBytes(dir / "big.txt") == content && Names(dir) == "big.txt target.txt";
  });
  if (status == -1) GTEST_SKIP() << "cannot run without threads as nobody";
  EXPECT_EQ(status, 0);
}

TEST_F(ReplaceFileTest, ShortAndInterruptedWritesGiveTheWholeContent) {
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

// Without a new file beside the target there is no backup either: nothing may be rewritten.
TEST_F(ReplaceFileTest, NoNewFileBesideTheTargetIsRefusedWithItsReason) {
  Inject inject;
  inject.openat = [](int d, const char* p, int f, mode_t m) {
    return (f & (O_CREAT | O_TMPFILE)) ? FailWith(EMFILE) : Real().openat(d, p, f, m);
  };
  ASSERT_EQ(link(target.c_str(), (dir / "other").c_str()), 0);
  EXPECT_EQ(Outcome([&] { Save(target, "x"); }), CreateError(target, "Too many open files"));
  ASSERT_EQ(unlink((dir / "other").c_str()), 0);
  EXPECT_EQ(Outcome([&] { Save(target, "x"); }), CreateError(target, "Too many open files"));
  EXPECT_EQ(Outcome([&] { Save(dir / "new.txt", "x"); }),
            CreateError(dir / "new.txt", "Too many open files"));
  ExpectUntouched();
}

TEST_F(ReplaceFileTest, ProducerThatThrowsLeavesNoTemporaryFile) {
  auto call = [&] {
    ReplaceFile(U(target), 100, [](const auto& emit) {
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
  void SetUp() override {
    former_ = Pattern(30000);
    WriteBytes(target, former_);
    ASSERT_EQ(link(target.c_str(), (dir / "other-name").c_str()), 0);
    inode_ = Stat(target).st_ino;
  }
  void ExpectRestored() {
    const std::string now = ReadBytes(target);
    EXPECT_EQ(now.size(), former_.size());
    EXPECT_TRUE(now == former_) << "the former bytes are not all back";
    EXPECT_EQ(Stat(target).st_ino, inode_);
    EXPECT_EQ(Stat(target).st_nlink, 2u);
    EXPECT_EQ(Names(dir), "other-name target.txt");
  }
  std::string former_;
  ino_t inode_ = 0;
};

bool OnTarget(int fd) {
  return FdPath(fd).ends_with("/target.txt");
}
// A folder of the test's, not the journal's.
bool OnTestFolder(int fd) {
  return IsFolder(fd) && !InJournal(fd);
}
bool OnBackup(int fd) {
  return IsTemporary(fd) || FdPath(fd).ends_with(kBackupSuffix);
}

// Fails the first call of a kind on the files `which` picks once it is reached, and lets the
// restore through.
template <typename Result, typename... Args>
std::function<Result(int, Args...)> FailOnce(bool (*which)(int),
                                             std::function<Result(int, Args...)> real, int error,
                                             int skip = 0) {
  auto state = std::make_shared<int>(skip);
  return [=](int fd, Args... args) -> Result {
    if (which(fd) && (*state)-- == 0) return static_cast<Result>(FailWith(error));
    return real(fd, args...);
  };
}

TEST_F(InPlaceTest, FailureWhileRewritingRestoresTheFormerBytes) {
  const std::string longer = Pattern(50000) + "tail", shorter = Pattern(20000) + "end";
  using PwriteFn = std::function<ssize_t(int, const void*, size_t, off_t)>;
  using FdFn = std::function<int(int)>;
  using TruncateFn = std::function<int(int, off_t)>;
  const Fault faults[] = {
      {"pwrite ENOSPC at once",
       [](Inject& i) { i.pwrite = FailOnce(OnTarget, PwriteFn(Real().pwrite), ENOSPC); }},
      {"pwrite EIO part way",
       [](Inject& i) { i.pwrite = FailOnce(OnTarget, PwriteFn(Real().pwrite), EIO, 1); }},
      {"pwrite returns 0 part way",
       [](Inject& i) {
         auto calls = std::make_shared<int>(0);
         i.pwrite = [=](int fd, const void* b, size_t n, off_t o) -> ssize_t {
           return OnTarget(fd) && ++*calls == 2 ? 0 : Real().pwrite(fd, b, n, o);
         };
       }},
      {"ftruncate EIO",
       [](Inject& i) { i.ftruncate = FailOnce(OnTarget, TruncateFn(Real().ftruncate), EIO); }},
      {"fsync EIO", [](Inject& i) { i.fsync = FailOnce(OnTarget, FdFn(Real().fsync), EIO); }},
      // The backup fails before the target changes.
      {"backup write ENOSPC",
       [](Inject& i) { i.pwrite = FailOnce(OnBackup, PwriteFn(Real().pwrite), ENOSPC); }},
      {"backup fsync EIO",
       [](Inject& i) { i.fsync = FailOnce(OnBackup, FdFn(Real().fsync), EIO); }},
      {"folder sync after the backup EIO",
       [](Inject& i) { i.fsync = FailOnce(OnTestFolder, FdFn(Real().fsync), EIO); }},
  };
  for (const auto& fault : faults) {
    for (const std::string* content : {&longer, &shorter}) {
      SCOPED_TRACE(std::string(fault.name) + (content == &longer ? ", longer" : ", shorter"));
      {
        Inject inject;
        fault.arm(inject);
        EXPECT_EQ(Outcome([&] { Save(target, *content, 8192); }), kWriteError);
      }
      ExpectRestored();
    }
  }
}

TEST_F(InPlaceTest, FullDiskFoundByTheReservationChangesNothing) {
  Inject inject;
  int writes = 0;
  inject.fallocate = [](int, off_t, off_t) { return ENOSPC; };
  inject.pwrite = [&](int fd, const void* b, size_t n, off_t o) {
    writes += OnTarget(fd);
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
    ReplaceFile(U(target), 50000, [](const auto& emit) {
      emit(std::string(20000, 'x'));
      throw std::runtime_error("producer failed");
    });
  };
  EXPECT_THROW(call(), std::runtime_error);
  ExpectRestored();
}

// ----- a target changed between the read and the replace is left as its user left it -----

// What a run read of the file now, for content that goes over it (in place) or beside it.
SourceRead ReadNow(const std::string& path, bool isTarget = true) {
  const FileBytes bytes = ReadWholeFile(U(path));
  return {bytes.stamp, DigestOf(bytes.view()), isTarget};
}

void SaveOver(const std::string& path, std::string_view content, const SourceRead& source) {
  ReplaceFile(
      U(path), content.size(), [&](const auto& emit) { emit(content); }, &source);
}

std::string RewriteRecords() {
  std::string names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(
           std::string(std::getenv("XDG_STATE_HOME")) + "/cp2utf16", ignored)) {
    if (e.path().filename().string().starts_with("rewrite-")) names += e.path().filename();
  }
  return names;
}

TEST_F(ReplaceFileTest, TargetChangedSinceItWasReadIsLeftAsItIs) {
  const std::string edited = former + "edited\r\n";
  // When the user changes the file: before the replace, or at one of its calls.
  enum class When { kBefore, kNewCopyWritten, kNewCopySynced, kBackupNamed };
  struct Change {
    const char* name;
    std::function<void(const std::string&)> act;
    bool gone;  // the file no longer has its name
  };
  const Change changes[] = {
      {"appended to",
       [&](const std::string& path) {
         std::ofstream(path, std::ios::app | std::ios::binary) << "edited\r\n";
       },
       false},
      {"mode changed", [](const std::string& path) { chmod(path.c_str(), 0600); }, false},
      {"saved by a rename",
       [&](const std::string& path) {
         WriteBytes(path + ".swp", edited);
         rename((path + ".swp").c_str(), path.c_str());
       },
       false},
      {"removed", [](const std::string& path) { unlink(path.c_str()); }, true},
  };
  for (const bool linked : {false, true}) {
    for (const When when :
         {When::kBefore, When::kNewCopyWritten, When::kNewCopySynced, When::kBackupNamed}) {
      if (!linked && when == When::kBackupNamed) continue;
      for (const Change& change : changes) {
        SCOPED_TRACE(std::string(linked ? "rewritten in place, " : "renamed over, ") + change.name +
                     " at moment " + std::to_string(static_cast<int>(when)));
        for (const auto& n : dir.Names()) std::filesystem::remove(dir / n);
        WriteBytes(target, former);
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        if (linked) {
          ASSERT_EQ(link(target.c_str(), (dir / "other-name").c_str()), 0);
        }
        const SourceRead read = ReadNow(target);
        std::string after;  // what the change left under the name
        bool done = false;
        auto once = [&](bool now) {
          if (!now || std::exchange(done, true)) return;
          change.act(target);
          after = change.gone ? "" : ReadBytes(target);
        };
        std::string outcome;
        {
          Inject inject;
          inject.pwrite = [&](int fd, const void* b, size_t n, off_t o) {
            once(when == When::kNewCopyWritten && IsTemporary(fd) && !InJournal(fd));
            return Real().pwrite(fd, b, n, o);
          };
          inject.write = [&](int fd, const void* b, size_t n) {
            once(when == When::kNewCopyWritten && IsTemporary(fd) && !InJournal(fd));
            return Real().write(fd, b, n);
          };
          inject.fsync = [&](int fd) {
            once(when == When::kNewCopySynced && IsTemporary(fd) && !InJournal(fd));
            return Real().fsync(fd);
          };
          inject.linkat = [&](int od, const char* op, int nd, const char* np, int flags) {
            once(when == When::kBackupNamed && std::string_view(np).ends_with(kBackupSuffix));
            return Real().linkat(od, op, nd, np, flags);
          };
          once(when == When::kBefore);
          outcome = Outcome([&] { SaveOver(target, "new content", read); });
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(outcome, ChangedError(target));
        EXPECT_EQ(change.gone ? "" : ReadBytes(target), after);
        EXPECT_EQ(Names(dir), std::string(linked ? "other-name" : "") +
                                  (linked && !change.gone ? " " : "") +
                                  (change.gone ? "" : "target.txt"));
        EXPECT_EQ(RewriteRecords(), "");
      }
    }
  }
}

size_t RecordCount();

// Inside a run the backup goes at once, and its record only once the run's folders are synced,
// so that a power cut never keeps a backup without its record. A record left meanwhile, or by a
// failed sync, names a backup that is gone: the next run takes the rewrite for one that is over
// and ends it, leaving the file as converted.
TEST_F(InPlaceTest, RecordGoesOnlyOnceTheBackupsRemovalIsDurable) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the folders' sync fails" : "the folders' sync works");
    WriteBytes(target, former_);
    std::vector<std::string> steps;
    bool afterSave = false;
    Inject inject;
    inject.fsync = [&](int fd) {
      if (afterSave && OnTestFolder(fd)) {
        steps.push_back("folder synced");
        if (fail) return FailWith(EIO);
      }
      return Real().fsync(fd);
    };
    inject.unlinkat = [&](int folder, const char* name, int flags) {
      const std::string n = name;
      if (n.starts_with("rewrite-")) steps.push_back("record removed");
      if (n.ends_with(kBackupSuffix)) steps.push_back("backup removed");
      return Real().unlinkat(folder, name, flags);
    };
    {
      RunScope scope;
      Save(target, "converted\r\n");
      afterSave = true;
      EXPECT_EQ(ReadBytes(dir / "other-name"), "converted\r\n");
      EXPECT_EQ(Names(dir), "other-name target.txt");
      EXPECT_EQ(RecordCount(), 1u);
      if (fail) {
        EXPECT_THROW(scope.Finish(), EWriteError);
      } else {
        scope.Finish();
      }
    }
    const std::vector<std::string> expected =
        fail ? std::vector<std::string>{"backup removed", "folder synced"}
             : std::vector<std::string>{"backup removed", "folder synced", "record removed"};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(RecordCount(), fail ? 1u : 0u);
    afterSave = false;
    LoadJournal(true);
    EXPECT_EQ(RecordCount(), 0u);
    EXPECT_FALSE(AnyInterruptedRewrite());
    EXPECT_EQ(ReadBytes(target), "converted\r\n");
    EXPECT_EQ(Stat(target).st_ino, inode_);
  }
}

TEST_F(InPlaceTest, BackupThatIsNotWhatWasReadChangesNothing) {
  // The same stamp over other bytes: a change the clock could not tell apart.
  SourceRead read = ReadNow(target);
  read.digest = DigestOf(former_ + "x");
  EXPECT_EQ(Outcome([&] { SaveOver(target, "new content", read); }), ChangedError(target));
  ExpectRestored();
  EXPECT_EQ(RewriteRecords(), "");
  // What was read goes over it.
  EXPECT_EQ(Outcome([&] { SaveOver(target, "new content", ReadNow(target)); }), "ok");
  EXPECT_EQ(ReadBytes(dir / "other-name"), "new content");
  EXPECT_EQ(Names(dir), "other-name target.txt");
}

// A write of somebody else's while the file is rewritten: what they wrote stays, and so do the
// backup and its record, which the next run refuses to act on.
TEST_F(InPlaceTest, FileWrittenToWhileItIsRewrittenKeepsTheBackupForTheUser) {
  const SourceRead read = ReadNow(target);
  bool appended = false;
  std::string outcome;
  {
    Inject inject;
    inject.pwrite = [&](int fd, const void* b, size_t n, off_t o) {
      if (OnTarget(fd) && !std::exchange(appended, true))
        std::ofstream(target, std::ios::app | std::ios::binary) << "edited\r\n";
      return Real().pwrite(fd, b, n, o);
    };
    outcome = Outcome([&] { SaveOver(target, Pattern(70000), read); });
  }
  EXPECT_TRUE(appended);
  const std::string backup = target + kBackupSuffix;
  EXPECT_EQ(outcome,
            "EFileChangedError: Cannot convert file \"" + target +
                "\". It changed while it was being converted; its former content is in \"" +
                backup + "\": compare the two files, then remove the backup");
  EXPECT_TRUE(ReadBytes(target).ends_with("edited\r\n"));
  EXPECT_TRUE(ReadBytes(backup) == former_);
  EXPECT_NE(RewriteRecords(), "");
  LoadJournal(false);
  EXPECT_EQ(Outcome([&] { RecoverInterruptedRewrite(U(target)); }),
            CreateError(target,
                        "The file has changed since an interrupted rewrite left its former "
                        "content in \"" +
                            backup + "\": compare the two files, then remove the backup"));
  // Once the user has removed the backup, the next run drops the record.
  ASSERT_EQ(unlink(backup.c_str()), 0);
  LoadJournal(true);
  EXPECT_EQ(RewriteRecords(), "");
}

TEST_F(ReplaceFileTest, TargetBesideItsSourceIsNeverTheSource) {
  const std::string beside = dir / "target.txt.Unicode";
  ASSERT_EQ(link(target.c_str(), beside.c_str()), 0);
  EXPECT_EQ(Outcome([&] { SaveOver(beside, "new", ReadNow(target, false)); }),
            CreateError(beside, "It leads to the file being converted"));
  EXPECT_EQ(ReadBytes(target), former);
  ASSERT_EQ(unlink(beside.c_str()), 0);
  WriteBytes(beside, "an earlier conversion");
  EXPECT_EQ(Outcome([&] { SaveOver(beside, "new", ReadNow(target, false)); }), "ok");
  EXPECT_EQ(ReadBytes(beside), "new");
  ExpectUntouched("target.txt target.txt.Unicode");
}

// ======================= real limits: a full file system and a file size limit
// =======================

// Mounts a small tmpfs on `where` in a mount namespace of this (child) process only.
std::string MountSmallTmpfs(const std::string& where, const char* size) {
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("SKIP: no private mount namespace: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("SKIP: cannot make mounts private: ") + strerror(errno);
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
    return std::string("SKIP: cannot mount a tmpfs: ") + strerror(errno);
  return "";
}

std::string ChildNames(const std::string& folder) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out += (out.empty() ? "" : " ") + e.path().filename().string();
  return out;
}

TEST(ReplaceFileLimits, FullFileSystem) {
  TempDir dir;
  dir.Mkdir("small");
  const std::string folder = dir / "small";
  const std::string report = InChild([&] {
    if (std::string skip = MountSmallTmpfs(folder, "64k"); !skip.empty()) return skip;
    const std::string target = folder + "/target.txt", former = Pattern(40000);
    WriteBytes(target, former);
    std::string r;
    // Replacing needs room for both copies at once.
    r += Outcome([&] { Save(target, Pattern(40000) + "new", 4096); });
    r += ReadBytes(target) == former ? " | intact" : " | CHANGED";
    r += " | " + Outcome([&] { Save(folder + "/new.txt", Pattern(100000)); });
    r += " | " + ChildNames(folder);
    // In place, the reservation finds the full disk before a byte changes.
    link(target.c_str(), (folder + "/other").c_str());
    r += " | " + Outcome([&] { Save(target, Pattern(90000)); });
    r += ReadBytes(target) == former ? " | intact" : " | CHANGED";
    struct stat st {};
    stat(target.c_str(), &st);
    r += " | size " + std::to_string(st.st_size);
    // What fits still works.
    unlink((folder + "/other").c_str());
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
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return std::string("SKIP: setrlimit: ") + strerror(errno);
    std::string r = Outcome([&] { Save(target, Pattern(20000), 3000); });
    r += ReadBytes(target) == former ? " | intact" : " | CHANGED";
    r += " | " + Outcome([&] { Save(dir / "new.txt", Pattern(20000)); });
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
  EXPECT_EQ(ReadBytes(target), Pattern(8000));
  EXPECT_EQ(Names(dir), "target.txt");
}

// ======================= never cut at U+0000, never opened for writing unchecked ==========

TEST_F(ReplaceFileTest, PathHoldingANulIsRefusedWhole) {
  const std::u16string path = U(target) + u'\0' + u".Unicode";
  try {
    ReplaceFile(path, 1, [](const auto& emit) { emit("x"); });
    ADD_FAILURE() << "wrote a file";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), u"Cannot create file \"" + path + u"\". Invalid argument");
  }
  int error = -1;
  EXPECT_FALSE(StagedFile::Stage(
      path, 1, [](const auto& emit) { emit("x"); }, error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(RecoverInterruptedRewrite(path).kind, Recovery::Kind::kNone);
  ExpectUntouched();
}

// Records every open for writing and every open of a FIFO or device, whichever call does it.
struct WriteOpens {
  explicit WriteOpens(Inject& inject) {
    inject.open = [this](const char* p, int f, mode_t m) {
      int fd = Real().open(p, f, m);
      Note(fd, f);
      return fd;
    };
    inject.openat = [this](int d, const char* p, int f, mode_t m) {
      int fd = Real().openat(d, p, f, m);
      Note(fd, f);
      return fd;
    };
  }
  void Note(int fd, int flags) {
    struct stat st;
    if (fd < 0 || (flags & O_PATH) || fstat(fd, &st) != 0) return;
    if ((flags & O_ACCMODE) != O_RDONLY && !IsTemporary(fd)) seen += FdPath(fd) + " ";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) seen += "special:" + FdPath(fd) + " ";
  }
  std::string seen;
};

// A reader blocked on a FIFO wakes when a writer opens it; the refusal must come first.
TEST_F(ReplaceFileTest, FifoTargetWithABlockedReaderIsRefusedUnopened) {
  Deadline deadline;
  const std::string fifo = dir / "x.txt.Unicode";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  int woke[2];
  ASSERT_EQ(pipe(woke), 0);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int fd = ::open(fifo.c_str(), O_RDONLY);  // blocks until a writer comes
    (void)!::write(woke[1], "w", 1);
    _exit(fd >= 0 ? 0 : 1);
  }
  close(woke[1]);
  ASSERT_EQ(symlink("/dev/null", (dir / "null-link").c_str()), 0);
  std::string seen;
  {
    Inject inject;
    WriteOpens opens(inject);
    EXPECT_EQ(Outcome([&] { Save(fifo, "x"); }), CreateError(fifo, "Not a regular file"));
    EXPECT_EQ(Outcome([&] { Save(dir / "null-link", "x"); }),
              CreateError(dir / "null-link", "Not a regular file"));
    int error = -1;
    EXPECT_FALSE(StagedFile::Stage(
        U(fifo), 1, [](const auto& emit) { emit("x"); }, error));
    EXPECT_EQ(error, 0);
    seen = opens.seen;
  }
  EXPECT_EQ(seen, "");
  pollfd p{woke[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the reader woke up";
  // Let the reader go.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  int status = 0;
  waitpid(reader, &status, 0);
  close(w);
  close(woke[0]);
  EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));
}

// ======================= links planted by another user =======================

// In a sticky folder that everyone may write, like /tmp, another user plants links next to a
// file of theirs. Root converting must not follow them, whatever fs.protected_symlinks says.
TEST(PlantedLinks, LinkOfAnotherUserInAStickyFolderIsRefused) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root converting and a user nobody planting";
  TempDir dir;
  const std::string sticky = dir / "sticky", victim = dir / "victim.txt";
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 0777 | S_ISVTX), 0);
  WriteBytes(victim, "root's own\n");
  dir.Mkdir("elsewhere");
  ASSERT_EQ(chmod((dir / "elsewhere").c_str(), 0755), 0);
  const int planted = test::RunAsNobody([&] {
    WriteBytes(sticky + "/notes.txt", "notes\n");
    return symlink(victim.c_str(), (sticky + "/notes.txt.Unicode").c_str()) == 0 &&
           symlink((dir / "elsewhere/made.txt").c_str(), (sticky + "/dangling").c_str()) == 0;
  });
  if (planted == -1) GTEST_SKIP() << "cannot run as nobody";
  ASSERT_EQ(planted, 0);
  const std::string link = sticky + "/notes.txt.Unicode", dangling = sticky + "/dangling";
  EXPECT_EQ(Outcome([&] { Save(link, "chosen by nobody"); }),
            CreateError(link, "Permission denied"));
  EXPECT_EQ(Outcome([&] { Save(dangling, "chosen by nobody"); }),
            CreateError(dangling, "Permission denied"));
  EXPECT_EQ(Outcome([&] { Read(link); }), OpenError(link, "Permission denied"));
  int error = -1;
  EXPECT_FALSE(StagedFile::Stage(
      U(link), 1, [](const auto& emit) { emit("x"); }, error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadBytes(victim), "root's own\n");
  EXPECT_EQ(Names(dir / "elsewhere"), "");
  EXPECT_EQ(Names(sticky), "dangling notes.txt notes.txt.Unicode");
  // Nor is nobody's own file written there: it would take root's text and keep nobody's owner.
  EXPECT_EQ(Outcome([&] { Save(sticky + "/notes.txt", "converted"); }),
            CreateError(sticky + "/notes.txt", "Permission denied"));
  EXPECT_EQ(ReadBytes(sticky + "/notes.txt"), "notes\n");
}

// ======================= SIGKILL =======================

// Runs `body` in a child process that is expected to die of SIGKILL; returns how it ended.
std::string KilledChild(const std::function<void()>& body, bool asNobody = false) {
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    if (asNobody && !test::BecomeNobody()) _exit(99);
    try {
      body();
    } catch (const std::exception& e) {
      fprintf(stderr, "child: %s\n", e.what());
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 99) return "SKIP: cannot switch to nobody";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
  return "ended with status " + std::to_string(status);
}

// The moments a rewrite in place is killed at.
enum class KillAt { kFirstNewBytes, kBackupRemoval };

// Arms `inject` to SIGKILL the process at `when`, for the target whose path ends in `name`.
void KillWhen(Inject& inject, KillAt when) {
  if (when == KillAt::kFirstNewBytes) {
    inject.pwrite = [](int fd, const void* b, size_t n, off_t o) {
      if (!OnTarget(fd)) return Real().pwrite(fd, b, n, o);
      ssize_t done = Real().pwrite(fd, b, std::min<size_t>(n, 4096), o);
      raise(SIGKILL);
      return done;
    };
  } else {
    inject.unlinkat = [](int d, const char* p, int f) {
      if (std::string_view(p).ends_with(kBackupSuffix)) raise(SIGKILL);
      return Real().unlinkat(d, p, f);
    };
  }
}

// Each case of a rewrite in place, killed at the first new bytes and just before its backup is
// removed: the target is whole (old or new) or its backup holds the whole old content, and the
// next ReplaceFile or RecoverInterruptedRewrite puts the old content back first.
TEST(KilledRewriteInPlace, TargetIsWholeOrRestoredFromItsBackup) {
  const std::string former = Pattern(3 << 20) + "end of the former content";
  const std::string content = "\xFF\xFE" + Pattern(5 << 20);
  struct Case {
    const char* name;
    std::function<std::string(TempDir&, const std::string&)> arrange;  // "" or why it cannot
    bool asNobody;
  } cases[] = {
      {"second hard link",
       [](TempDir& dir, const std::string& target) -> std::string {
         return link(target.c_str(), (dir / "other").c_str()) == 0 ? "" : "link failed";
       },
       false},
      {"extended attribute that cannot be copied",
       [](TempDir&, const std::string& target) -> std::string {
         return setxattr(target.c_str(), "user.uncopyable", "v", 1, 0) == 0
                    ? ""
                    : std::string("SKIP: no user extended attributes");
       },
       false},
      {"owner that cannot be kept",
       [](TempDir&, const std::string& target) -> std::string {
         if (!test::IsRoot()) return std::string("SKIP: needs root to own the file");
         return chmod(target.c_str(), 0666) == 0 ? "" : "chmod failed";
       },
       true},
  };
  for (const auto& c : cases) {
    for (KillAt when : {KillAt::kFirstNewBytes, KillAt::kBackupRemoval}) {
      for (bool restoreByReplace : {false, true}) {
        SCOPED_TRACE(std::string(c.name) +
                     (when == KillAt::kFirstNewBytes ? ", at the first new bytes"
                                                     : ", before the backup is removed") +
                     (restoreByReplace ? ", then ReplaceFile" : ", then restore"));
        TempDir dir;
        const std::string target = dir / "target.txt";
        WriteBytes(target, former);
        const std::string skip = c.arrange(dir, target);
        if (skip.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << skip.substr(6);
        ASSERT_EQ(skip, "");
        const ino_t inode = Stat(target).st_ino;
        // The attribute cannot be given to a new file, as a security label may not be.
        auto uncopyable = [](Inject& inject) {
          inject.fsetxattr = [](int fd, const char* n, const void* v, size_t s, int f) {
            return std::string_view(n) == "user.uncopyable" ? FailWith(EPERM)
                                                            : Real().fsetxattr(fd, n, v, s, f);
          };
        };
        const std::string ended = KilledChild(
            [&] {
              Inject inject;
              uncopyable(inject);
              KillWhen(inject, when);
              Save(target, content, 1 << 20);
            },
            c.asNobody);
        SKIP_IF_REPORTED(ended);
        ASSERT_EQ(ended, "killed");
        EXPECT_EQ(Stat(target).st_ino, inode);
        const std::string backup = target + kBackupSuffix;
        const std::string now = ReadBytes(target);
        if (when == KillAt::kFirstNewBytes) {
          EXPECT_TRUE(now != former && now != content) << "the kill came too late";
        } else {
          EXPECT_TRUE(now == content);
        }
        ASSERT_TRUE(std::filesystem::exists(backup)) << "no backup: the target is lost";
        EXPECT_TRUE(ReadBytes(backup) == former);
        // The user who was interrupted runs again.
        const std::string report = InChild(
            [&] {
              LoadJournal(true);
              Inject inject;
              uncopyable(inject);
              if (restoreByReplace) return Outcome([&] { Save(target, "again"); });
              return test::N(RecoverInterruptedRewrite(U(target)).backup);
            },
            c.asNobody);
        const std::string shown =
            std::filesystem::canonical(dir.path()).string() + "/target.txt" + kBackupSuffix;
        EXPECT_EQ(report, restoreByReplace ? "ok" : shown);
        EXPECT_TRUE(ReadBytes(target) == (restoreByReplace ? "again" : former));
        EXPECT_FALSE(std::filesystem::exists(backup));
        EXPECT_EQ(Stat(target).st_ino, inode);
      }
    }
  }
}

// Killed while the new content is written: no named file is left, whatever the path.
TEST(KilledWrite, LeavesNoNamedFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const ContentProducer&)> write;
  } cases[] = {
      {"ReplaceFile",
       [](const std::string& t, const ContentProducer& p) { ReplaceFile(U(t), 8 << 20, p); }},
      {"StagedFile::Stage",
       [](const std::string& t, const ContentProducer& p) {
         int error = 0;
         StagedFile::Stage(U(t), kSizeUnknown, p, error);
       }},
      {"StagedFile::Stage of a new target",
       [](const std::string& t, const ContentProducer& p) {
         int error = 0;
         StagedFile::Stage(U(t + ".Unicode"), kSizeUnknown, p, error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "target.txt";
    WriteBytes(target, "former");
    const std::string ended = KilledChild([&] {
      c.write(target, [](const auto& emit) {
        const std::string piece(1 << 20, 'n');
        for (int i = 0; i < 4; ++i) emit(piece);
        raise(SIGKILL);
      });
    });
    ASSERT_EQ(ended, "killed");
    EXPECT_EQ(ReadBytes(target), "former");
    EXPECT_EQ(Names(dir), "target.txt");
  }
}

// The names a run gives a file for a moment, left by a kill: the next run removes exactly those,
// by the journal's word, and leaves a user's file that has taken such a name since alone.
TEST(KilledWrite, NamesLeftForAMomentGoWithTheNextRun) {
  struct Case {
    const char* name;
    std::function<void(Inject&)> arm;  // kills the process once the name exists
    std::string left;                  // the name left, "" for a random one
  } cases[] = {
      {"new copy before its rename",
       [](Inject& i) {
         i.renameat = [](int, const char* from, int, const char*) -> int {
           if (std::string_view(from).ends_with(kNewCopySuffix)) raise(SIGKILL);
           return FailWith(EIO);
         };
       },
       "target.txt" + std::string(kNewCopySuffix)},
      {"named temporary where the file system has no unnamed files",
       [](Inject& i) {
         i.openat = [](int d, const char* p, int f, mode_t m) {
           if (f & O_TMPFILE & ~O_DIRECTORY) return FailWith(EOPNOTSUPP);
           const int fd = Real().openat(d, p, f, m);
           if (std::string_view(p).starts_with(".cp2utf16-")) raise(SIGKILL);
           return fd;
         };
       },
       ""},
  };
  for (bool userTakesTheName : {false, true}) {
    for (const auto& c : cases) {
      // A random name nobody else picks; the one a user recognises, a user may reuse.
      if (userTakesTheName && c.left.empty()) continue;
      SCOPED_TRACE(std::string(c.name) + (userTakesTheName ? ", then the user's" : ""));
      TempDir dir;
      const std::string target = dir / "target.txt";
      WriteBytes(target, "former");
      ASSERT_EQ(KilledChild([&] {
                  Inject inject;
                  c.arm(inject);
                  Save(target, "new content");
                }),
                "killed");
      EXPECT_EQ(ReadBytes(target), "former");
      const std::vector<std::string> names = dir.Names();
      ASSERT_EQ(names.size(), 2u);
      const std::string left = names[0] == "target.txt" ? names[1] : names[0];
      if (!c.left.empty()) {
        EXPECT_EQ(left, c.left);
      }
      if (userTakesTheName) {
        std::filesystem::remove(dir / left);
        WriteBytes(dir / left, "the user's own");
      }
      LoadJournal(true);
      EXPECT_EQ(Names(dir), userTakesTheName ? Names(dir) : "target.txt");
      if (userTakesTheName) {
        EXPECT_EQ(ReadBytes(dir / left), "the user's own");
      }
    }
  }
}

// ======================= StagedFile =======================

class StagedFileTest : public ReplaceFileTest {
 protected:
  StagedFile Stage(const std::string& path, std::string_view content, int* errorOut = nullptr) {
    int error = -1;
    StagedFile staged = StagedFile::Stage(
        U(path), kSizeUnknown, [&](const auto& emit) { emit(content); }, error);
    if (errorOut) *errorOut = error;
    return staged;
  }
};

TEST_F(StagedFileTest, StagingChangesNothingVisibleAndCommitReplaces) {
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const struct stat before = Stat(target);
  const struct stat folderBefore = Stat(dir.path());
  std::string seen;
  StagedFile staged, fresh;
  {
    Inject inject;
    WriteOpens opens(inject);
    staged = Stage(target, "new content");
    fresh = Stage(dir / "new.txt", "fresh");
    seen = opens.seen;
  }
  ASSERT_TRUE(staged);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(seen, "");
  ExpectUntouched();
  EXPECT_EQ(Stat(target).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Stat(dir.path()).st_mtim.tv_nsec, folderBefore.st_mtim.tv_nsec);
  EXPECT_TRUE(staged.Commit());
  EXPECT_FALSE(staged);
  EXPECT_TRUE(fresh.Commit());
  EXPECT_EQ(ReadBytes(target), "new content");
  EXPECT_EQ(Stat(target).st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(dir / "new.txt"), "fresh");
  EXPECT_EQ(Names(dir), "new.txt target.txt");
}

TEST_F(StagedFileTest, DiscardedStagingLeavesNothing) {
  {
    StagedFile staged = Stage(target, "never");
    ASSERT_TRUE(staged);
  }
  {
    StagedFile staged = Stage(dir / "new.txt", "never");
    ASSERT_TRUE(staged);
  }
  ExpectUntouched();
}

// Whatever happened to the target since it was staged, the commit steps aside unchanged.
TEST_F(StagedFileTest, TargetThatChangedIsNotCommitted) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> change;
    std::string names, content;
  } cases[] = {
      {"written to", target, [&] { WriteBytes(target, "edited"); }, "target.txt", "edited"},
      {"mode changed", target, [&] { chmod(target.c_str(), 0600); }, "target.txt", former},
      {"hard link added", target, [&] { link(target.c_str(), (dir / "other").c_str()); },
       "other target.txt", former},
      {"replaced by another file", target,
       [&] {
         WriteBytes(dir / "swap", "edited");
         rename((dir / "swap").c_str(), target.c_str());
       },
       "target.txt", "edited"},
      {"removed", target, [&] { unlink(target.c_str()); }, "", ""},
      {"made meanwhile", dir / "new.txt", [&] { WriteBytes(dir / "new.txt", "edited"); },
       "new.txt target.txt", "edited"},
      {"replaced by a link", target,
       [&] {
         WriteBytes(dir / "real", "edited");
         unlink(target.c_str());
         (void)!symlink("real", target.c_str());
       },
       "real target.txt", "edited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : dir.Names()) std::filesystem::remove(dir / n);
    WriteBytes(target, former);
    StagedFile staged = Stage(c.path, "staged");
    ASSERT_TRUE(staged);
    c.change();
    EXPECT_FALSE(staged.Commit());
    EXPECT_EQ(Names(dir), c.names);
    if (!c.content.empty()) {
      EXPECT_EQ(ReadBytes(c.path), c.content);
    }
  }
}

TEST_F(StagedFileTest, WhatCannotBeStagedSaysWhy) {
  ASSERT_EQ(link(target.c_str(), (dir / "other").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  struct Case {
    const char* name;
    std::string path;
    std::function<void(Inject&)> arm;
    int error;
  } cases[] = {
      {"hard-linked target", target, nullptr, 0},
      {"FIFO", dir / "fifo", nullptr, 0},
      {"missing folder", dir / "missing/x", nullptr, 0},
      {"no unnamed files", dir / "new.txt", NoUnnamedFiles, 0},
      {"disk full", dir / "new.txt",
       [](Inject& i) {
         i.write = [](int, const void*, size_t) -> ssize_t { return FailWith(ENOSPC); };
       },
       ENOSPC},
      {"no descriptors", dir / "new.txt",
       [](Inject& i) {
         i.openat = [](int d, const char* p, int f, mode_t m) {
           return (f & O_TMPFILE) == O_TMPFILE ? FailWith(EMFILE) : Real().openat(d, p, f, m);
         };
       },
       EMFILE},
      // A file system that cannot sync in batches syncs each file as it is staged.
      {"sync EIO", dir / "new.txt",
       [](Inject& i) {
         i.fstatfs = [](int, uint64_t* type) {
           *type = 0x6969;  // NFS
           return 0;
         };
         i.fsync = [](int) { return FailWith(EIO); };
       },
       EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inject inject;
    if (c.arm) c.arm(inject);
    int error = -1;
    EXPECT_FALSE(Stage(c.path, "x", &error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(Names(dir), "fifo other target.txt");
  EXPECT_EQ(ReadBytes(target), former);
}

TEST_F(StagedFileTest, ProducerThatThrowsLeavesNothing) {
  int error = 0;
  EXPECT_THROW(StagedFile::Stage(
                   U(target), kSizeUnknown,
                   [](const auto& emit) {
                     emit("part");
                     throw std::runtime_error("producer failed");
                   },
                   error),
               std::runtime_error);
  ExpectUntouched();
}

TEST_F(StagedFileTest, FailedRenameAtCommitChangesNothing) {
  StagedFile staged = Stage(target, "staged");
  ASSERT_TRUE(staged);
  Inject inject;
  inject.renameat = [](int, const char*, int, const char*) { return FailWith(EIO); };
  EXPECT_EQ(Outcome([&] { staged.Commit(); }), kWriteError);
  ExpectUntouched();
}

TEST_F(StagedFileTest, ManyThreadsStageAtOnce) {
  constexpr int kFiles = 32;
  std::vector<StagedFile> staged(kFiles);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kFiles; i += 4) {
        const std::string content = "file " + std::to_string(i);
        int error = 0;
        staged[i] = StagedFile::Stage(
            U(dir / ("f" + std::to_string(i))), content.size(),
            [&](const auto& emit) { emit(content); }, error);
      }
    });
  }
  for (auto& t : threads) t.join();
  RunScope scope;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(staged[i]) << i;
    EXPECT_TRUE(staged[i].Commit());
    EXPECT_EQ(ReadBytes(dir / ("f" + std::to_string(i))), "file " + std::to_string(i));
  }
  scope.Finish();
  EXPECT_EQ(dir.Names().size(), kFiles + 1u);
}

// Within a run, a folder's new files are looked at once for what they get from it, and a copy
// made with the target's mode keeps it: each target, the first and the later ones of a folder,
// gets its own mode and attributes exactly, whether or not the folder gives new files an access
// list and whatever the umask takes away.
TEST_F(StagedFileTest, EachTargetOfAHeldFolderKeepsItsModeAndAttributes) {
  const std::string acl = AccessList(65534);
  for (const bool folderList : {false, true}) {
    SCOPED_TRACE(folderList ? "the folder gives an access list" : "the folder gives nothing");
    TempDir here;
    if (folderList &&
        setxattr(here.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "this file system takes no access lists: " << strerror(errno);
    const mode_t modes[] = {0640, 0666, 0604, 02750, 0600};
    RunScope scope;
    for (size_t i = 0; i < std::size(modes); ++i) {
      const std::string path = here / ("f" + std::to_string(i));
      WriteBytes(path, "former");
      ASSERT_EQ(chmod(path.c_str(), modes[i]), 0);
      // Targets with a list of their own (the folder's, or another) and without.
      if (i % 2 == 0) removexattr(path.c_str(), "system.posix_acl_access");
      if (i == 4) setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
      const std::string list = GetAttribute(path, "system.posix_acl_access");
      const mode_t mode = Stat(path).st_mode;
      StagedFile staged = Stage(path, "new " + std::to_string(i));
      ASSERT_TRUE(staged) << i;
      EXPECT_TRUE(staged.Commit()) << i;
      EXPECT_EQ(ReadBytes(path), "new " + std::to_string(i));
      EXPECT_EQ(Stat(path).st_mode, mode) << i;
      EXPECT_TRUE(GetAttribute(path, "system.posix_acl_access") == list) << i;
    }
    scope.Finish();
  }
}

// ======================= RecoverInterruptedRewrite =======================

// A hard-linked target whose rewrite in place was killed at `when`, as the user left it.
class InterruptedTest : public ::testing::Test {
 protected:
  void Interrupt(KillAt when = KillAt::kFirstNewBytes) {
    WriteBytes(target, former);
    ASSERT_EQ(link(target.c_str(), twin.c_str()), 0);
    ASSERT_EQ(KilledChild([&] {
                Inject inject;
                KillWhen(inject, when);
                Save(target, content, 1 << 16);
              }),
              "killed");
    ASSERT_TRUE(ReadBytes(backup) == former);
    LoadJournal(true);
  }
  std::string Recover(const std::string& path) {
    std::string kind;
    const std::string outcome = Outcome([&] {
      const Recovery r = RecoverInterruptedRewrite(U(path));
      kind = r.kind == Recovery::Kind::kRestored  ? "restored"
             : r.kind == Recovery::Kind::kCleared ? "cleared"
                                                  : "none";
    });
    return outcome == "ok" ? kind : outcome;
  }

  TempDir dir;
  const std::string target = dir / "target.txt", twin = dir / "twin.txt";
  const std::string backup = target + kBackupSuffix;
  const std::string former = Pattern(300000) + "former end";
  const std::string content = "\xFF\xFE" + Pattern(500000);
};

// Whatever carries the backup's name without a record is the user's: never restored from,
// never removed, and the rewrite takes another name for its own backup.
TEST_F(InterruptedTest, FilesThatOnlyCarryTheBackupsNameAreLeftAlone) {
  const passwd* nobody = getpwnam("nobody");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a plain file", [&] { WriteBytes(backup, "the user's own"); }},
      {"a link",
       [&] {
         WriteBytes(dir / "real", "the user's own");
         ASSERT_EQ(symlink("real", backup.c_str()), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(mkdir(backup.c_str(), 0700), 0); }},
      {"another user's file",
       [&] {
         WriteBytes(backup, "the user's own");
         if (test::IsRoot() && nobody) {
           ASSERT_EQ(chown(backup.c_str(), nobody->pw_uid, 0), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : dir.Names()) std::filesystem::remove_all(dir / n);
    WriteBytes(target, "half new");
    ASSERT_EQ(link(target.c_str(), twin.c_str()), 0);
    c.plant();
    const std::string planted = Names(dir);
    LoadJournal(true);
    EXPECT_EQ(Recover(target), "none");
    EXPECT_EQ(LookUpRecord(U(backup)).backupOf, u"");
    EXPECT_EQ(ReadBytes(target), "half new");
    // Rewritten in place (two links) beside the planted file, under a backup of its own.
    Save(target, "converted");
    EXPECT_EQ(ReadBytes(twin), "converted");
    EXPECT_EQ(Names(dir), planted);
    if (!std::filesystem::is_directory(backup)) {
      EXPECT_EQ(ReadBytes(backup), "the user's own");
    }
  }
}

// The states a kill leaves, each through the file and through its hard-link twin.
TEST_F(InterruptedTest, TornOrNewTargetIsRestoredFromItsRecordedBackup) {
  for (KillAt when : {KillAt::kFirstNewBytes, KillAt::kBackupRemoval}) {
    for (bool throughTwin : {false, true}) {
      SCOPED_TRACE(std::string(when == KillAt::kFirstNewBytes ? "torn" : "all new") +
                   (throughTwin ? ", through its twin" : ""));
      for (const auto& n : dir.Names()) std::filesystem::remove(dir / n);
      Interrupt(when);
      EXPECT_EQ(test::N(LookUpRecord(U(target)).interrupted),
                std::filesystem::canonical(dir.path()).string() + "/target.txt" + kBackupSuffix);
      EXPECT_EQ(Recover(throughTwin ? twin : target), "restored");
      EXPECT_TRUE(ReadBytes(target) == former);
      EXPECT_EQ(Names(dir), "target.txt twin.txt");
      EXPECT_EQ(Recover(target), "none");  // the record went with the backup
      LoadJournal(true);
      EXPECT_EQ(Recover(target), "none");
    }
  }
}

// A user who saved into the file, or into the backup, since the kill: nothing changes, both
// files stay, the message names the backup; once the user removes the backup, the file is
// theirs again.
TEST_F(InterruptedTest, FileOrBackupChangedSinceIsRefusedAndKept) {
  const std::string shown =
      std::filesystem::canonical(dir.path()).string() + "/target.txt" + kBackupSuffix;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string why;
  } cases[] = {
      {"an edit saved into the file", [&] { WriteBytes(twin, "the user's edit"); },
       "The file has changed since an interrupted rewrite left its former content in"},
      {"the file cut short", [&] { ASSERT_EQ(truncate(target.c_str(), 1000), 0); },
       "The file has changed since an interrupted rewrite left its former content in"},
      {"the backup edited", [&] { WriteBytes(backup, "edited"); },
       "The backup of this file's interrupted rewrite has changed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : dir.Names()) std::filesystem::remove(dir / n);
    Interrupt();
    c.change();
    const std::string file = ReadBytes(target), kept = ReadBytes(backup);
    const std::string message = CreateError(
        target, c.why + " \"" + shown + "\": compare the two files, then remove the backup");
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(Recover(target), message);
      EXPECT_EQ(Outcome([&] { Save(target, "converted"); }), message);
      LoadJournal(true);
    }
    EXPECT_TRUE(ReadBytes(target) == file);
    EXPECT_TRUE(ReadBytes(backup) == kept);
    std::filesystem::remove(backup);
    LoadJournal(true);
    EXPECT_EQ(Recover(target), "none");
    Save(target, "converted");
    EXPECT_EQ(ReadBytes(twin), "converted");
  }
}

// Rewrites every rewrite record of this process's journal with `edit`; without one, removes them.
void EditRecords(const std::function<void(RewriteRecord&)>& edit) {
  const std::string journal = std::string(std::getenv("XDG_STATE_HOME")) + "/cp2utf16";
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(journal, ignored)) {
    if (!e.path().filename().string().starts_with("rewrite-")) continue;
    if (!edit) {
      std::filesystem::remove(e.path());
      continue;
    }
    RewriteRecord r;
    ASSERT_TRUE(DecodeRecord(ReadBytes(e.path()), r));
    edit(r);
    WriteBytes(e.path(), EncodeRecord(r));
  }
}

uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t RecordCount() {
  const std::string journal = std::string(std::getenv("XDG_STATE_HOME")) + "/cp2utf16";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(journal))
    n += e.path().filename().string().starts_with("rewrite-");
  return n;
}

// A record is matched to its file system as it is now, whatever its device number: where the
// folder's path leads to it, at once; where the file system is mounted elsewhere, when a file
// of the inode is met; a file system that is not mounted keeps its record at no cost; a file
// system that is here without the folder ends it.
TEST_F(InterruptedTest, RecordsFollowTheirFileSystemNotTheDeviceNumber) {
  struct Case {
    const char* name;
    std::function<void(RewriteRecord&)> edit;
    std::function<void()> after;  // what the user did since
    bool kept, active;
    const char* recovered;
  } cases[] = {
      {"the same device", [](RewriteRecord&) {}, {}, true, true, "restored"},
      {"another device number",
       [](RewriteRecord& r) { r.target.device = r.folder.device = r.backup.device += 77; },
       {},
       true,
       true,
       "restored"},
      {"another device number, and the folder's path leads elsewhere",
       [](RewriteRecord& r) {
         r.target.device = r.folder.device = r.backup.device += 77;
         r.volume.device = r.target.device;
         r.folderPath = "/dev/shm/cp2utf16-no-such-mount/folder";
       },
       {},
       true,
       true,
       "restored"},
      {"a file system that is not mounted",
       [](RewriteRecord& r) {
         r.volume.fsid ^= 0x5a5a;
         r.volume.uuid[0] ^= 1;
         r.volume.device = r.target.device = r.folder.device = r.backup.device += 77;
       },
       {},
       true,
       false,
       "none"},
      {"the folder removed", [](RewriteRecord&) {},
       [&] { std::filesystem::remove_all(dir.path()); }, false, false, ""},
      {"the folder removed and made again", [](RewriteRecord&) {},
       [&] {
         std::filesystem::remove_all(dir.path());
         std::filesystem::create_directory(dir.path());
       },
       false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.path());
    for (const auto& n : dir.Names()) std::filesystem::remove(dir / n);
    EditRecords({});  // none left from the case before
    Interrupt();
    EditRecords(c.edit);
    if (c.after) c.after();
    LoadJournal(true);
    EXPECT_EQ(RecordCount(), c.kept ? 1u : 0u);
    EXPECT_EQ(AnyInterruptedRewrite(), c.active);
    if (!*c.recovered) continue;
    // The backup is no input, whoever's device it sits on now.
    EXPECT_EQ(test::N(LookUpRecord(U(backup)).backupOf).ends_with("/target.txt"), c.active);
    EXPECT_EQ(Recover(twin), c.recovered);
    if (c.active) {
      EXPECT_TRUE(ReadBytes(target) == former);
      EXPECT_EQ(Names(dir), "target.txt twin.txt");
      EXPECT_EQ(RecordCount(), 0u);
    }
  }
}

// Where no creation time is kept, a file that took a removed target's inode is not the target:
// neither restored nor refused, unless it holds what the rewrite could have left or the
// recorded name leads to it.
TEST_F(InterruptedTest, AFileThatTookTheInodeIsNotTheTarget) {
  Interrupt();
  const std::string other = dir / "other.txt";
  WriteBytes(other, "a file of its own");
  struct stat st {};
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EditRecords([&](RewriteRecord& r) {
    r.target.inode = st.st_ino;
    r.target.born = 0;
  });
  LoadJournal(true);
  EXPECT_EQ(LookUpRecord(U(other)).interrupted, u"");
  EXPECT_EQ(Recover(other), "none");
  EXPECT_EQ(ReadBytes(other), "a file of its own");
  Save(other, "converted");
  EXPECT_EQ(ReadBytes(other), "converted");
  // The record stays for the backup's sake, and an edited file at the recorded name is refused.
  EditRecords([&](RewriteRecord& r) {
    struct stat t {};
    ASSERT_EQ(stat(target.c_str(), &t), 0);
    r.target.inode = t.st_ino;
  });
  WriteBytes(twin, "the user's edit");
  LoadJournal(true);
  EXPECT_NE(Recover(target).find("The file has changed since"), std::string::npos);
  EXPECT_TRUE(ReadBytes(backup) == former);
  // Its folder gone, the record proves nothing of a file that has the inode now.
  const std::string moved = dir / "../moved-away";
  std::filesystem::rename(dir.path(), moved);
  std::filesystem::create_directory(dir.path());
  WriteBytes(target, "a new file");
  EditRecords([&](RewriteRecord& r) {
    struct stat t {};
    ASSERT_EQ(stat(target.c_str(), &t), 0);
    r.target.inode = t.st_ino;
    r.folderPath = "/dev/shm/cp2utf16-no-such-mount/folder";
  });
  LoadJournal(false);
  EXPECT_TRUE(IsRecordedFile(FileId{0, InodeOf(target), 0}));
  EXPECT_EQ(Recover(target), "none");
  EXPECT_EQ(ReadBytes(target), "a new file");
  std::filesystem::remove_all(moved);
  EditRecords({});
  LoadJournal(true);
}

TEST_F(InterruptedTest, FailedRestoreKeepsTheBackupAndItsRecord) {
  Interrupt();
  {
    Inject inject;
    inject.fsync = [](int fd) { return OnTarget(fd) ? FailWith(EIO) : Real().fsync(fd); };
    EXPECT_EQ(Recover(target), kWriteError);
    EXPECT_EQ(Outcome([&] { Save(target, "new"); }), kWriteError);
  }
  EXPECT_TRUE(ReadBytes(backup) == former);
  // The former bytes went back before the sync failed: the next run only clears the backup.
  LoadJournal(true);
  EXPECT_EQ(Recover(target), "cleared");
  EXPECT_TRUE(ReadBytes(target) == former);
  EXPECT_EQ(Names(dir), "target.txt twin.txt");
}

// The kernel's protected-regular rule, whatever fs.protected_regular says: another user's file in
// a sticky folder everyone may write is not written, unless the folder is theirs.
TEST(PlantedFiles, OthersFileInAStickyFolderIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  if (!test::IsRoot() || !nobody) GTEST_SKIP() << "needs root to give files to nobody";
  TempDir dir;
  dir.Mkdir("shared");
  const std::string shared = dir / "shared", planted = shared + "/r.txt.Unicode";
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  WriteBytes(planted, "");
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(chown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(Outcome([&] { Save(planted, "secret"); }), CreateError(planted, "Permission denied"));
  int error = -1;
  EXPECT_FALSE(StagedFile::Stage(
      U(planted), 6, [](const auto& emit) { emit("secret"); }, error));
  EXPECT_EQ(ReadBytes(planted), "");
  // The folder's owner may write a file in it, as the kernel allows.
  ASSERT_EQ(chown(shared.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  Save(planted, "allowed");
  EXPECT_EQ(ReadBytes(planted), "allowed");
}

// ----- making staged content durable in batches -----

// Records, in order, what makes content durable and what names it. Forces a file system that
// syncs in batches, whatever the test folder lies on.
class DurabilityLog {
 public:
  explicit DurabilityLog(Inject& inject) {
    inject.fstatfs = [](int, uint64_t* type) {
      *type = 0xEF53;  // ext4
      return 0;
    };
    inject.syncfs = [this](int fd) {
      Add("syncfs");
      return failSyncfs ? FailWith(EIO) : Real().syncfs(fd);
    };
    inject.fsync = [this](int fd) {
      Add("fsync " + Content(fd));
      return Content(fd) == failFile ? FailWith(EIO) : Real().fsync(fd);
    };
    inject.sync_file_range = [this](int fd, off_t o, off_t n, unsigned flags) {
      if (flags & SYNC_FILE_RANGE_WAIT_AFTER) {
        Add("check " + Content(fd));
        if (Content(fd) == failFile) return FailWith(EIO);
      }
      return Real().sync_file_range(fd, o, n, flags);
    };
    inject.renameat = [this](int od, const char* op, int nd, const char* np) {
      Add(std::string("name ") + np);
      return Real().renameat(od, op, nd, np);
    };
    inject.linkat = [this](int od, const char* op, int nd, const char* np, int f) {
      if (!std::string_view(np).starts_with(".cp2utf16-")) Add(std::string("name ") + np);
      return Real().linkat(od, op, nd, np, f);
    };
  }

  // Each staged file's content is told apart by its size.
  static std::string Content(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? "f" + std::to_string(st.st_size) : "?";
  }

  std::string Text() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& e : events_) text += (text.empty() ? "" : ", ") + e;
    return text;
  }

  std::atomic<bool> failSyncfs{false};
  std::string failFile;

  void Note(std::string event) { Add(std::move(event)); }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(StagedFileTest, CommitsWaitForDurableContentOneSyncForMany) {
  struct Case {
    const char* name;
    bool watched;  // staged while a run watches the file system
    bool failSyncfs;
    std::string failFile;
    std::string expected;
  } cases[] = {
      {"one sync covers the files staged before it", false, false, "",
       "syncfs, check f1, name n1, check f2, name n2, check f3, name n3, check f4, name n4"},
      {"a write error found for one file fails that file only", false, false, "f3",
       "syncfs, check f1, name n1, check f2, name n2, check f3, check f4, name n4"},
      {"a failed sync leaves each file to its own", false, true, "",
       "syncfs, fsync f1, name n1, fsync f2, name n2, fsync f3, name n3, fsync f4, name n4"},
      {"and then a write error is still that file's", false, true, "f2",
       "syncfs, fsync f1, name n1, fsync f2, fsync f3, name n3, fsync f4, name n4"},
      {"a watched sync that succeeds answers for every file", true, false, "",
       "syncfs, name n1, name n2, name n3, name n4"},
      {"a watched sync that fails leaves each file to its own", true, true, "f2",
       "syncfs, fsync f1, name n1, fsync f2, fsync f3, name n3, fsync f4, name n4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 1; i <= 4; ++i) unlink((dir / ("n" + std::to_string(i))).c_str());
    Inject inject;
    DurabilityLog log(inject);
    log.failSyncfs = c.failSyncfs;
    log.failFile = c.failFile;
    std::optional<RunScope> run;
    if (c.watched) run.emplace();
    std::vector<StagedFile> staged;
    for (int i = 1; i <= 4; ++i) {
      staged.push_back(Stage(dir / ("n" + std::to_string(i)), std::string(i, 'x')));
      ASSERT_TRUE(staged.back());
    }
    RunScope scope;
    for (int i = 1; i <= 4; ++i) {
      const bool fails = c.failFile == "f" + std::to_string(i);
      EXPECT_EQ(Outcome([&] { EXPECT_TRUE(staged[i - 1].Commit()); }), fails ? kWriteError : "ok")
          << i;
      EXPECT_EQ(access((dir / ("n" + std::to_string(i))).c_str(), F_OK) == 0, !fails) << i;
    }
    EXPECT_EQ(log.Text(), c.expected);
  }
}

// A sync of the whole file system that waits long for other programs' data is not repeated:
// the files staged after it sync themselves as they are staged, until none waits. Files made
// while a run watches their file system need no check of their own after a sync that succeeded.
TEST_F(StagedFileTest, SlowFileSystemSyncIsNotRepeated) {
  auto stageFour = [&](const std::string& prefix) {
    std::vector<StagedFile> staged;
    for (int i = 1; i <= 4; ++i) staged.push_back(Stage(dir / (prefix + std::to_string(i)), "x"));
    return staged;
  };
  {
    Inject inject;
    DurabilityLog log(inject);
    inject.syncfs = [&log](int fd) {
      log.Note("slow syncfs");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return Real().syncfs(fd);
    };
    RunScope scope;
    std::vector<StagedFile> first = stageFour("a");
    EXPECT_TRUE(first[0].Commit());  // slow: covers these four, but is not tried again
    std::vector<StagedFile> second = stageFour("b");
    for (auto& s : first) s.Commit();
    for (auto& s : second) EXPECT_TRUE(s.Commit());
    EXPECT_EQ(log.Text(),
              "slow syncfs, name a1, fsync f1, fsync f1, fsync f1, fsync f1, name a2, name a3, "
              "name a4, name b1, name b2, name b3, name b4");
  }
  // No file waits any more: the next batch is synced whole again.
  Inject inject;
  DurabilityLog log(inject);
  RunScope scope;
  std::vector<StagedFile> third = stageFour("c");
  for (auto& s : third) EXPECT_TRUE(s.Commit());
  EXPECT_EQ(log.Text(), "syncfs, name c1, name c2, name c3, name c4");
}

// One slow sync backs off for a while, not for the rest of the run: after 64 files that sync
// themselves, a batch is synced whole again although files have waited all along.
TEST_F(StagedFileTest, SlowFileSystemSyncBacksOffForAWhileOnly) {
  Inject inject;
  DurabilityLog log(inject);
  int syncs = 0;
  inject.syncfs = [&](int fd) {
    log.Note("syncfs");
    if (++syncs == 1) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Real().syncfs(fd);
  };
  RunScope scope;
  std::vector<StagedFile> staged;
  for (int i = 0; i < 4; ++i) staged.push_back(Stage(dir / ("a" + std::to_string(i)), "x"));
  EXPECT_TRUE(staged[0].Commit());  // slow
  for (int i = 0; i < 64 + 4; ++i) staged.push_back(Stage(dir / ("b" + std::to_string(i)), "x"));
  for (auto& s : staged) s.Commit();
  const std::string text = log.Text();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("syncfs"), 2u) << text;
  EXPECT_EQ(count("fsync"), 64u) << text;
}

// While a run watches the file system, its syncs begin once enough files wait, without the file
// in turn asking: that file then waits for the sync under way that covers it instead of
// beginning one of its own, and a sync that fails leaves each file it would have covered to its
// own fsync.
TEST_F(StagedFileTest, SyncsOfAWatchedFileSystemRunAheadOfTheTurn) {
  constexpr int kFiles = 64;
  struct Case {
    const char* name;
    bool failSyncfs;
    std::string failFile;
  } cases[] = {
      {"the sync under way covers every file", false, ""},
      {"a failed sync leaves each file to its own", true, "f2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inject inject;
    DurabilityLog log(inject);
    log.failSyncfs = c.failSyncfs;
    log.failFile = c.failFile;
    inject.syncfs = [&log](int fd) {
      log.Note("syncfs");
      // Long enough that the files in turn come while it runs, short of a slow sync.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return log.failSyncfs ? FailWith(EIO) : Real().syncfs(fd);
    };
    RunScope scope;
    std::vector<StagedFile> staged;
    std::string expected = "syncfs";
    for (int i = 1; i <= kFiles; ++i) {
      const std::string name = "r" + std::to_string(i);
      unlink((dir / name).c_str());
      staged.push_back(Stage(dir / name, std::string(i, 'x')));
      ASSERT_TRUE(staged.back());
      const std::string content = "f" + std::to_string(i);
      if (c.failSyncfs) expected += ", fsync " + content;
      if (content != c.failFile) expected += ", name " + name;
    }
    // Begun unasked: no file has been committed yet.
    for (int waited = 0; log.Text().empty() && waited < 5000; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.Text().substr(0, 6), "syncfs");
    for (int i = 1; i <= kFiles; ++i) {
      const bool fails = c.failFile == "f" + std::to_string(i);
      EXPECT_EQ(Outcome([&] { EXPECT_TRUE(staged[i - 1].Commit()); }), fails ? kWriteError : "ok")
          << i;
    }
    EXPECT_EQ(log.Text(), expected);
  }
}

// A file staged after the last sync began is not covered by it; alone, it syncs itself.
TEST_F(StagedFileTest, ContentStagedAfterASyncIsNotTakenAsCovered) {
  Inject inject;
  DurabilityLog log(inject);
  std::vector<StagedFile> staged;
  for (int i = 1; i <= 4; ++i) staged.push_back(Stage(dir / ("n" + std::to_string(i)), "x"));
  RunScope scope;
  EXPECT_TRUE(staged[0].Commit());  // syncs all four
  StagedFile late = Stage(dir / "late", "late content");
  for (int i = 2; i <= 4; ++i) EXPECT_TRUE(staged[i - 1].Commit());
  EXPECT_TRUE(late.Commit());
  EXPECT_EQ(log.Text(),
            "syncfs, check f1, name n1, check f1, name n2, check f1, name n3, check f1, name n4, "
            "fsync f12, name late");
}

}  // namespace
}  // namespace cp2::platform
