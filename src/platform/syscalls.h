// The one seam through which file contents are read and written, so tests can fake failures.
#pragma once

#include <sys/types.h>

namespace cp2::platform {

// Each member behaves like the POSIX call of the same name (returns -1 and sets errno on
// failure). Production code calls them through Sys(); tests swap the table with ScopedSysCalls.
struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, off_t offset, off_t length);  // posix_fallocate: returns the error
  int (*renameat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*close)(int fd);
  int (*fdatasync)(int fd);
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

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace cp2::platform
