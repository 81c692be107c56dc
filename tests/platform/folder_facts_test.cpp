// Folder identities and which folders a walk from a root enters under their own paths.
#include "platform/folder_facts.h"

#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::TempDir;
using test::U;

TEST(FolderIdentity, SameFolderWhateverThePath) {
  TempDir t;
  t.Mkdir("a/b");
  t.Write("file", "");
  ASSERT_EQ(symlink("a", (t / "link").c_str()), 0);
  ASSERT_TRUE(FolderIdentity(U(t / "a")));
  EXPECT_EQ(FolderIdentity(U(t / "link")), FolderIdentity(U(t / "a")));
  EXPECT_EQ(FolderIdentity(U(t / "a/b/..")), FolderIdentity(U(t / "a")));
  EXPECT_NE(FolderIdentity(U(t / "a/b")), FolderIdentity(U(t / "a")));
  EXPECT_FALSE(FolderIdentity(U(t / "file")));
  EXPECT_FALSE(FolderIdentity(U(t / "missing")));
  // Cut at the NUL, the text would name the temporary folder itself.
  EXPECT_FALSE(FolderIdentity(U(t.path()) + u'\0' + u"x"));
  EXPECT_TRUE(IsFolder(U(t / "link")));
  EXPECT_FALSE(IsFolder(U(t / "file")));
}

TEST(FolderTree, HoldsWhatTheWalkEntersUnderItsOwnPath) {
  TempDir t;
  for (const char* folder : {"real/a/b", "real/.hid/c", "elsewhere/e"}) t.Mkdir(folder);
  t.Write("real/file", "");
  ASSERT_EQ(symlink("a", (t / "real/lnk").c_str()), 0);
  ASSERT_EQ(symlink("lnk/b", (t / "real/via-link").c_str()), 0);
  ASSERT_EQ(symlink("real", (t / "chosen").c_str()), 0);

  // Chosen through a link: the folders are still those below the real folder.
  const FolderTree tree(U(t / "chosen"));
  struct Case {
    std::string path;
    bool held;
  } cases[] = {
      {t / "chosen", true},       {t / "real", true},       {t / "real/a", true},
      {t / "real/a/b", true},     {t / "real/lnk", true},   {t / "real/via-link", true},
      {t / "real/.hid/c", false}, {t / "real/.hid", false}, {t / "elsewhere/e", false},
      {t.path(), false},          {t / "real/file", false}, {t / "real/missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tree.Holds(U(c.path)), c.held);
  }

  EXPECT_FALSE(FolderTree(U(t / "missing")).Holds(U(t / "real")));
  EXPECT_TRUE(FolderTree(u"/").Holds(U(t / "real/a")));
  EXPECT_FALSE(FolderTree(u"/").Holds(U(t / "real/.hid/c")));
}

}  // namespace
}  // namespace cp2::platform
