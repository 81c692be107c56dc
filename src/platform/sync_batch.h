// Making the content of many new files durable with one sync of their file system instead of
// one per file; for the file code of src/platform, not part of the platform's interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cp2::platform {

// The content of one new file on its way to the disk, from the moment it is all written until it
// is durable. Content written ahead of its turn is left in the page cache; one sync of the file
// system covers it and every other file written before that sync began, where the file system is
// known to make data durable that way (ext4, XFS, Btrfs). While a WriteBackWatchScope lives, such
// syncs run on a thread of their own as files come, and a file in its turn waits for the one
// that covers it; otherwise the file in turn begins it. Each file then still asks the kernel for
// write-back errors of its own, so a failure is reported for the right file.
// Such a sync also writes what other programs have written there: when one takes longer than
// the files it covers would have one by one, each file syncs itself (as it is staged, beside the
// others) until none waits.
class PendingContent {
 public:
  PendingContent() = default;
  PendingContent(PendingContent&& other) noexcept;
  PendingContent& operator=(PendingContent&& other) noexcept;
  ~PendingContent();

  // The content of `fd`, on the file system of device `device`, is all written: from now on a
  // sync of that file system covers it. On a file system that cannot sync in batches, syncs it
  // now. `fsType` is the file system's type where the caller knows it (0: asked here).
  // `watched`: WatchWriteBackErrors answered true before `fd` was made. Returns 0 or the errno
  // of a failure.
  int Start(int fd, uint64_t device, uint64_t fsType = 0, bool watched = false);

  // Makes the content of `fd` durable, data and metadata: a sync of its file system when enough
  // files wait (which makes the later ones ready too; the sync under way where one covers the
  // file), or else its own fsync. Returns 0 or the errno of a failure, which belongs to this file.
  int MakeDurable(int fd);

 private:
  void Release() noexcept;

  bool waiting_ = false;
  bool synced_ = false;   // by its own fsync, as it was staged
  bool watched_ = false;  // made after its file system's watch was opened
  uint64_t device_ = 0;
  uint64_t ticket_ = 0;  // the syncs of its file system begun before the content was all written
};

// While one lives, batch syncs also answer for the write-back errors of the files they cover
// that were made after their file system's watch: Linux (5.8 on) has a file-system sync report
// every write-back error of that file system since the descriptor it goes through was opened,
// so while every such sync succeeds, no covered file needs a check of its own. Nested ones
// share the outermost; the last one closes the watches.
class WriteBackWatchScope {
 public:
  WriteBackWatchScope();
  ~WriteBackWatchScope();
  WriteBackWatchScope(const WriteBackWatchScope&) = delete;
  WriteBackWatchScope& operator=(const WriteBackWatchScope&) = delete;
};

// Called before a new file is made in folder `folder` (any descriptor of it) on device `device`:
// opens the file system's watch if it has none yet. True when a watch is open and no sync
// through it has failed.
bool WatchWriteBackErrors(int folder, uint64_t device);

// Files that must wait before a batch sync pays: below this, each syncs itself.
inline constexpr size_t kMinSyncBatch = 4;

}  // namespace cp2::platform
