// Failures and file identity shared by the POSIX file code; for the file code of src/platform,
// not part of the platform's interface.
#pragma once

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/rewrite_record.h"
#include "platform/syscalls.h"

namespace cp2::platform::posix {

[[noreturn]] inline void ThrowWriteError() {
  throw EWriteError(kStreamWriteError);
}

inline int Errno() {
  return errno ? errno : EIO;
}

// What FindTarget returns for a target that is not a regular file.
constexpr int kNotRegular = -1;

[[noreturn]] inline void RaiseCreate(const std::u16string& path, int error) {
  if (error == kNotRegular) ThrowCreateError(path, kNotRegularFile);
  ThrowCreateError(path, error);
}

// The folder of the target `path` leads to, held as `folderFd`, takes no new file (the new copy
// or the backup a rewrite needs): the message names the folder, not the file, as at fault.
[[noreturn]] void RaiseNoNewFile(const std::u16string& path, int folderFd, int error);

inline FileId IdOf(const FileStatus& st) {
  return {st.device, st.inode, st.bornNs};
}

}  // namespace cp2::platform::posix
