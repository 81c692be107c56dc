// The folder scan over real trees: whole ordered lists for filters, folder texts and odd trees.
#include "scan/collect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/test_support.h"

namespace cp2::scan {
namespace {

using test::N;
using test::TempDir;
using test::U;
using List = std::vector<std::string>;

// Builds a tree under t: "x/" is a folder, "x -> target" a symbolic link, anything else an
// empty file; parent folders come by themselves.
void Tree(const TempDir& t, std::initializer_list<std::string_view> entries) {
  for (std::string_view entry : entries) {
    if (size_t arrow = entry.find(" -> "); arrow != entry.npos) {
      std::string link = t / entry.substr(0, arrow);
      std::filesystem::create_directories(std::filesystem::path(link).parent_path());
      ASSERT_EQ(symlink(std::string(entry.substr(arrow + 4)).c_str(), link.c_str()), 0) << link;
    } else if (entry.ends_with('/')) {
      t.Mkdir(entry);
    } else {
      t.Write(entry, "");
    }
  }
}

// The listed paths of a scan, as native bytes.
List Scan(const std::string& folderText, const std::string& filterText, bool containSubDir) {
  List out;
  ScanFolder(U(folderText), U(filterText), containSubDir,
             [&](const std::u16string& path) { out.push_back(N(path)); });
  return out;
}

// Paths under `folder` ("<folder>/<name>"), to write expected lists briefly.
List Under(const std::string& folder, std::initializer_list<std::string_view> names) {
  List out;
  for (std::string_view name : names) out.push_back(folder + "/" + std::string(name));
  return out;
}

class ChdirFor {
 public:
  explicit ChdirFor(const std::string& folder) : previous_(std::filesystem::current_path()) {
    if (chdir(folder.c_str()) != 0) throw std::runtime_error("chdir " + folder);
  }
  ~ChdirFor() { (void)!chdir(previous_.c_str()); }

 private:
  std::string previous_;
};

TEST(CollectFileList, OwnMatchesBeforeSubfoldersDepthFirst) {
  TempDir t;
  Tree(t, {"b.pas", "A.PAS", "notes.txt", ".hidden.pas", "x.pas/inner.pas", "sub/s.pas",
           "sub/deep/d.pas", "sub/deep/d.txt", ".git/h.pas", "Zeta/z.pas", "empty/"});
  const std::string& R = t.path();
  EXPECT_EQ(Scan(R, "*.pas", true), Under(R, {".hidden.pas", "A.PAS", "b.pas", "x.pas", "sub/s.pas",
                                              "sub/deep/d.pas", "x.pas/inner.pas", "Zeta/z.pas"}));
  EXPECT_EQ(Scan(R, "*.pas", false), Under(R, {".hidden.pas", "A.PAS", "b.pas", "x.pas"}));
}

TEST(CollectFileList, FiltersWithAndWithoutSubfolders) {
  TempDir t;
  Tree(t, {"a.pas", "b", "d/c.pas"});
  const std::string& R = t.path();
  struct Case {
    std::string filter;
    bool sub;
    List expected;
  } cases[] = {
      {"*.*", false, Under(R, {".", "..", "a.pas", "b", "d"})},
      {"*.*", true, Under(R, {".", "..", "a.pas", "b", "d", "d/.", "d/..", "d/c.pas"})},
      {"*", false, Under(R, {".", "..", "a.pas", "b", "d"})},
      {"*", true, Under(R, {".", "..", "a.pas", "b", "d", "d/.", "d/..", "d/c.pas"})},
      {"", false, {}},
      {"", true, {}},
      {"*.pas", false, Under(R, {"a.pas"})},
      {"*.pas", true, Under(R, {"a.pas", "d/c.pas"})},
      {"*.PAS", true, Under(R, {"a.pas", "d/c.pas"})},
      {"nothing*", true, {}},
      {" *.pas", true, {}},                     // blanks are part of the pattern
      {"d/*.pas", false, Under(R, {"c.pas"})},  // an inner folder's entries, listed under R
      {"d/*.pas", true, Under(R, {"c.pas"})},   // and no deeper: R/d/d is no folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("filter \"" + c.filter + "\"" + (c.sub ? " with subfolders" : ""));
    EXPECT_EQ(Scan(R, c.filter, c.sub), c.expected);
  }
}

TEST(CollectFileList, FolderTextIsUsedVerbatim) {
  TempDir t;
  Tree(t, {"top/a.pas", "top/d/c.pas", "sp /e.pas", "file.pas"});
  const std::string& R = t.path();
  struct Case {
    std::string folder;
    List expected;
  } cases[] = {
      {R + "/top/", Under(R + "/top/", {"a.pas", "d/c.pas"})},  // doubled separator kept
      {R + "/sp ", Under(R + "/sp ", {"e.pas"})},
      {R + "/sp", {}},
      {R + "/missing", {}},
      {R + "/file.pas", {}},
      {"选择要转换的目录", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("folder \"" + c.folder + "\"");
    EXPECT_EQ(Scan(c.folder, "*.pas", true), c.expected);
  }

  ChdirFor here(R);
  EXPECT_EQ(Scan("top", "*.pas", true), List({"top/a.pas", "top/d/c.pas"}));
  EXPECT_EQ(Scan(".", "*.pas", false), List({"./file.pas"}));
}

TEST(CollectFileList, EmptyFolderTextIsTheRoot) {
  TempDir t;
  Tree(t, {"a.pas"});
  // The filter's folder part reaches the temporary folder from the root; the listed path
  // is still "/" + the entry's name.
  EXPECT_EQ(Scan("", t.path().substr(1) + "/*.pas", false), List({"/a.pas"}));

  // The root has no "." or "..", as a drive root has none.
  List root = Scan("", "*", false);
  EXPECT_EQ(std::find(root.begin(), root.end(), "/."), root.end());
  EXPECT_EQ(std::find(root.begin(), root.end(), "/.."), root.end());
  const std::string first = t.path().substr(0, t.path().find('/', 1));  // e.g. "/tmp"
  EXPECT_NE(std::find(root.begin(), root.end(), first), root.end());
}

TEST(CollectFileList, NamesInAnyScriptAndUndecodableBytesRoundTrip) {
  TempDir t;
  Tree(t, {"한글.pas", "\xFF\xFE.pas", "汉字/文件.PAS", "bad\xC3(dir/in.pas", "Данные/файл.pas"});
  const std::string& R = t.path();
  List listed = Scan(R, "*.pas", true);
  EXPECT_EQ(listed, Under(R, {"한글.pas", "\xFF\xFE.pas", "bad\xC3(dir/in.pas", "Данные/файл.pas",
                              "汉字/文件.PAS"}));
  for (const std::string& path : listed) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// Links are listed where the filter matches them; each folder is entered once, under its own
// path when the walk reaches it there.
TEST(CollectFileList, LinksEnterEachFolderOnce) {
  TempDir t, outside;
  const std::string& R = t.path();
  const std::string& O = outside.path();
  Tree(outside, {"x.pas", "sub/y.pas", "back -> " + R});
  Tree(t, {"a/f.pas", "a/up -> ..", "a/self -> .", "b/g.pas", "b/toa.pas -> ../a", "c/o1 -> " + O,
           "d/o2.pas -> " + O, ".store/pkg/p.pas", "pkg -> .store/pkg"});
  // a's links and b's lead into the tree; c's leads outside, first of the two; pkg leads under
  // a hidden folder, which the walk never enters.
  EXPECT_EQ(Scan(R, "*.pas", true), Under(R, {"a/f.pas", "b/g.pas", "b/toa.pas", "c/o1/x.pas",
                                              "c/o1/sub/y.pas", "d/o2.pas", "pkg/p.pas"}));
  // From inside, the folder above is outside the tree: entered once, its way back is not.
  EXPECT_EQ(Scan(R + "/a", "*.pas", true),
            Under(R + "/a", {"f.pas", "up/b/g.pas", "up/b/toa.pas", "up/c/o1/x.pas",
                             "up/c/o1/sub/y.pas", "up/d/o2.pas", "up/pkg/p.pas"}));
}

// Twelve folders each linking to all the others: without a record of the folders entered, the
// walk would follow every order of them.
TEST(CollectFileList, MeshOfFolderLinksEnds) {
  TempDir t;
  const int n = 12;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(std::to_string(i));
  for (const std::string& i : names) {
    Tree(t, {"m" + i + "/f" + i + ".pas"});
    for (const std::string& j : names)
      if (j != i) Tree(t, {"m" + i + "/to" + j + " -> ../m" + j});
  }
  const std::string& R = t.path();
  // Every link leads into the tree: each folder once, under its own name, in name order.
  List own;
  for (const char* i : {"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"})
    own.push_back(R + "/m" + i + "/f" + i + ".pas");
  EXPECT_EQ(Scan(R, "*.pas", true), own);

  // From one of them, the others lie outside: the first link met to each enters it, which
  // makes one chain down through all of them in the order the links come.
  List chain;
  std::string path = R + "/m0/";
  chain.push_back(path + "f0.pas");
  for (const char* i : {"1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    path += "to" + std::string(i) + "/";
    chain.push_back(path + "f" + i + ".pas");
  }
  EXPECT_EQ(Scan(R + "/m0", "*.pas", true), chain);
}

// proc and sysfs mounted in the tree, in a mount namespace of the test's own: listed where the
// filter matches, never entered; a link to a folder on an ordinary file system is.
TEST(CollectFileList, PseudoFileSystemsAreNotEntered) {
  TempDir t;
  Tree(t, {"r/proc/", "r/sys/", "r/plain/p.pas", "r/toproc -> proc", "r/tomnt -> ../mnt", "mnt/"});
  const std::string R = t / "r";
  int status = test::RunWithMounts(
      {{"proc", R + "/proc"}, {"sysfs", R + "/sys"}, {"tmpfs", t / "mnt"}}, [&] {
        t.Write("mnt/m.pas", "");
        EXPECT_EQ(Scan(R, "*", true),
                  Under(R, {".", "..", "plain", "proc", "sys", "tomnt", "toproc", "plain/.",
                            "plain/..", "plain/p.pas", "tomnt/.", "tomnt/..", "tomnt/m.pas"}));
        // Chosen itself, it is listed, but none of its folders is entered.
        EXPECT_EQ(Scan(R + "/proc", "cmdline", true), List{R + "/proc/cmdline"});
        return !::testing::Test::HasFailure();
      });
  if (status < 0)
    GTEST_SKIP() << "the kernel refuses a private mount namespace with proc and sysfs";
  EXPECT_EQ(status, 0);
}

// The journal's records are never listed: not when the state home lies in the scanned tree
// (a non-hidden folder), nor when the scan starts in the journal itself or reaches it by a link.
TEST(CollectFileList, TheJournalFolderIsNeverListed) {
  TempDir t;
  Tree(t, {"a-1.txt", "state/cp2utf16/rewrite-0123456789abcdef", "state/cp2utf16/names-0a",
           "state/other-2.txt", "work/b-3.txt", "work/records -> ../state/cp2utf16"});
  const char* previous = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(previous, nullptr);
  ::setenv("XDG_STATE_HOME", (t / "state").c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { ::setenv("XDG_STATE_HOME", value.c_str(), 1); }
  } restore{previous};
  EXPECT_EQ(Scan(t.path(), "*-*", true),
            List({t / "a-1.txt", t / "state/other-2.txt", t / "work/b-3.txt"}));
  EXPECT_EQ(Scan(t / "state/cp2utf16", "*-*", false), List{});
  EXPECT_EQ(Scan(t / "state/cp2utf16", "*-*", true), List{});
  EXPECT_EQ(Scan(t / "work/records", "*-*", false), List{});
  // Another state home's journal is a folder like any other.
  ::setenv("XDG_STATE_HOME", (t / "work").c_str(), 1);
  EXPECT_EQ(Scan(t / "state/cp2utf16", "*-*", false),
            Under(t / "state/cp2utf16", {"names-0a", "rewrite-0123456789abcdef"}));
}

TEST(CollectFileList, RefusedSubfolderAddsNothing) {
  TempDir t;
  Tree(t, {"locked/x.pas", "locked/in/y.pas", "open/z.pas", "top.pas"});
  ASSERT_EQ(chmod((t / "locked").c_str(), 0), 0);
  const std::string R = t.path();
  int status = test::RunAsNobody([&] {
    return Scan(R, "*.pas", true) == Under(R, {"top.pas", "open/z.pas"});
  });
  if (status < 0) GTEST_SKIP() << "cannot run as user nobody here";
  EXPECT_EQ(status, 0);
}

TEST(CollectFileList, ExceptionFromTheListLeavesTheScan) {
  TempDir t;
  Tree(t, {"a.pas", "b.pas", "d/c.pas"});
  List got;
  EXPECT_THROW(ScanFolder(U(t.path()), u"*.pas", true,
                          [&](const std::u16string& path) {
                            got.push_back(N(path));
                            if (got.size() == 2) throw std::bad_alloc();
                          }),
               std::bad_alloc);
  EXPECT_EQ(got, Under(t.path(), {"a.pas", "b.pas"}));
}

TEST(CollectFileList, FoldersRemovedDuringTheScanAreLeftOut) {
  TempDir t;
  Tree(t, {"a/1.pas", "b/2.pas", "b/deep/3.pas", "c/4.pas"});
  List out;
  ScanFolder(U(t.path()), u"*.pas", true, [&](const std::u16string& path) {
    out.push_back(N(path));
    // Once the first folder is listed, the next one and everything in it goes.
    if (out.size() == 1) std::filesystem::remove_all(t / "b");
  });
  EXPECT_EQ(out, (List{t / "a/1.pas", t / "c/4.pas"}));

  // The folder being listed itself goes: the entries already found are still listed.
  Tree(t, {"d/5.pas", "d/6.pas", "d/sub/7.pas"});
  out.clear();
  ScanFolder(U(t / "d"), u"*.pas", true, [&](const std::u16string& path) {
    out.push_back(N(path));
    std::filesystem::remove_all(t / "d");
  });
  EXPECT_EQ(out, Under(t / "d", {"5.pas", "6.pas"}));
}

// The scan of the command line reports what the window's scan passes over in silence.
TEST(ScanFolderReporting, FoldersGoneDuringTheScanAreReported) {
  TempDir t;
  Tree(t, {"a/1.pas", "b/2.pas", "b/deep/3.pas", "c/4.pas"});
  List out, failures;
  ScanFolderReporting(
      U(t.path()), u"*.pas", true,
      [&](const std::u16string& path) {
        out.push_back(N(path));
        if (out.size() == 1) std::filesystem::remove_all(t / "b");
      },
      [&](const platform::Exception& e) { failures.push_back(e.what()); });
  EXPECT_EQ(out, (List{t / "a/1.pas", t / "c/4.pas"}));
  EXPECT_EQ(failures, List{"Cannot open folder \"" + t / "b" + "\". No such file or directory"});

  EXPECT_THROW_MSG(ScanFolderReporting(
                       U(t / "b"), u"*.pas", false, [](const std::u16string&) {},
                       [](const platform::Exception&) {}),
                   platform::EFOpenError,
                   "Cannot open folder \"" + t / "b" + "\". No such file or directory");
}

}  // namespace
}  // namespace cp2::scan
