// Runs a check in a forked child that has mount namespace of its own, with file systems
// mounted under a test's folder, so scans can meet proc, sysfs or tmpfs without touching the
// machine's mounts.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace cp2::test {

struct Mount {
  const char* type;   // "proc", "sysfs", "tmpfs"...
  std::string where;  // an existing folder
};

namespace detail {

inline bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// For a caller that may not mount: a user namespace that maps it to root, with network and
// process namespaces of its own, without which the kernel refuses sysfs and proc. Only children
// forked afterwards live in the new process namespace.
inline bool EnterUserNamespace() {
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) return false;
  return WriteFile("/proc/self/setgroups", "deny") &&
         WriteFile("/proc/self/uid_map", "0 " + uid + " 1") &&
         WriteFile("/proc/self/gid_map", "0 " + gid + " 1");
}

}  // namespace detail

// Returns the child's exit status (0 = `check` returned true), or -1 when the kernel refuses
// the namespace or one of the mounts.
inline int RunWithMounts(std::initializer_list<Mount> mounts, const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      if (!detail::EnterUserNamespace()) _exit(99);
      const pid_t inner = fork();
      if (inner < 0) _exit(99);
      if (inner > 0) {
        int status = 0;
        if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(98);
        _exit(WEXITSTATUS(status));
      }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(99);
    for (const Mount& m : mounts)
      if (mount(m.type, m.where.c_str(), m.type, 0, nullptr) != 0) _exit(99);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status)) return 98;
  const int code = WEXITSTATUS(status);
  return code == 99 ? -1 : code;
}

}  // namespace cp2::test
