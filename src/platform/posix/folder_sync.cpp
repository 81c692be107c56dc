// Making the names of renamed files durable: folders are synced once per run, not per file.
#include "platform/folder_sync.h"

#include <fcntl.h>

#include <map>
#include <utility>

#include "platform/errors.h"
#include "platform/path_resolve.h"
#include "platform/sync_batch.h"
#include "platform/syscalls.h"

namespace cp2::platform {

// Folders are held open, so that each is synced as the very folder that changed. Past a few on
// one file system, that whole file system is synced once at the end instead: one descriptor, and
// one journal commit rather than one per folder (syncing folders early, while renames go on,
// costs a commit each).
struct FolderSyncScope::State {
  std::map<std::pair<uint64_t, uint64_t>, UniqueFd> folders;
  std::map<uint64_t, UniqueFd> wholeFileSystems;  // by device: any folder on it
  bool failed = false;
  State* previous = nullptr;
  FolderCache heldFolders;  // a run's files share their folders' descriptors
  WriteBackWatchScope watches;
};

namespace {

constexpr size_t kMaxHeldFolders = 16;

// Per thread, so that a run on a worker thread collects its own folders.
thread_local FolderSyncScope::State* activeState = nullptr;

bool SyncAll(FolderSyncScope::State& state) {
  bool ok = !std::exchange(state.failed, false);
  for (auto& [key, fd] : state.folders) ok = Sys().fsync(fd.get()) == 0 && ok;
  for (auto& [device, fd] : state.wholeFileSystems) ok = Sys().syncfs(fd.get()) == 0 && ok;
  state.folders.clear();
  state.wholeFileSystems.clear();
  return ok;
}

}  // namespace

FolderSyncScope::FolderSyncScope() : state_(std::make_unique<State>()) {
  state_->previous = activeState;
  activeState = state_.get();
}

FolderSyncScope::~FolderSyncScope() {
  activeState = state_->previous;
  SyncAll(*state_);
}

void FolderSyncScope::Finish() {
  if (!SyncAll(*state_)) throw EWriteError(kStreamWriteError);
}

bool ForgetHeldFolders() {
  return FolderCache::Forget();
}

void NoteFolderChanged(int folderFd, const FileStatus& folder) {
  // A file system synced whole at the end, or a folder held for its sync, needs nothing more.
  if (activeState && (activeState->wholeFileSystems.contains(folder.device) ||
                      activeState->folders.contains({folder.device, folder.inode})))
    return;
  NoteFolderChanged(folderFd);
}

void NoteFolderChanged(int folderFd) {
  // fsync needs a descriptor opened for reading, which O_PATH ones are not.
  UniqueFd fd(Sys().openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  FileStatus st;
  if (!fd || Sys().fstat(fd.get(), &st) != 0) {
    if (!activeState) throw EWriteError(kStreamWriteError);
    activeState->failed = true;
    return;
  }
  if (!activeState) {
    if (Sys().fsync(fd.get()) != 0) throw EWriteError(kStreamWriteError);
    return;
  }
  FolderSyncScope::State& state = *activeState;
  if (state.wholeFileSystems.contains(st.device)) return;
  if (state.folders.size() < kMaxHeldFolders || state.folders.contains({st.device, st.inode})) {
    state.folders.try_emplace({st.device, st.inode}, std::move(fd));
    return;
  }
  // The held folders of this file system are covered by syncing all of it.
  std::erase_if(state.folders, [&](const auto& entry) { return entry.first.first == st.device; });
  state.wholeFileSystems.emplace(st.device, std::move(fd));
}

}  // namespace cp2::platform
