// Opening and reading a source file.
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/errors.h"
#include "platform/path_resolve.h"
#include "platform/path_text.h"
#include "platform/syscalls.h"

namespace cp2::platform {
// When `straight` is set, a regular file held open at once is used as is; otherwise, or when that
// fails, the path is resolved and each failure gets its own error, checked in this order: missing,
// folder, then any other non-regular file.
ReadableFile ReadableFile::Open(const std::u16string& path, bool straight) {
  if (straight) {
    FileStatus status;
    if (UniqueFd fd(OpenHeldRegularFile(NativeFromPath(path), status)); fd)
      return ReadableFile(std::move(fd), status);
  }
  ResolvedPath found;
  if (int error = ResolvePath(NativeFromPath(path), found)) ThrowOpenError(path, error);
  if (!found.Exists()) ThrowOpenError(path, ENOENT);
  if (S_ISDIR(found.status.mode)) ThrowOpenError(path, EISDIR);
  if (!S_ISREG(found.status.mode)) ThrowOpenError(path, kNotRegularFile);

  // The very inode looked at: a change after the look shows in its change time.
  UniqueFd fd(ReopenResolved(found, O_RDONLY));
  if (!fd) ThrowOpenError(path, errno);
  return ReadableFile(std::move(fd), StampOf(found.status));
}

// Reads until `size` bytes are in or the file ends, retrying reads cut short by a signal; returns
// the count read, or -1 on any other error even after some bytes arrived.
int64_t ReadableFile::Read(char* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    // At most 1 GiB per call: 3 GiB asked takes at least three reads.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
    ssize_t n = Sys().read(fd_.get(), data + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool CurrentStamp(const std::u16string& path, FileStamp& stamp) {
  FileStatus status;
  if (StatusOfPath(NativeFromPath(path), status) != 0) return false;
  stamp = StampOf(status);
  return true;
}

bool LookedUpStamp(const std::u16string& path, FileStamp& stamp) {
  const std::string native = NativeFromPath(path);
  FileStatus st;
  // A NUL would cut the native path short and stat some other file.
  if (native.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  // Flags 0: a final link is followed, so the stamp is the target's.
  if (Sys().fstatat(AT_FDCWD, native.c_str(), &st, 0) != 0) return false;
  stamp = StampOf(st);
  return true;
}

std::string FileIdentity(const std::u16string& path) {
  ResolvedPath found;
  const std::string native = NativeFromPath(path);
  // Keys: "P:" plus the path when it cannot be resolved, the stamp's identity for an existing
  // file, and for a missing one "N:" plus its folder's device, inode and the name.
  if (ResolvePath(native, found) != 0) return "P:" + native;
  if (found.Exists()) return IdentityOf(StampOf(found.status));
  FileStatus folder;
  if (Sys().fstat(found.folder.get(), &folder) != 0) return "P:" + native;
  return "N:" + std::to_string(folder.device) + ":" + std::to_string(folder.inode) + ":" +
         found.name;
}

}  // namespace cp2::platform
