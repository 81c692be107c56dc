// Which file systems show kernel state as files; shared by the POSIX directory search and
// folder facts, not part of the platform's interface.
#pragma once

namespace cp2::platform {

// True when the file open as `fd` lies on a pseudo file system (proc, sysfs, devpts, cgroup,
// debugfs, tracefs, securityfs, bpf and the like). Their folders lead back into the tree or
// never end (links under /proc, /sys), so a walk treats them as the system's own folders.
// False when the file system cannot be asked.
bool OnPseudoFileSystem(int fd) noexcept;

}  // namespace cp2::platform
