// The real system calls behind the seam.
#include "platform/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace cp2::platform {
namespace {

// Returns the descriptor, or -1 with errno set.
int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int RealOpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
// posix_fallocate returns the error number itself and leaves errno alone, so callers of the
// fallocate entry get 0 or a positive error, never -1.
int RealFallocate(int fd, off_t offset, off_t length) {
  return ::posix_fallocate(fd, offset, length);
}
// Calls openat2 through syscall(). The size of open_how goes with the struct so the kernel knows
// which layout it reads. Where the headers lack the call number, it fails as a kernel without the
// call would: -1 with ENOSYS.
int RealOpenAt2(int dirfd, const char* path, uint64_t flags, uint64_t resolve) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
  (void)dirfd, (void)path, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

// statx fills status from dirfd and path; flags pass through, and AT_STATX_SYNC_AS_STAT makes it
// sync as stat would. Times become nanoseconds: an mtime of 2 s and 5 ns gives 2000000005.
int RealFstatAt(int dirfd, const char* path, FileStatus* status, int flags) {
  struct statx sx {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO |
                        STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) return -1;
  status->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  status->inode = sx.stx_ino;
  status->size = sx.stx_size;
  status->links = sx.stx_nlink;
  status->mode = sx.stx_mode;
  status->uid = sx.stx_uid;
  status->gid = sx.stx_gid;
  status->modifiedNs = int64_t{sx.stx_mtime.tv_sec} * 1000000000 + sx.stx_mtime.tv_nsec;
  status->changedNs = int64_t{sx.stx_ctime.tv_sec} * 1000000000 + sx.stx_ctime.tv_nsec;
  // A file system that does not report a creation time leaves the STATX_BTIME bit out of stx_mask,
  // and bornNs is then 0.
  status->bornNs = (sx.stx_mask & STATX_BTIME)
                       ? int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec
                       : 0;
  // Only attribute bits that the file system says it supports are kept; the others would read as 0
  // either way.
  status->attributes = sx.stx_attributes & sx.stx_attributes_mask;
  return 0;
}
int RealFstat(int fd, FileStatus* status) {
  // An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
  return RealFstatAt(fd, "", status, AT_EMPTY_PATH);
}
ssize_t RealGetrandom(void* buf, size_t count, unsigned flags) {
  return ::getrandom(buf, count, flags);
}
uid_t RealGeteuid() {
  return ::geteuid();
}
gid_t RealGetegid() {
  return ::getegid();
}
int RealSyncFileRange(int fd, off_t offset, off_t count, unsigned flags) {
  return ::sync_file_range(fd, offset, count, flags);
}
int RealFstatfs(int fd, uint64_t* type) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return -1;
  *type = static_cast<uint64_t>(fs.f_type);
  return 0;
}

const SysCalls kReal = {
    .open = RealOpen,
    .openat = RealOpenAt,
    .read = ::read,
    .write = ::write,
    .pwrite = ::pwrite,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .fallocate = RealFallocate,
    .renameat = ::renameat,
    .close = ::close,
    .fdatasync = ::fdatasync,
    .openat2 = RealOpenAt2,
    .pread = ::pread,
    .fstat = RealFstat,
    .fstatat = RealFstatAt,
    .readlinkat = ::readlinkat,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .faccessat = ::faccessat,
    .listxattr = ::listxattr,
    .getxattr = ::getxattr,
    .flistxattr = ::flistxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .getrandom = RealGetrandom,
    .geteuid = RealGeteuid,
    .getegid = RealGetegid,
    .syncfs = ::syncfs,
    .sync_file_range = RealSyncFileRange,
    .fstatfs = RealFstatfs,
    .getdents64 = ::getdents64,
};
// Every Sys() call reads through this pointer. It starts at the real table and is switched only by
// ScopedSysCalls.
const SysCalls* current = &kReal;

}  // namespace

const SysCalls& RealSysCalls() {
  return kReal;
}
const SysCalls& Sys() {
  return *current;
}

// Only the address of calls is kept, so the table must outlive the scope. Scopes that nest restore
// in reverse order, each bringing back the table that was current when it began.
ScopedSysCalls::ScopedSysCalls(const SysCalls& calls) : previous_(current) {
  current = &calls;
}
ScopedSysCalls::~ScopedSysCalls() {
  current = previous_;
}

void UniqueFd::reset(int fd) noexcept {
  // A negative fd_ means no descriptor is held. The close goes through Sys(), so a substituted
  // table also sees descriptors being closed.
  if (fd_ >= 0) Sys().close(fd_);
  fd_ = fd;
}

}  // namespace cp2::platform
