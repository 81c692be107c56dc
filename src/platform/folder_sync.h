// A run's context for the file code: the folders it holds and syncs, and the write-back watch of
// the file systems it writes to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/file_handle.h"

namespace cp2::platform {

// One run's context, made by the thread that runs the files in turn and handed to the threads
// that work for it. While the thread that made it, or a thread holding a ThreadHold of it, does
// file work:
// - the folders that received a renamed file are synced when the scope finishes instead of
//   after each file (only the thread that made it renames);
// - the folders that paths end in are found once and held for the files that share them
//   (path_resolve.h, FolderCache);
// - batch syncs answer for the write-back errors of the files they cover (sync_batch.h,
//   WriteBackWatchScope).
// The state is shared: a thread that holds it keeps it alive, whatever is destroyed first.
// Finish() reports a failed sync as EWriteError "Stream write error"; the destructor syncs what
// is left without reporting.
class RunScope {
 public:
  RunScope();
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  void Finish();

  // Lets go of the folders held for the run's paths, so that the next look finds each folder
  // where it is now; false when none were held.
  bool ForgetHeldFolders() const;

  struct State;

  // A share in the scope's state, for the threads that work for the run: it keeps the state
  // alive, whatever is destroyed first.
  class Share {
   public:
    explicit Share(const RunScope& scope) : state_(scope.state_) {}

   private:
    friend class RunScope;
    std::shared_ptr<State> state_;
  };

  // While it lives, the thread that made it works in the scope (a worker of the run).
  class ThreadHold {
   public:
    explicit ThreadHold(const Share& share);
    ~ThreadHold();
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

   private:
    std::shared_ptr<State> state_;
    State* previous_;
  };

 private:
  std::shared_ptr<State> state_;
  State* previous_ = nullptr;
};

// For the file code: the folder `folderFd` (any descriptor of it, O_PATH too) received or lost
// a name. Synced at once when this thread works in no scope (EWriteError when that fails), else
// when the scope finishes.
void NoteFolderChanged(int folderFd);

// The same where the caller already knows the folder's status: a folder already noted costs
// nothing.
void NoteFolderChanged(int folderFd, const FileStatus& folder);

#ifndef _WIN32
// For the file code: runs `then` once the changes of names noted so far (NoteFolderChanged) are
// durable: when the scope this thread made finishes with every sync done, never after a sync
// that failed; at once when this thread made no scope (its folders are synced already).
void AfterFoldersSynced(std::function<void()> then);
#endif

}  // namespace cp2::platform
