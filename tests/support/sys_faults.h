// Standing in for system calls of the seam (platform/syscalls.h), and the faults a file can
// show while it is read, shared by the tests that load files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "platform/syscalls.h"

namespace cp2::test {

// One hook per call of the seam; a hook that is set stands in for its call.
struct SysHooks {
  std::function<int(const char*, int, mode_t)> open;
  std::function<int(int, const char*, int, mode_t)> openat;
  std::function<ssize_t(int, void*, size_t)> read;
  std::function<ssize_t(int, const void*, size_t)> write;
  std::function<ssize_t(int, const void*, size_t, off_t)> pwrite;
  std::function<int(int)> fsync;
  std::function<int(int, off_t)> ftruncate;
  std::function<int(int, off_t, off_t)> fallocate;
  std::function<int(int, const char*, int, const char*)> renameat;
  std::function<int(int)> close;
  std::function<int(int)> fdatasync;
  std::function<int(int, const char*, uint64_t, uint64_t)> openat2;
  std::function<ssize_t(int, void*, size_t, off_t)> pread;
  std::function<int(int, platform::FileStatus*)> fstat;
  std::function<int(int, const char*, platform::FileStatus*, int)> fstatat;
  std::function<ssize_t(int, const char*, char*, size_t)> readlinkat;
  std::function<int(int, const char*, int, const char*, int)> linkat;
  std::function<int(int, const char*, int)> unlinkat;
  std::function<int(int, uid_t, gid_t)> fchown;
  std::function<int(int, mode_t)> fchmod;
  std::function<int(int, const char*, int, int)> faccessat;
  std::function<ssize_t(const char*, char*, size_t)> listxattr;
  std::function<ssize_t(const char*, const char*, void*, size_t)> getxattr;
  std::function<ssize_t(int, char*, size_t)> flistxattr;
  std::function<int(int, const char*, const void*, size_t, int)> fsetxattr;
  std::function<int(int, const char*)> fremovexattr;
  std::function<ssize_t(void*, size_t, unsigned)> getrandom;
  std::function<uid_t()> geteuid;
  std::function<gid_t()> getegid;
  std::function<int(int)> syncfs;
  std::function<int(int, off_t, off_t, unsigned)> sync_file_range;
  std::function<int(int, uint64_t*)> fstatfs;
  std::function<ssize_t(int, void*, size_t)> getdents64;
};

inline SysHooks* activeHooks = nullptr;

inline const platform::SysCalls& Real() {
  return platform::RealSysCalls();
}

// Sets errno and returns -1, as a failing call does.
inline int FailWith(int error) {
  errno = error;
  return -1;
}

#define CP2_HOOKED(call) \
  [](auto... args) { return activeHooks->call ? activeHooks->call(args...) : Real().call(args...); }

inline const platform::SysCalls kHookedSysCalls = {
    .open = CP2_HOOKED(open),
    .openat = CP2_HOOKED(openat),
    .read = CP2_HOOKED(read),
    .write = CP2_HOOKED(write),
    .pwrite = CP2_HOOKED(pwrite),
    .fsync = CP2_HOOKED(fsync),
    .ftruncate = CP2_HOOKED(ftruncate),
    .fallocate = CP2_HOOKED(fallocate),
    .renameat = CP2_HOOKED(renameat),
    .close = CP2_HOOKED(close),
    .fdatasync = CP2_HOOKED(fdatasync),
    .openat2 = CP2_HOOKED(openat2),
    .pread = CP2_HOOKED(pread),
    .fstat = CP2_HOOKED(fstat),
    .fstatat = CP2_HOOKED(fstatat),
    .readlinkat = CP2_HOOKED(readlinkat),
    .linkat = CP2_HOOKED(linkat),
    .unlinkat = CP2_HOOKED(unlinkat),
    .fchown = CP2_HOOKED(fchown),
    .fchmod = CP2_HOOKED(fchmod),
    .faccessat = CP2_HOOKED(faccessat),
    .listxattr = CP2_HOOKED(listxattr),
    .getxattr = CP2_HOOKED(getxattr),
    .flistxattr = CP2_HOOKED(flistxattr),
    .fsetxattr = CP2_HOOKED(fsetxattr),
    .fremovexattr = CP2_HOOKED(fremovexattr),
    .getrandom = CP2_HOOKED(getrandom),
    .geteuid = CP2_HOOKED(geteuid),
    .getegid = CP2_HOOKED(getegid),
    .syncfs = CP2_HOOKED(syncfs),
    .sync_file_range = CP2_HOOKED(sync_file_range),
    .fstatfs = CP2_HOOKED(fstatfs),
    .getdents64 = CP2_HOOKED(getdents64),
};

#undef CP2_HOOKED

// Set the hooks after construction; they are in force until the object goes. Hooks may be
// called from the run's worker threads: they decide from their arguments, or from atomics.
class Inject : public SysHooks {
 public:
  Inject() : previous_(activeHooks), calls_(kHookedSysCalls) { activeHooks = this; }
  ~Inject() { activeHooks = previous_; }
  Inject(const Inject&) = delete;
  Inject& operator=(const Inject&) = delete;

 private:
  SysHooks* previous_;
  platform::ScopedSysCalls calls_;
};

// ---- faults a file can show while it is read, as stand-ins for read ----
// Each decides from one shared call count, which a test resets before every case.

inline std::atomic<int> readCalls{0};

struct ReadFault {
  const char* name;
  ssize_t (*read)(int fd, void* buffer, size_t count);
};

inline const ReadFault kReadFaults[] = {
    {"EIO at once", [](int, void*, size_t) -> ssize_t { return FailWith(EIO); }},
    {"EIO after a first read",
     [](int fd, void* b, size_t n) -> ssize_t {
       if (readCalls++ == 0) return Real().read(fd, b, n);
       return FailWith(EIO);
     }},
    {"end of file after a part",
     [](int fd, void* b, size_t n) -> ssize_t {
       return readCalls++ == 0 ? Real().read(fd, b, std::min<size_t>(n, 100)) : 0;
     }},
    {"file grows while it is read",
     [](int fd, void* b, size_t n) -> ssize_t {
       if (readCalls++ == 0) {
         int w = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND);
         (void)!::write(w, "grown", 5);
         ::close(w);
       }
       return Real().read(fd, b, n);
     }},
};

}  // namespace cp2::test
