// Syncing the folders that received renamed files: once each per run, failures reported.
#include "platform/folder_sync.h"
#include "platform/path_resolve.h"
#include "platform/process.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/file_test_support.h"

namespace cp2::platform {
namespace {

using namespace file_test;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A worker's share keeps the run's context, the folders held among it, however long the scope
// itself lives; a thread that holds no share works outside it.
TEST(RunScope, AShareOutlivesTheScopeWithItsHeldFolders) {
  TempDir dir;
  WriteBytes(dir / "a.txt", "a");
  WriteBytes(dir / "b.txt", "b");
  std::optional<RunScope> scope(std::in_place);
  FileStatus status;
  ASSERT_EQ(StatusOfPath(dir / "a.txt", status), 0);  // the folder is held from here on
  const RunScope::Share share(*scope);
  scope.reset();
  EXPECT_EQ(ThreadFolderCache(), nullptr);
  int walks = 0;
  Inject inject;
  inject.openat2 = [&](int at, const char* path, uint64_t flags, uint64_t resolve) {
    ++walks;
    return Real().openat2(at, path, flags, resolve);
  };
  std::thread([&] {
    RunScope::ThreadHold hold(share);
    FileStatus st;
    EXPECT_EQ(StatusOfPath(dir / "b.txt", st), 0);
    EXPECT_EQ(st.size, 1u);
  }).join();
  EXPECT_EQ(walks, 0);
  std::thread([&] {
    EXPECT_EQ(ThreadFolderCache(), nullptr);
    FileStatus st;
    EXPECT_EQ(StatusOfPath(dir / "b.txt", st), 0);
  }).join();
  EXPECT_EQ(walks, 1);
}

TEST(RunScope, FoldersAreSyncedOnceEachWhenTheRunFinishes) {
  TempDir dir;
  dir.Mkdir("a");
  dir.Mkdir("b");
  std::vector<std::string> synced;
  Inject inject;
  inject.fsync = [&](int fd) {
    if (IsFolder(fd)) synced.push_back(FdPath(fd));
    return Real().fsync(fd);
  };
  Save(dir / "alone.txt", "x");
  // The kernel names folders by their real path.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(synced, std::vector<std::string>{real});
  synced.clear();
  {
    RunScope scope;
    Save(dir / "a/1", "1");
    Save(dir / "a/2", "2");
    Save(dir / "b/1", "1");
    EXPECT_TRUE(synced.empty());
    scope.Finish();
  }
  std::sort(synced.begin(), synced.end());
  EXPECT_EQ(synced, (std::vector<std::string>{real + "/a", real + "/b"}));
}

// A run over many folders holds only a few of them open; past those, their file system is
// synced once as a whole, which covers every folder on it, and a failure of it is reported.
TEST(RunScope, ManyFoldersAreSyncedWithFewDescriptorsHeld) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "syncfs fails" : "syncfs works");
    TempDir dir;
    std::vector<std::string> synced;
    int wholeSyncs = 0;
    Inject inject;
    inject.fsync = [&](int fd) {
      if (IsFolder(fd)) synced.push_back(FdPath(fd));
      return Real().fsync(fd);
    };
    inject.syncfs = [&](int fd) {
      ++wholeSyncs;
      return fail ? FailWith(EIO) : Real().syncfs(fd);
    };
    const size_t before = OpenDescriptors();
    size_t most = 0;
    bool finished = false;
    {
      RunScope scope;
      for (int i = 0; i < 100; ++i) {
        dir.Mkdir("f" + std::to_string(i));
        Save(dir / ("f" + std::to_string(i) + "/x"), "x");
        Save(dir / ("f" + std::to_string(i) + "/y"), "y");
        most = std::max(most, OpenDescriptors() - before);
      }
      EXPECT_TRUE(synced.empty()) << "no folder is synced while the run goes on";
      const std::string outcome = Outcome([&] { scope.Finish(); });
      finished = outcome == "ok";
      if (fail) {
        EXPECT_EQ(outcome, kWriteError);
      }
    }
    // 16 folders held for their sync and one file system, and the folders a run's paths last
    // ended in: an eighth of the descriptors the process may open, 256 at most.
    EXPECT_LE(most, 17u + std::min<uint64_t>(OpenFileLimit() / 8, 256));
    EXPECT_EQ(wholeSyncs, 1);
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(finished, !fail);
  }
}

// The new content is in place by then; only its durability is in doubt, and that is reported.
TEST(RunScope, FailedFolderSyncIsAWriteError) {
  TempDir dir;
  Inject inject;
  inject.fsync = [](int fd) { return IsFolder(fd) ? FailWith(EIO) : Real().fsync(fd); };
  EXPECT_EQ(Outcome([&] { Save(dir / "alone.txt", "x"); }), kWriteError);
  RunScope scope;
  Save(dir / "in-run.txt", "y");
  EXPECT_EQ(Outcome([&] { scope.Finish(); }), kWriteError);
  EXPECT_EQ(Names(dir), "alone.txt in-run.txt");
}

}  // namespace
}  // namespace cp2::platform
