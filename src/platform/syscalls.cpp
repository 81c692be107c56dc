// The real system calls behind the seam.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace cp2::platform {
namespace {

// open and openat take a variable argument list, so fixed-signature wrappers give the table
// pointers of the declared type.
int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int RealOpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
int RealFallocate(int fd, off_t offset, off_t length) {
  return ::posix_fallocate(fd, offset, length);
}

// The initializers fill the table's members in declaration order, so this list must follow the
// order of SysCalls.
const SysCalls kReal = {RealOpen,    RealOpenAt,    ::read,     ::write, ::pwrite,   ::fsync,
                        ::ftruncate, RealFallocate, ::renameat, ::close, ::fdatasync};
// Sys() answers through this pointer: kReal until a ScopedSysCalls points it elsewhere.
const SysCalls* current = &kReal;

}  // namespace

const SysCalls& RealSysCalls() {
  return kReal;
}
const SysCalls& Sys() {
  return *current;
}

// The previous table is saved so that nested scopes restore it in reverse order.
ScopedSysCalls::ScopedSysCalls(const SysCalls& calls) : previous_(current) {
  current = &calls;
}
ScopedSysCalls::~ScopedSysCalls() {
  current = previous_;
}

void UniqueFd::reset(int fd) noexcept {
  // Closing goes through Sys(), so a faked table sees these closes too; a negative fd means none
  // is held.
  if (fd_ >= 0) Sys().close(fd_);
  fd_ = fd;
}

}  // namespace cp2::platform
