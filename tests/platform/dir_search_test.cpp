// The directory search stand-in: order, attributes, the exclusion rule and failures to start.
#include "platform/dir_search.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/private_mounts.h"
#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::N;
using test::TempDir;
using test::U;

// One search result as the tests compare it: the entry's name converted back to native bytes and
// its attribute bits; the defaulted equality lets whole result vectors be compared in a single
// EXPECT_EQ.
struct Found {
  std::string name;  // native bytes
  int attr;
  bool operator==(const Found&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison prints each
// entry as {name, attr} instead of raw bytes.
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{" << f.name << ", " << f.attr << "}";
}

// Everything a search yields, or the start's error code when it fails.
std::pair<int, std::vector<Found>> Search(const std::string& pattern, int mask) {
  // Every entry up to the first nonzero FindNext is collected in order; on a failed start the
  // vector stays empty and only the error code matters.
  std::vector<Found> found;
  TSearchRec F;
  // U turns the native pattern into the search's string type and N turns each found name back, so
  // the tests' expected names stay in plain bytes.
  int rc = FindFirst(U(pattern), mask, F);
  if (rc == 0) {
    do found.push_back({N(F.Name), F.Attr});
    while (FindNext(F) == 0);
  } else {
    EXPECT_EQ(F.FindHandle, nullptr) << "a search that failed to start stays open";
  }
  // FindClose runs on both paths, so every test that goes through Search also closes a record
  // whose start failed.
  FindClose(F);
  return {rc, found};
}

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir holds;
// that offset is the same each time, so only the difference between two counts means anything.
int OpenFds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

class DirSearch : public ::testing::Test {
 protected:
  // The fixture mixes upper and lower case, hidden dot names, a name with no extension, two
  // folders, a link to a folder and a link to nothing, so sorting, attributes and masks are all
  // exercised.
  void SetUp() override {
    for (const char* name : {"b.pas", "A.pas", "a.pas", "_c.pas", "Zed.txt", "none", ".hid.pas"})
      t.Write(name, "");
    t.Mkdir("dir.pas");
    t.Mkdir(".git");
    // Link targets are relative, so they resolve inside the temporary folder itself.
    ASSERT_EQ(symlink("dir.pas", (t / "linkdir").c_str()), 0);
    ASSERT_EQ(symlink("missing", (t / "dangling").c_str()), 0);
  }
  TempDir t;
};

TEST_F(DirSearch, YieldsDotsFirstThenUpperCaseOrderWithAttributes) {
  const int D = faDirectory, H = faHidden, L = faSymLink;
  // faAnyFile admits hidden entries and folders, so this is the full listing against which the
  // masked searches differ.
  auto [rc, found] = Search(t / "*", faAnyFile);
  ASSERT_EQ(rc, 0);
  // Upper-case order puts "_" (0x5F) after the letters; equal keys fall back to the names.
  EXPECT_EQ(found, (std::vector<Found>{{".", D},
                                       {"..", D},
                                       {".git", D | H},
                                       {".hid.pas", H},
                                       {"A.pas", 0},
                                       {"a.pas", 0},
                                       {"b.pas", 0},
                                       {"dangling", L},
                                       {"dir.pas", D},
                                       {"linkdir", D | L},
                                       {"none", 0},
                                       {"Zed.txt", 0},
                                       {"_c.pas", 0}}));
}

// The scan tells folders apart by what the search found, links followed.
TEST_F(DirSearch, FolderEntriesCarryTheFolderTheyLeadTo) {
  TSearchRec F;
  std::map<std::string, FolderId> folders;
  ASSERT_EQ(FindFirst(U(t / "*"), faAnyFile, F), 0);
  // Later entries overwrite earlier ones with the same name, so the map keeps each name's last
  // record.
  do folders[N(F.Name)] = F.Folder;
  while (FindNext(F) == 0);
  EXPECT_EQ(folders["dir.pas"], FolderIdentity(U(t / "dir.pas")));
  // The link is followed, so "linkdir" reports the same folder as its target rather than an
  // identity of its own.
  EXPECT_EQ(folders["linkdir"], folders["dir.pas"]);
  EXPECT_EQ(folders[".git"], FolderIdentity(U(t / ".git")));
  EXPECT_NE(folders[".git"], folders["dir.pas"]);
  // Files and the dangling link lead to no folder and carry the default-constructed FolderId.
  EXPECT_EQ(folders["a.pas"], FolderId{});
  EXPECT_EQ(folders["dangling"], FolderId{});
}

// Each case filters the same fixture: mask 0 drops folders and hidden names, faDirectory admits
// folders but still not hidden ones, faHidden admits hidden files but not folders, "*.*" also
// matches names without a dot such as "none", and "?.PAS" matches regardless of case.
TEST_F(DirSearch, ExclusionRuleFollowsTheMask) {
  struct Case {
    std::string pattern;
    int mask;
    std::vector<std::string> names;
  } cases[] = {
      {"*.pas", faAnyFile, {".hid.pas", "A.pas", "a.pas", "b.pas", "dir.pas", "_c.pas"}},
      {"*.pas", faDirectory, {"A.pas", "a.pas", "b.pas", "dir.pas", "_c.pas"}},
      {"*.pas", 0, {"A.pas", "a.pas", "b.pas", "_c.pas"}},
      {"*.pas", faHidden, {".hid.pas", "A.pas", "a.pas", "b.pas", "_c.pas"}},
      {"*.*",
       faDirectory,
       {".", "..", "A.pas", "a.pas", "b.pas", "dangling", "dir.pas", "linkdir", "none", "Zed.txt",
        "_c.pas"}},
      {"?.PAS", faAnyFile, {"A.pas", "a.pas", "b.pas"}},
  };
  for (const Case& c : cases) {
    // The trace labels any failure with its pattern and mask, because all cases share one loop.
    SCOPED_TRACE(c.pattern + " mask " + std::to_string(c.mask));
    auto [rc, found] = Search(t / c.pattern, c.mask);
    ASSERT_EQ(rc, 0);
    std::vector<std::string> names;
    for (const Found& f : found) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(DirSearch, FailsToStartWithNothingOpen) {
  t.Mkdir("empty");
  // A 300-byte path component is longer than the usual 255-byte name limit, so the start fails
  // with ENAMETOOLONG rather than ENOENT.
  const std::string tooLong = t.path() + "/" + std::string(300, 'x') + "/*";
  struct Case {
    std::string pattern;
    int mask;
    int error;
  } cases[] = {
      {t / "nothing*", faAnyFile, ENOENT},
      {t / "*.pas/", faAnyFile, ENOENT},  // empty name pattern
      {t / "", faAnyFile, ENOENT},
      {t / "missing/*", faAnyFile, ENOENT},
      {t / "none/*", faAnyFile, ENOTDIR},
      {t / "dangling/*", faAnyFile, ENOENT},
      {tooLong, faAnyFile, ENAMETOOLONG},
      {t / ".hid.pas", faDirectory, ENOENT},  // matches, but nothing passes
      {t / "empty/*", 0, ENOENT},             // only "." and "..", both folders
  };
  // The descriptor count is taken before any case runs; comparing it afterwards shows that no
  // failed start left a folder open.
  const int fds = OpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " mask " + std::to_string(c.mask));
    EXPECT_EQ(Search(c.pattern, c.mask).first, c.error);
  }
  EXPECT_EQ(OpenFds(), fds);
}

// Some file systems give no entry types; the search then asks each entry's status itself.
TEST_F(DirSearch, EntriesOfUnknownTypeGetTheSameAttributesAndFolders) {
  // Collects the FolderId of every entry so the typed and untyped runs can be compared entry by
  // entry.
  auto folders = [&] {
    std::vector<std::pair<std::string, FolderId>> out;
    TSearchRec F;
    if (FindFirst(U(t / "*"), faAnyFile, F) == 0) {
      do out.emplace_back(N(F.Name), F.Folder);
      while (FindNext(F) == 0);
    }
    return out;
  };
  // Both baselines are taken before the hooks are installed, while the real entry types are still
  // reported.
  const auto typed = Search(t / "*", faAnyFile);
  const auto typedFolders = folders();
  test::Inject hooks;
  // Walks each returned record by its d_reclen and sets d_type to DT_UNKNOWN, so the search must
  // find every type from a status call of its own.
  hooks.getdents64 = [](int fd, void* buffer, size_t size) {
    const ssize_t got = test::Real().getdents64(fd, buffer, size);
    for (ssize_t at = 0; at < got;) {
      auto* entry = reinterpret_cast<dirent64*>(static_cast<char*>(buffer) + at);
      entry->d_type = DT_UNKNOWN;
      at += entry->d_reclen;
    }
    return got;
  };
  EXPECT_EQ(Search(t / "*", faAnyFile), typed);
  EXPECT_EQ(folders(), typedFolders);
}

// A read error ends the folder where it happens; the folder is closed either way.
TEST_F(DirSearch, ReadErrorEndsTheFolderWithNothingOpen) {
  const int fds = OpenFds();
  const auto whole = Search(t / "*", faAnyFile);
  test::Inject hooks;
  int calls = 0;
  // Only the first read is real; every later read fails with EIO.
  hooks.getdents64 = [&](int fd, void* buffer, size_t size) -> ssize_t {
    return calls++ == 0 ? test::Real().getdents64(fd, buffer, size) : test::FailWith(EIO);
  };
  // The whole fixture folder comes back in one read, so the failing second read just ends the
  // listing and the result matches the full one.
  EXPECT_EQ(Search(t / "*", faAnyFile), whole);  // one read holds this folder
  // With the counter already at 1, the very first read fails, nothing is found and the start
  // reports ENOENT.
  calls = 1;
  EXPECT_EQ(Search(t / "*", faAnyFile).first, ENOENT);
  EXPECT_EQ(OpenFds(), fds);
}

// The descriptor count is unchanged right after FindFirst, so an open search holds no descriptor
// between calls.
TEST_F(DirSearch, OpenSearchHoldsNoDescriptorAndEndsCleanly) {
  const int fds = OpenFds();
  TSearchRec F;
  ASSERT_EQ(FindFirst(U(t / "*.pas"), faAnyFile, F), 0);
  EXPECT_EQ(OpenFds(), fds);
  while (FindNext(F) == 0) {
  }
  EXPECT_EQ(FindNext(F), ENOENT);  // stepping past the end keeps failing
  // Running past the end leaves the handle set; only FindClose clears it, and a second FindClose
  // must be harmless.
  EXPECT_NE(F.FindHandle, nullptr);
  FindClose(F);
  FindClose(F);
  EXPECT_EQ(F.FindHandle, nullptr);
  // After closing, FindNext reports EBADF rather than ENOENT.
  EXPECT_EQ(FindNext(F), EBADF);
}

TEST(DirSearchNames, NamesRoundTripAndRelativePatternsUseTheCurrentFolder) {
  TempDir t;
  const std::string hangul = "한글.pas", han = "汉字.PAS", bad = "\xFF\xFE.pas", cut = "a\xC3(.pas";
  for (const std::string& name : {hangul, han, bad, cut}) t.Write(name, "");

  // The working folder is restored before any ASSERT on the result, because a failing ASSERT
  // returns at once and would leave later tests in the wrong folder.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  // A pattern with no folder part searches the current folder.
  auto [rc, found] = Search("*.pas", faAnyFile);
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  ASSERT_EQ(rc, 0);
  // Keys: "A" < U+6C49 < U+D55C < U+DCFF (the stand-in for byte FF).
  EXPECT_EQ(found, (std::vector<Found>{{cut, 0}, {han, 0}, {hangul, 0}, {bad, 0}}));
  EXPECT_EQ(U(bad), u"\xDCFF\xDCFE.pas");
}

std::vector<std::string> NamesOf(const std::vector<Found>& found) {
  std::vector<std::string> names;
  for (const Found& f : found) names.push_back(f.name);
  return names;
}

TEST(DirSearchRoot, YieldsNeitherDotNorDotDot) {
  TempDir t;
  // Appends one "/.." for each slash in the path, so a two-slash path such as "/tmp/x" becomes
  // "/tmp/x/../..", which is the root.
  std::string up = t.path();  // the same root reached from below
  for (size_t i = 0; i < t.path().size(); ++i)
    if (t.path()[i] == '/') up += "/..";
  for (const std::string& pattern :
       {std::string("/*"), std::string("/*.*"), std::string("//*"), up + "/*"}) {
    SCOPED_TRACE(pattern);
    auto [rc, found] = Search(pattern, faAnyFile);
    ASSERT_EQ(rc, 0);
    const std::vector<std::string> names = NamesOf(found);
    EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), ".."), 0);
  }
  // At the root, the names "." and ".." match nothing, so these searches fail to start.
  EXPECT_EQ(Search("/.", faAnyFile).first, ENOENT);
  EXPECT_EQ(Search("/..", faAnyFile).first, ENOENT);
  // Outside the root, a pattern naming ".." yields exactly that entry.
  EXPECT_EQ(NamesOf(Search(t / "..", faAnyFile).second), std::vector<std::string>{".."});
}

// proc and sysfs mounted inside the test's folder, in a mount namespace of the test's own.
TEST(DirSearchSystem, FoldersOnPseudoFileSystemsAreSystem) {
  TempDir t;
  for (const char* folder : {"proc", "sys", "tmp", "plain"}) t.Mkdir(folder);
  ASSERT_EQ(symlink("proc", (t / "toproc").c_str()), 0);
  ASSERT_EQ(symlink("tmp", (t / "totmp").c_str()), 0);
  const int D = faDirectory, S = faSysFile, L = faSymLink;
  // A negative status means the private mounts could not be set up, and the test is skipped.
  int status =
      test::RunWithMounts({{"proc", t / "proc"}, {"sysfs", t / "sys"}, {"tmpfs", t / "tmp"}}, [&] {
        EXPECT_EQ(Search(t / "*", faAnyFile),
                  (std::pair<int, std::vector<Found>>{0,
                                                      {{".", D},
                                                       {"..", D},
                                                       {"plain", D},
                                                       {"proc", D | S},
                                                       {"sys", D | S},
                                                       {"tmp", D},
                                                       {"toproc", D | S | L},
                                                       {"totmp", D | L}}}));
        // The subfolder pass's mask leaves them out.
        EXPECT_EQ(NamesOf(Search(t / "*", faDirectory).second),
                  (std::vector<std::string>{".", "..", "plain", "tmp", "totmp"}));
        // Inside, every folder is system, files are not.
        EXPECT_EQ(Search(t / "proc/self", faAnyFile).second,
                  (std::vector<Found>{{"self", D | S | L}}));
        // proc/self is a link to a system folder, and with only faDirectory in the mask, system
        // entries are excluded.
        EXPECT_EQ(Search(t / "proc/self", faDirectory).first, ENOENT);
        EXPECT_EQ(Search(t / "proc/cmdline", faDirectory).second,
                  (std::vector<Found>{{"cmdline", 0}}));
        return !::testing::Test::HasFailure();
      });
  if (status < 0)
    GTEST_SKIP() << "the kernel refuses a private mount namespace with proc and sysfs";
  EXPECT_EQ(status, 0);
}

TEST(DirSearchRights, RefusedListingFailsToStart) {
  TempDir t;
  t.Write("locked/x.pas", "");
  // Mode 0 denies every permission on "locked", so listing it fails for a user without root
  // rights.
  ASSERT_EQ(chmod((t / "locked").c_str(), 0), 0);
  const std::string pattern = t / "locked/*";
  int status = test::RunAsNobody([&] {
    TSearchRec F;
    // The lambda is true only when the start fails with EACCES and leaves the handle null.
    return FindFirst(U(pattern), faAnyFile, F) == EACCES && !F.FindHandle;
  });
  if (status < 0) GTEST_SKIP() << "cannot run as user nobody here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace cp2::platform
