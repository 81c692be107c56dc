// Pseudo file systems told apart by the type number statfs reports.
#include "platform/pseudo_fs.h"

#include <linux/magic.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/syscalls.h"

namespace cp2::platform {
namespace {

// Not in every linux/magic.h.
constexpr uint32_t kConfigFsMagic = 0x62656570;
constexpr uint32_t kFuseCtlMagic = 0x65735543;
constexpr uint32_t kMqueueMagic = 0x19800202;

// devtmpfs reports the number of tmpfs, so it cannot be told apart here; it holds device nodes
// and links into /proc, so a walk through it ends anyway.
constexpr uint32_t kPseudo[] = {
    PROC_SUPER_MAGIC,     SYSFS_MAGIC,           DEVPTS_SUPER_MAGIC,   CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,  DEBUGFS_MAGIC,         TRACEFS_MAGIC,        SECURITYFS_MAGIC,
    BPF_FS_MAGIC,         PSTOREFS_MAGIC,        kConfigFsMagic,       kFuseCtlMagic,
    kMqueueMagic,         HUGETLBFS_MAGIC,       EFIVARFS_MAGIC,       BINFMTFS_MAGIC,
    AUTOFS_SUPER_MAGIC,   SELINUX_MAGIC,         SMACK_MAGIC,          NSFS_MAGIC,
    RDTGROUP_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC, OPENPROM_SUPER_MAGIC, BINDERFS_SUPER_MAGIC,
};

}  // namespace

bool OnPseudoFileSystem(int fd) noexcept {
  uint64_t fsType = 0;
  if (Sys().fstatfs(fd, &fsType) != 0) return false;
  const auto type = static_cast<uint32_t>(fsType);
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

}  // namespace cp2::platform
