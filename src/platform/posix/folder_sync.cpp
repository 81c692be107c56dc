// A run's context: the folders it holds and syncs, and the write-back watch.
#include "platform/folder_sync.h"

#include <fcntl.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/path_resolve.h"
#include "platform/sync_batch.h"
#include "platform/syscalls.h"

namespace cp2::platform {

// Folders are held open, so that each is synced as the very folder that changed. Past a few on
// one file system, that whole file system is synced once at the end instead: one descriptor, and
// one journal commit rather than one per folder (syncing folders early, while renames go on,
// costs a commit each).
struct RunScope::State {
  // The folders to sync: only the thread that made the scope renames, and only it touches them.
  std::map<std::pair<uint64_t, uint64_t>, UniqueFd> folders;
  std::map<uint64_t, UniqueFd> wholeFileSystems;  // by device: any folder on it
  bool failed = false;
  std::vector<std::function<void()>> afterSync;  // only the thread that made the scope adds
  const std::thread::id owner = std::this_thread::get_id();
  FolderCache heldFolders;  // shared by every thread of the run, with a lock of its own
  WriteBackWatchScope watches;
};

namespace {

constexpr size_t kMaxHeldFolders = 16;

// The scope this thread works in: the one it made, or the one of a ThreadHold; each keeps the
// state alive while it is set here.
thread_local RunScope::State* activeState = nullptr;

// The folders to sync of the scope this thread made; nullptr on a thread that only works in one.
RunScope::State* SyncingState() {
  return activeState && activeState->owner == std::this_thread::get_id() ? activeState : nullptr;
}

bool SyncAll(RunScope::State& state) {
  bool ok = !std::exchange(state.failed, false);
  for (auto& [key, fd] : state.folders) ok = Sys().fsync(fd.get()) == 0 && ok;
  for (auto& [device, fd] : state.wholeFileSystems) ok = Sys().syncfs(fd.get()) == 0 && ok;
  state.folders.clear();
  state.wholeFileSystems.clear();
  std::vector<std::function<void()>> after = std::exchange(state.afterSync, {});
  if (ok) {
    for (const auto& then : after) then();
  }
  return ok;
}

}  // namespace

RunScope::RunScope() : state_(std::make_shared<State>()), previous_(activeState) {
  activeState = state_.get();
}

RunScope::~RunScope() {
  activeState = previous_;
  SyncAll(*state_);
}

void RunScope::Finish() {
  if (!SyncAll(*state_)) throw EWriteError(kStreamWriteError);
}

bool RunScope::ForgetHeldFolders() const {
  return state_->heldFolders.Forget();
}

RunScope::ThreadHold::ThreadHold(const Share& share)
    : state_(share.state_), previous_(activeState) {
  activeState = state_.get();
}

RunScope::ThreadHold::~ThreadHold() {
  activeState = previous_;
}

FolderCache* ThreadFolderCache() noexcept {
  return activeState ? &activeState->heldFolders : nullptr;
}

void NoteFolderChanged(int folderFd, const FileStatus& folder) {
  // A file system synced whole at the end, or a folder held for its sync, needs nothing more.
  const RunScope::State* state = SyncingState();
  if (state && (state->wholeFileSystems.contains(folder.device) ||
                state->folders.contains({folder.device, folder.inode})))
    return;
  NoteFolderChanged(folderFd);
}

void NoteFolderChanged(int folderFd) {
  RunScope::State* const scope = SyncingState();
  // fsync needs a descriptor opened for reading, which O_PATH ones are not.
  UniqueFd fd(Sys().openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  FileStatus st;
  if (!fd || Sys().fstat(fd.get(), &st) != 0) {
    if (!scope) throw EWriteError(kStreamWriteError);
    scope->failed = true;
    return;
  }
  if (!scope) {
    if (Sys().fsync(fd.get()) != 0) throw EWriteError(kStreamWriteError);
    return;
  }
  RunScope::State& state = *scope;
  if (state.wholeFileSystems.contains(st.device)) return;
  if (state.folders.size() < kMaxHeldFolders || state.folders.contains({st.device, st.inode})) {
    state.folders.try_emplace({st.device, st.inode}, std::move(fd));
    return;
  }
  // The held folders of this file system are covered by syncing all of it.
  std::erase_if(state.folders, [&](const auto& entry) { return entry.first.first == st.device; });
  state.wholeFileSystems.emplace(st.device, std::move(fd));
}

void AfterFoldersSynced(std::function<void()> then) {
  if (RunScope::State* state = SyncingState()) {
    state->afterSync.push_back(std::move(then));
    // What waits stays bounded however long the run: past this many, the folders are synced now.
    constexpr size_t kMostWaiting = 4096;
    if (state->afterSync.size() >= kMostWaiting && !SyncAll(*state)) state->failed = true;
    return;
  }
  then();
}

}  // namespace cp2::platform
