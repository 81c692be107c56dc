// Finding the file a path leads to: links followed as the kernel follows them, the
// protected-links rule applied whatever the machine says, the same result with or without the
// kernel's one-call lookup.
#include "platform/path_resolve.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::TempDir;

// Where a path ends, as text: "<final folder>|<name>|<exists>", or the error's name.
std::string Where(const std::string& path) {
  ResolvedPath r;
  if (int error = ResolvePath(path, r)) return strerrorname_np(error);
  std::string folder = r.folder ? FolderText(r.folder.get()) : "-";
  return folder + "|" + r.name + "|" + (r.Exists() ? "file" : "missing") +
         (r.finalLinkFollowed && !r.Exists() ? "|via link" : "");
}

// Runs the check twice: with the kernel's one-call lookup of the folder, and walking every
// component here.
template <typename Check>
void BothWays(Check check) {
  {
    SCOPED_TRACE("one-call lookup");
    check();
  }
  SCOPED_TRACE("walk");
  test::Inject inject;
  inject.openat2 = [](int, const char*, uint64_t, uint64_t) { return test::FailWith(ENOSYS); };
  check();
}

class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = std::filesystem::canonical(dir.path()).string();
    dir.Write("a/file.txt", "x");
    dir.Mkdir("b/c");
    Link("file.txt", "a/same");
    Link("../a/file.txt", "b/up");
    Link(real_ + "/a/file.txt", "b/absolute");
    Link("up", "b/chain");
    Link("../b", "a/to-b");
    Link("nowhere.txt", "a/dangling");
    Link("c/", "b/c-slash");
    Link("loop2", "a/loop1");
    Link("loop1", "a/loop2");
  }
  void Link(const std::string& text, const std::string& at) {
    ASSERT_EQ(symlink(text.c_str(), (dir / at).c_str()), 0) << at;
  }
  TempDir dir;
  std::string real_;
};

TEST_F(ResolvePathTest, LinksAreFollowedToTheFinalFileInItsOwnFolder) {
  const std::string a = real_ + "/a", b = real_ + "/b";
  struct Case {
    std::string path, where;
  } cases[] = {
      {"a/file.txt", a + "|file.txt|file"},
      {"a/same", a + "|file.txt|file"},
      {"b/up", a + "|file.txt|file"},
      {"b/absolute", a + "|file.txt|file"},
      {"b/chain", a + "|file.txt|file"},
      {"a/to-b/up", a + "|file.txt|file"},
      {"a/to-b/../a/file.txt", a + "|file.txt|file"},  // ".." after a link: from where it led
      {"a/./file.txt", a + "|file.txt|file"},
      {"a/new.txt", a + "|new.txt|missing"},
      {"a/to-b/new.txt", b + "|new.txt|missing"},
      {"a/dangling", a + "|nowhere.txt|missing|via link"},
      {"a/missing/new.txt", "ENOENT"},
      {"a/file.txt/x", "ENOTDIR"},
      {"a/file.txt/", "ENOTDIR"},
      {"a/same/", "ENOTDIR"},
      {"a/loop1", "ELOOP"},
      {"b/c", b + "|c|file"},
      {"b/c/", "-||file"},
      {"b/c-slash", "-||file"},
      {"a/" + std::string(NAME_MAX + 1, 'n'), "ENAMETOOLONG"},
      {std::string("a/file.txt\0b", 12), "EINVAL"},
  };
  BothWays([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(Where(dir / c.path), c.where);
    }
  });
  EXPECT_EQ(Where(""), "ENOENT");
}

TEST_F(ResolvePathTest, FortyLinksAreFollowedAndNoMore) {
  for (int i = 1; i <= 41; ++i)
    Link(i == 1 ? "a/file.txt" : "l" + std::to_string(i - 1), "l" + std::to_string(i));
  BothWays([&] {
    EXPECT_EQ(Where(dir / "l40"), real_ + "/a|file.txt|file");
    EXPECT_EQ(Where(dir / "l41"), "ELOOP");
  });
}

TEST_F(ResolvePathTest, RelativePathsStartAtTheCurrentFolder) {
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir((dir / "b").c_str()), 0);
  std::string up, plain;
  BothWays([&] {
    up = Where("up");
    plain = Where("c");
  });
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(up, real_ + "/a|file.txt|file");
  EXPECT_EQ(plain, real_ + "/b|c|file");
}

// The kernel's rule for links in a sticky folder that everyone may write (/tmp): a link is
// followed only if it is the user's own or the folder owner's. The test's folders and links get
// their owners with chown, so this needs root.
TEST_F(ResolvePathTest, ProtectedLinksRuleIsAppliedWhateverTheMachineSays) {
  const passwd* nobody = getpwnam("nobody");
  if (!test::IsRoot() || !nobody) GTEST_SKIP() << "needs root to give files to nobody";
  const uid_t other = nobody->pw_uid;
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner, linkOwner;
    bool followed;
  } cases[] = {
      {"sticky, world-writable, link of another user", 01777, 0, other, false},
      {"the same, folder of that user", 01777, other, other, true},
      {"the same, link of the user", 01777, other, 0, true},
      {"not sticky", 0777, 0, other, true},
      {"sticky, not world-writable", 01775, 0, other, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / ("s" + std::to_string(n++));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, 0), 0);
    ASSERT_EQ(symlink((real_ + "/a/file.txt").c_str(), (folder + "/link").c_str()), 0);
    ASSERT_EQ(symlink((real_ + "/b").c_str(), (folder + "/to-folder").c_str()), 0);
    ASSERT_EQ(lchown((folder + "/link").c_str(), c.linkOwner, 0), 0);
    ASSERT_EQ(lchown((folder + "/to-folder").c_str(), c.linkOwner, 0), 0);
    BothWays([&] {
      EXPECT_EQ(Where(folder + "/link"), c.followed ? real_ + "/a|file.txt|file" : "EACCES");
      // A link on the way is held to the same rule as the last one.
      EXPECT_EQ(Where(folder + "/to-folder/c"), c.followed ? real_ + "/b|c|file" : "EACCES");
    });
  }
}

TEST_F(ResolvePathTest, ReopenGivesTheResolvedFile) {
  ResolvedPath r;
  ASSERT_EQ(ResolvePath(dir / "b/chain", r), 0);
  // The name now leads elsewhere; the file found is still the one opened.
  ASSERT_EQ(rename((dir / "a/file.txt").c_str(), (dir / "a/moved.txt").c_str()), 0);
  test::WriteBytes(dir / "a/file.txt", "other");
  UniqueFd fd(ReopenResolved(r, O_RDONLY));
  ASSERT_TRUE(fd);
  char buf[8] = {};
  EXPECT_EQ(read(fd.get(), buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "x");
  // Without /proc, the name is opened and found to lead elsewhere.
  test::Inject inject;
  inject.open = [](const char* p, int f, mode_t m) {
    return std::string_view(p).starts_with("/proc/") ? test::FailWith(ENOENT)
                                                     : test::Real().open(p, f, m);
  };
  EXPECT_EQ(ReopenResolved(r, O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace cp2::platform
