// A file descriptor owned, and what the file code knows of a file's status: the types the
// platform's headers share, on both systems.
#pragma once

#include <cstdint>

namespace cp2::platform {

// What the file code needs to know of a file's status, filled from statx.
struct FileStatus {
  uint64_t device = 0, inode = 0, size = 0, links = 0;
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t modifiedNs = 0, changedNs = 0;
  int64_t bornNs = 0;       // creation time; 0 where the file system does not keep one
  uint64_t attributes = 0;  // STATX_ATTR_* flags (immutable, append-only, ...)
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
