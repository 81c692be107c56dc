// Making the names of renamed files durable: folders are synced once per run, not per file.
#include "platform/folder_sync.h"

#include <fcntl.h>

#include <map>
#include <utility>

#include "platform/errors.h"
#include "platform/syscalls.h"

namespace cp2::platform {

// Folders are held open, so that each is synced as the very folder that changed; past a few,
// they are synced early to keep the number of open descriptors small.
struct FolderSyncScope::State {
  std::map<std::pair<uint64_t, uint64_t>, UniqueFd> folders;
  bool failed = false;
  State* previous = nullptr;
};

namespace {

constexpr size_t kMaxHeldFolders = 16;

// Per thread, so that a run on a worker thread collects its own folders.
thread_local FolderSyncScope::State* activeState = nullptr;

bool SyncAll(FolderSyncScope::State& state) {
  bool ok = !std::exchange(state.failed, false);
  for (auto& [key, fd] : state.folders) ok = Sys().fsync(fd.get()) == 0 && ok;
  state.folders.clear();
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
  activeState->folders.try_emplace({st.device, st.inode}, std::move(fd));
  if (activeState->folders.size() > kMaxHeldFolders && !SyncAll(*activeState))
    activeState->failed = true;
}

}  // namespace cp2::platform
