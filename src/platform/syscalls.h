// The one seam through which the file code reaches the system, so tests can fake failures.
#pragma once

#include <sys/types.h>

#ifdef _WIN32
// Windows has no user or group numbers; the table below is only declared there.
using uid_t = unsigned;
using gid_t = unsigned;
#endif

#include <cstdint>

#include "platform/file_handle.h"

namespace cp2::platform {

// Each member behaves like the system call of the same name (returns -1 and sets errno on
// failure), except: fallocate returns the error as posix_fallocate does; fstat and fstatat fill
// a FileStatus; openat2 takes the flags and resolve fields of struct open_how; fstatfs gives
// only the file system's type number.
// Production code calls them through Sys(); tests swap the table with ScopedSysCalls.
struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, off_t offset, off_t length);
  int (*renameat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*close)(int fd);
  int (*fdatasync)(int fd);
  int (*openat2)(int dirfd, const char* path, uint64_t flags, uint64_t resolve);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  int (*fstat)(int fd, FileStatus* status);
  int (*fstatat)(int dirfd, const char* path, FileStatus* status, int flags);
  ssize_t (*readlinkat)(int dirfd, const char* path, char* buf, size_t size);
  int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*faccessat)(int dirfd, const char* path, int mode, int flags);
  ssize_t (*listxattr)(const char* path, char* list, size_t size);
  ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
  ssize_t (*flistxattr)(int fd, char* list, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  ssize_t (*getrandom)(void* buf, size_t count, unsigned flags);
  uid_t (*geteuid)();
  gid_t (*getegid)();
  int (*syncfs)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned flags);
  int (*fstatfs)(int fd, uint64_t* type);
  ssize_t (*getdents64)(int fd, void* buf, size_t count);
};

const SysCalls& RealSysCalls();
const SysCalls& Sys();

// Replaces the table for its lifetime (tests only; not thread-safe by design).
class ScopedSysCalls {
 public:
  explicit ScopedSysCalls(const SysCalls& calls);
  ~ScopedSysCalls();
  ScopedSysCalls(const ScopedSysCalls&) = delete;
  ScopedSysCalls& operator=(const ScopedSysCalls&) = delete;

 private:
  const SysCalls* previous_;
};

}  // namespace cp2::platform
