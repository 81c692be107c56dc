// Where this user's journal lies, and that no folder is ever made inside another user's.
#include "platform/journal_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "platform/journal.h"
#include "support/private_mounts.h"
#include "support/test_support.h"

namespace cp2::platform::journal {
namespace {

using test::TempDir;

// User ids for the tables below; kRoot is 0, the same id the root-only test further down checks
// with getpwuid(0).
constexpr uint32_t kUser = 1000, kOther = 1001, kRoot = 0;

// Builds an OwnerOf from a map, matched on the exact path text. Any path not in the map gives
// nullopt, which the tests use for a folder that is not there, such as /home/gone. The lambda
// holds its own copy of the map, so it outlives the argument.
OwnerOf Owners(std::map<std::string, uint32_t> owners) {
  return [owners](const std::string& path) -> std::optional<uint32_t> {
    auto it = owners.find(path);
    if (it == owners.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StateFolder, TheEffectiveUsersOwnWhateverTheEnvironmentSays) {
  // One owners table serves every case. Paths left out of it, such as /home/gone or
  // /home/user/new, count as missing.
  const std::map<std::string, uint32_t> owners = {{"/", kRoot},
                                                  {"/home", kRoot},
                                                  {"/home/user", kUser},
                                                  {"/home/other", kOther},
                                                  {"/root", kRoot},
                                                  {"/srv/state", kUser},
                                                  {"/srv/others", kOther},
                                                  {"/home/user/.state", kUser}};
  // An empty state means the variable is unset. passwordHome is what the lambda hands over as the
  // database's home. An empty expected means no folder is found at all.
  struct Case {
    const char* name;
    uint32_t user;
    std::string state, home, passwordHome, expected;
  } cases[] = {
      {"a user's own HOME", kUser, "", "/home/user", "/home/user",
       "/home/user/.local/state/cp2utf16"},
      {"a user's own state home", kUser, "/srv/state", "/home/user", "/home/user",
       "/srv/state/cp2utf16"},
      {"a state home not made yet", kUser, "/home/user/new", "/home/user", "/home/user",
       "/home/user/new/cp2utf16"},
      {"sudo keeps HOME: root's home from the database", kRoot, "", "/home/user", "/root",
       "/root/.local/state/cp2utf16"},
      {"sudo -E keeps the state home too", kRoot, "/home/user/.state", "/home/user", "/root",
       "/root/.local/state/cp2utf16"},
      {"another user's state home, the user's own HOME", kUser, "/srv/others", "/home/user",
       "/home/user", "/home/user/.local/state/cp2utf16"},
      {"sudo -u other keeps the caller's HOME", kOther, "", "/home/user", "/home/other",
       "/home/other/.local/state/cp2utf16"},
      {"a HOME that is not there", kUser, "", "/home/gone", "/home/user",
       "/home/user/.local/state/cp2utf16"},
      {"relative variables are ignored", kUser, "state", "home", "/home/user",
       "/home/user/.local/state/cp2utf16"},
      {"no home anywhere", kUser, "", "", "", ""},
  };
  // Worked case "sudo keeps HOME": the user is 0, and HOME /home/user belongs to 1000, so HOME is
  // passed over. The database home /root belongs to 0 and gives /root/.local/state/cp2utf16. A
  // missing state home such as /home/user/new is still taken, while a missing HOME (/home/gone)
  // falls back to the database home.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StateFolderFor(
                  c.user, c.state, c.home, [&] { return c.passwordHome; }, Owners(owners)),
              c.expected);
  }
}

TEST(StateFolder, NoFolderIsMadeInsideAnotherUsersFolder) {
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, uint32_t> owners;
    // Either 0 or kNotOwnFolder, as MakeFolders returns it.
    int result;
    // The folders the mkdir callback is asked for, in call order.
    std::vector<std::string> made;
  } cases[] = {
      {"the user's home",
       "/home/user/.local/state/cp2utf16",
       {{"/", kRoot}, {"/home", kRoot}, {"/home/user", kUser}},
       0,
       {"/home/user/.local", "/home/user/.local/state", "/home/user/.local/state/cp2utf16"}},
      {"all there",
       "/home/user/.local/state/cp2utf16",
       {{"/", kRoot},
        {"/home", kRoot},
        {"/home/user", kUser},
        {"/home/user/.local", kUser},
        {"/home/user/.local/state", kUser},
        {"/home/user/.local/state/cp2utf16", kUser}},
       0,
       {}},
      {"another user's home",
       "/home/other/.local/state/cp2utf16",
       {{"/", kRoot}, {"/home", kRoot}, {"/home/other", kOther}},
       kNotOwnFolder,
       {}},
      {"another user's .local inside the user's home",
       "/home/user/.local/state/cp2utf16",
       {{"/", kRoot}, {"/home", kRoot}, {"/home/user", kUser}, {"/home/user/.local", kOther}},
       kNotOwnFolder,
       {}},
      {"a home that is not there",
       "/home/gone/.local/state/cp2utf16",
       {{"/", kRoot}, {"/home", kRoot}},
       kNotOwnFolder,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> made;
    // The callback only records the path and reports 0, so nothing is made on disk and the owners
    // map never learns of the new folders. In "the user's home", the three missing folders are
    // asked for parent first, below /home/user owned by kUser.
    EXPECT_EQ(MakeFolders(c.path, kUser, Owners(c.owners),
                          [&](const std::string& p) {
                            made.push_back(p);
                            return 0;
                          }),
              c.result);
    // Every refused case expects an empty list: the ownership check on the existing ancestors
    // (another owner or a missing home) happens before any folder is asked for.
    EXPECT_EQ(made, c.made);
  }
}

// Root under sudo with the user's HOME: the journal goes to root's own home (a private tmpfs
// here), and the user's folder gets nothing; HOME of no user at all is refused with a message.
TEST(StateFolder, RootWithAUsersHome) {
  // Root and a user named nobody are both needed, and root's home must exist so a tmpfs can be
  // mounted over it.
  const passwd* nobody = getpwnam("nobody");
  const passwd* root = getpwuid(0);
  if (!test::IsRoot() || !nobody || !root || !root->pw_dir ||
      !std::filesystem::exists(root->pw_dir))
    GTEST_SKIP() << "needs root, and a user nobody";
  TempDir dir;
  dir.Mkdir("home");
  const std::string home = dir / "home";
  // HOME will name a folder owned by nobody, so from root's view it is another user's folder.
  ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string rootHome = root->pw_dir;
  auto run = [&](bool rootsOwnHome) {
    // The check runs with a private tmpfs over root's home, so root's real home is never written.
    // The test reads -1 as "no mount namespace" and expects 0 from a passing run.
    return test::RunWithMounts({{"tmpfs", rootHome}}, [&] {
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("XDG_STATE_HOME");
      // Giving the fresh tmpfs to nobody makes root's own home belong to someone else.
      if (!rootsOwnHome && ::chown(rootHome.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return false;
      std::string where;
      const int opened = OpenFolder(where);
      // Whether the open succeeds or not, the user's folder must stay empty and the reported
      // folder must be under root's home, never under HOME.
      if (!std::filesystem::is_empty(home) || where != rootHome + "/.local/state/cp2utf16")
        return false;
      if (rootsOwnHome) return opened == 0;
      // A root whose home is not its own is refused rather than given the user's.
      return opened == kNotOwnFolder && std::filesystem::is_empty(rootHome) &&
             HeldRecord::Problem(where, opened).find(u"not this user's own") !=
                 std::u16string::npos;
    });
  };
  // The first run also finds out whether mounts are possible at all, so the second run is only
  // tried where they are.
  const int status = run(true);
  if (status == -1) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run(false), 0);
}

}  // namespace
}  // namespace cp2::platform::journal
