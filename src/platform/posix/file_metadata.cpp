// Giving a new file the target's mode, owner, group and extended attributes.
#include "platform/posix/file_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/syscalls.h"

namespace cp2::platform::posix {
namespace {

mode_t CurrentUmask() {
  UniqueFd fd(Sys().open("/proc/self/status", O_RDONLY | O_CLOEXEC, 0));
  std::string status;
  char buf[4096];
  for (ssize_t n; fd && (n = Sys().read(fd.get(), buf, sizeof buf)) > 0;)
    status.append(buf, static_cast<size_t>(n));
  if (size_t at = status.find("\nUmask:"); at != std::string::npos)
    return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
  mode_t mask = umask(022);  // kernels before 4.7 do not show it
  umask(mask);
  return mask;
}

// Calls `get(buffer, size)` with a buffer that grows until the result fits.
template <typename Get>
bool ReadSized(std::string& out, Get get) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = get(nullptr, 0);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    if (n == 0) return true;  // nothing to fetch: most files have no attributes
    n = get(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// Reads the extended attributes (access lists and security labels among them) of the file `t`
// found, through its descriptor or, where none is held, by its name in its folder; false when
// they cannot be read.
bool ReadAttributes(const ResolvedPath& t, Attributes& out) {
  const std::string path =
      t.file ? ProcFdPath(t.file.get()) : ProcFdPath(t.folder.get()) + "/" + t.name;
  std::string list;
  if (!ReadSized(list, [&](char* b, size_t n) { return Sys().listxattr(path.c_str(), b, n); }))
    return errno == ENOTSUP;  // a file system without them
  for (const std::string& name : SplitNames(list)) {
    std::string value;
    if (!ReadSized(value, [&](char* b, size_t n) {
          return Sys().getxattr(path.c_str(), name.c_str(), b, n);
        })) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return false;
    }
    out.emplace_back(name, std::move(value));
  }
  return true;
}

// Gives the new file exactly the target's attributes, taking away what it got from its folder
// (a default access list, a label); false when one cannot be given or taken away. A held
// folder whose first new file got nothing gives its later ones nothing either: what a folder
// gives is known as it was first found, as its other facts are.
bool ApplyAttributes(int fd, const FolderHandle& folder, const Attributes& attributes) {
  std::string list;
  if (!folder.GivesNoAttributes()) {
    if (!ReadSized(list, [&](char* b, size_t n) { return Sys().flistxattr(fd, b, n); }))
      return errno == ENOTSUP && attributes.empty();
    if (list.empty()) folder.NoteGivesNoAttributes();
  }
  for (const std::string& name : SplitNames(list)) {
    const bool kept = std::any_of(attributes.begin(), attributes.end(),
                                  [&](const auto& a) { return a.first == name; });
    if (!kept && Sys().fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  for (const auto& [name, value] : attributes) {
    if (Sys().fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

}  // namespace

bool TakeOverOwner(int fd, const FileStatus& now, const FileStatus& target) {
  if (now.uid == target.uid && now.gid == target.gid) return true;
  return Sys().fchown(fd, target.uid, target.gid) == 0;
}

bool TakeOverAttributes(int fd, const ResolvedPath& t, Attributes& attributes) {
  return ReadAttributes(t, attributes) && ApplyAttributes(fd, t.folder, attributes);
}

bool FinishMetadata(int fd, mode_t mode, const Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    if (name == "security.capability" &&
        Sys().fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  }
  return Sys().fchmod(fd, mode) == 0;
}

bool TakeOverIdentity(int fd, const ResolvedPath& t, Attributes& attributes) {
  FileStatus now;
  return Sys().fstat(fd, &now) == 0 && TakeOverOwner(fd, now, t.status) &&
         TakeOverAttributes(fd, t, attributes);
}

namespace {

mode_t RunUmask() {
  FolderCache* cache = ThreadFolderCache();
  if (cache && cache->KnownUmask() >= 0) return static_cast<mode_t>(cache->KnownUmask());
  const mode_t mask = CurrentUmask();
  if (cache) cache->NoteUmask(static_cast<int>(mask));
  return mask;
}

}  // namespace

mode_t ExactModeFor(const ResolvedPath& t) {
  if (!t.Exists() || !t.folder.GivesNoAttributes()) return 0;
  const mode_t mode = t.status.mode & 07777;
  return (mode & 07000) == 0 && (mode & RunUmask()) == 0 ? mode : 0;
}

mode_t ModeFor(const ResolvedPath& t) {
  return t.Exists() ? static_cast<mode_t>(t.status.mode & 07777) : (0666 & ~CurrentUmask());
}

}  // namespace cp2::platform::posix
