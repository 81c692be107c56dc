// Finding the file a path leads to the way the kernel does, with its protections, for the file
// code of src/platform.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "platform/rewrite_record.h"

namespace cp2::platform {

struct HeldFolder;

// An O_PATH descriptor of a folder, owned alone or shared with FolderCache, and the folder's
// status where it is known already.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(UniqueFd fd);
  explicit FolderHandle(const std::shared_ptr<const HeldFolder>& held);
  int get() const noexcept { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const noexcept { return fd_ && *fd_; }
  void reset() noexcept { *this = FolderHandle(); }
  // The folder's status as it was when first found; nullptr when it was not asked for.
  const FileStatus* Status() const noexcept;
  // The type of its file system (statfs); 0 when not known. A held folder keeps its file system
  // mounted, so the type stays true.
  uint64_t FsType() const noexcept;
  // The folder's path as the kernel names it (FolderText), asked once for a held folder; empty
  // if unknown.
  std::string Text() const;
  // The folder's file system as `ask` tells it, asked once for a held folder (which keeps it
  // mounted, so it stays true) and every time for another.
  VolumeId Volume(const std::function<VolumeId()>& ask) const;
  // Whether new files made in the folder are known to get no extended attributes from it (no
  // default access list, no label): its first new file got none.
  bool GivesNoAttributes() const noexcept;
  void NoteGivesNoAttributes() const noexcept;

 private:
  std::shared_ptr<const UniqueFd> fd_;
  const HeldFolder* held_ = nullptr;  // lives as long as fd_
};

// The folders that paths end in, found once and held while a run scope (folder_sync.h, RunScope)
// lives: the files of a folder share its descriptor, its status and its path text, so a run's
// many files cost no walk of their folder each. A folder moved or replaced meanwhile stays the
// folder first found, as a held descriptor does. Holds at most 256 folders (fewer under a low
// limit of open files), the ones used last. Safe to use from several threads.
class FolderCache {
 public:
  FolderCache();
  ~FolderCache();
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  // Lets go of every folder held (those in use stay open until their users are done); false
  // when none were held.
  bool Forget();
  // The effective user, asked once: a run does not change it.
  unsigned EffectiveUser() const noexcept { return euid_; }
  // The process's umask once asked (-1 before): a run does not change it either.
  int KnownUmask() const noexcept { return umask_.load(std::memory_order_relaxed); }
  void NoteUmask(int mask) noexcept { umask_.store(mask, std::memory_order_relaxed); }

  struct State;
  State& Held() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
  unsigned euid_;
  std::atomic<int> umask_{-1};
};

// The folder cache of the run scope this thread works in; nullptr outside one.
FolderCache* ThreadFolderCache() noexcept;

// The effective user: the run scope's where this thread works in one, else asked now.
unsigned EffectiveUser();

// Where a path ends. Descriptors are O_PATH: they name a file without opening it.
struct ResolvedPath {
  FolderHandle
      folder;  // the folder holding `name`; empty when the path ends at a folder by "." or "/"
  std::string name;                // the final name in `folder`, never a link once found
  UniqueFd file;                   // the final file itself; empty when `name` does not exist
  FileStatus status;               // of `file`
  bool finalLinkFollowed = false;  // the last component was a link (it dangles if `file` is empty)
  bool lookedAt = false;  // found by LookInHeldFolder: `name` exists, with no descriptor held

  bool Exists() const { return file || lookedAt; }
};

// Resolves native path bytes (relative ones against the current folder) one component at a
// time as the kernel does, following at most 40 links (ELOOP after that). A link in a sticky,
// world-writable folder is followed only when its owner is the effective user or the folder's
// owner (EACCES otherwise), whatever the machine's fs.protected_symlinks says. A missing last
// component is not an error: `file` stays empty. Link text is only ever walked, component by
// component, never opened as a whole.
// Returns 0, or the errno that stopped the walk (ENOENT, ENOTDIR, EACCES, ELOOP, ENAMETOOLONG,
// EINVAL for a path holding a NUL byte, ...).
int ResolvePath(std::string_view path, ResolvedPath& out);

// The folder `path` ends in and its last name, without looking the name up, where a
// FolderCache is alive and the folder is found without a link (it is held from then on);
// otherwise as ResolvePath (`file` then tells what is there).
// Returns 0 or the errno that stopped the walk.
int ResolveFolder(std::string_view path, ResolvedPath& out);

// Where a FolderCache holds the path's folder and its last name is no link, fills `out` with one
// look at the name (`file` stays empty; `lookedAt` tells that the name exists) and returns true;
// false where ResolvePath has to decide.
// `known`: the status of the file the caller just found under that name there, which then
// stands for the look.
bool LookInHeldFolder(std::string_view path, ResolvedPath& out, const FileStatus* known = nullptr);

// The status of the file `path` leads to, as ResolvePath finds it: in one look where a
// FolderCache holds the path's folder and its last name is no link. Returns 0, ENOENT when
// nothing is there, or the errno that stopped the walk.
int StatusOfPath(std::string_view path, FileStatus& status);

// Opens the regular file `path` leads to for reading straight from its folder, in one call,
// where a FolderCache holds the folder and the last name is no link. Anything else found there
// is closed unread: O_NONBLOCK and O_NOCTTY keep its open from waiting or taking a terminal.
// Returns the descriptor with `status` set, or -1 when the walk of ResolvePath has to decide:
// no held folder, a link, anything but a regular file, a failure.
int OpenHeldRegularFile(std::string_view path, FileStatus& status);

// Opens the final file found by ResolvePath for reading or writing (`flags` O_RDONLY, O_RDWR or
// O_WRONLY, plus others) as the very inode that was resolved: through /proc/self/fd, or where
// that is missing, by name without following links and checked to be the same inode.
// Returns the descriptor, or -1 with errno set.
int ReopenResolved(const ResolvedPath& resolved, int flags);
// The same for the file `file` (O_PATH, status `status`) named `name` in `folder`.
int Reopen(int file, int folder, const std::string& name, const FileStatus& status, int flags);

// "/proc/self/fd/N": the name under which the kernel hands out the file of descriptor N.
std::string ProcFdPath(int fd);

// The folder's path as the kernel names it now, for messages; empty if unknown.
std::string FolderText(int folderFd);

}  // namespace cp2::platform
