// Making the names of renamed files durable: folders are synced once per run, not per file.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/file_handle.h"

namespace cp2::platform {

// While one exists on a thread, the folders that received a renamed file on that thread are
// synced when it finishes instead of after each file, and the folders that paths end in are held
// for the files that share them (path_resolve.h, FolderCache). Finish() reports a failed sync as
// EWriteError "Stream write error"; the destructor syncs what is left without reporting.
class FolderSyncScope {
 public:
  FolderSyncScope();
  ~FolderSyncScope();
  FolderSyncScope(const FolderSyncScope&) = delete;
  FolderSyncScope& operator=(const FolderSyncScope&) = delete;
  void Finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// For the file code: the folder `folderFd` (any descriptor of it, O_PATH too) received or lost
// a name. Synced at once when no scope is active on this thread (EWriteError when that fails),
// else when the scope finishes.
void NoteFolderChanged(int folderFd);

// Lets go of the folders held for a run's paths, so that the next look finds each folder where
// it is now; false when none were held.
bool ForgetHeldFolders();

// The same where the caller already knows the folder's status: a folder already noted costs
// nothing.
void NoteFolderChanged(int folderFd, const FileStatus& folder);

}  // namespace cp2::platform
