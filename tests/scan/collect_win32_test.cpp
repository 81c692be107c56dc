// The folder scan over the system's own directory search: real hidden and system bits, the
// separator "\", drive roots, and the order the file system gives.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scan/collect.h"
#include "support/test_support.h"

namespace cp2::scan {
namespace {

using test::N;
using test::TempDir;
using test::U;
using List = std::vector<std::string>;

List Scan(const std::string& folderText, const std::string& filterText, bool containSubDir) {
  List out;
  ScanFolder(U(folderText), U(filterText), containSubDir,
             [&](const std::u16string& path) { out.push_back(N(path)); });
  return out;
}

List Sorted(List list) {
  std::sort(list.begin(), list.end());
  return list;
}

void SetAttributes(const std::string& path, DWORD attributes) {
  const std::u16string wide = U(path);
  ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<const wchar_t*>(wide.c_str()), attributes))
      << path;
}

TEST(CollectFileListWin32, HiddenAndSystemFoldersAreListedButNotEntered) {
  TempDir t;
  for (const char* name : {"a.pas", "b.txt", "hidden.pas", "system.pas", "sub\\c.pas",
                           "sub\\deeper\\d.pas", "hiddendir\\e.pas", "systemdir\\f.pas"})
    t.Write(name, "");
  t.Mkdir("folder.pas");
  SetAttributes(t / "hidden.pas", FILE_ATTRIBUTE_HIDDEN);
  SetAttributes(t / "system.pas", FILE_ATTRIBUTE_SYSTEM);
  SetAttributes(t / "hiddendir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  SetAttributes(t / "systemdir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);

  const List own = {t / "a.pas", t / "folder.pas", t / "hidden.pas", t / "system.pas"};
  EXPECT_EQ(Sorted(Scan(t.path(), "*.pas", false)), own);

  // Depth first: the folder's own matches, then each entered subfolder's whole listing.
  const List all = Scan(t.path(), "*.pas", true);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(Sorted(List(all.begin(), all.begin() + 4)), own);
  const List sub = {t / "sub\\c.pas", t / "sub\\deeper\\d.pas"};
  EXPECT_EQ(List(all.begin() + 4, all.end()), sub);
}

TEST(CollectFileListWin32, FolderTextIsUsedVerbatim) {
  TempDir t;
  t.Write("a.pas", "");
  // A separator at the end of the folder text stays doubled in every path.
  EXPECT_EQ(Scan(t.path() + "\\", "*.pas", true), List{t.path() + "\\\\a.pas"});
  EXPECT_EQ(Scan(t / "missing", "*.pas", true), List{});
  EXPECT_EQ(Scan(t / "a.pas", "*.pas", true), List{});
  // "*.*" in a folder that is not a drive root lists "." and ".." as well.
  EXPECT_EQ(Sorted(Scan(t.path(), "*.*", false)), (List{t / ".", t / "..", t / "a.pas"}));
  // Letter case is the system's: ignored.
  EXPECT_EQ(Scan(t.path(), "*.PAS", false), List{t / "a.pas"});
}

TEST(CollectFileListWin32, DriveRootKeepsTheDoubledSeparator) {
  const List root = Scan("C:\\", "*", false);
  ASSERT_FALSE(root.empty());
  for (const std::string& path : root) {
    EXPECT_TRUE(path.starts_with("C:\\\\")) << path;
    EXPECT_FALSE(path.ends_with("\\.") || path.ends_with("\\..")) << path;
  }
}

}  // namespace
}  // namespace cp2::scan
