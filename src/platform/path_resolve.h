// Finding the file a path leads to the way the kernel does, with its protections, for the file
// code of src/platform.
#pragma once

#include <string>
#include <string_view>

#include "platform/syscalls.h"

namespace cp2::platform {

// Where a path ends. Descriptors are O_PATH: they name a file without opening it.
struct ResolvedPath {
  UniqueFd folder;  // the folder holding `name`; empty when the path ends at a folder by "." or "/"
  std::string name;                // the final name in `folder`, never a link once found
  UniqueFd file;                   // the final file itself; empty when `name` does not exist
  FileStatus status;               // of `file`
  bool finalLinkFollowed = false;  // the last component was a link (it dangles if `file` is empty)

  bool Exists() const { return static_cast<bool>(file); }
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
