// The journal's files on POSIX: records are files in a folder of the user's own, each locked
// with flock by the process that wrote it for as long as it lives.
#include "platform/journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/path_resolve.h"
#include "platform/syscalls.h"

namespace cp2::platform::journal {
namespace {

std::string FolderPath() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return std::string(state) + "/cp2utf16";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home.empty() ? std::string() : home + "/.local/state/cp2utf16";
}

struct Folder {
  std::mutex mutex;
  std::string path;
  UniqueFd fd;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

int Errno() {
  return errno ? errno : EIO;
}

std::string RandomHex() {
  unsigned char random[8];
  if (Sys().getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    for (auto& r : random) r = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char r : random) {
    out.push_back("0123456789abcdef"[r >> 4]);
    out.push_back("0123456789abcdef"[r & 15]);
  }
  return out;
}

int FolderFd() {
  std::lock_guard lock(TheFolder().mutex);
  return TheFolder().fd.get();
}

}  // namespace

int OpenFolder(std::string& where) {
  Folder& folder = TheFolder();
  std::lock_guard lock(folder.mutex);
  where = FolderPath();
  if (where.empty()) return ENOENT;
  if (folder.fd && folder.path == where) return 0;
  folder.fd.reset();
  // Each missing folder on the way is made private; existing ones are taken as they are.
  for (size_t slash = where.find('/', 1);; slash = where.find('/', slash + 1)) {
    const std::string part = where.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Errno();
    if (slash == std::string::npos) break;
  }
  UniqueFd fd(Sys().open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  FileStatus st;
  if (!fd || Sys().fstat(fd.get(), &st) != 0) return Errno();
  // A folder that somebody else could write to proves nothing of what is in it.
  if (st.uid != Sys().geteuid() || (st.mode & 022) != 0) return EPERM;
  folder.fd = std::move(fd);
  folder.path = where;
  return 0;
}

int WriteRecord(std::string_view prefix, std::string_view bytes, bool durable, UniqueFd& held,
                std::string& name) {
  const int dir = FolderFd();
  if (dir < 0) return ENOENT;
  UniqueFd fd(Sys().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  std::string temp;
  if (!fd) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Errno();
    temp = "." + std::string(prefix) + RandomHex();
    fd.reset(
        Sys().openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Errno();
  }
  auto dropTemp = [&] {
    if (!temp.empty()) Sys().unlinkat(dir, temp.c_str(), 0);
  };
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = Sys().write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n == 0 ? EIO : Errno();
      dropTemp();
      return error;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Locked before it has a name: nobody sees it unheld while its writer lives.
  if ((durable && Sys().fsync(fd.get()) != 0) || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = Errno();
    dropTemp();
    return error;
  }
  for (int attempt = 0;; ++attempt) {
    std::string candidate = std::string(prefix) + RandomHex();
    int linked;
    if (temp.empty()) {
      linked = Sys().linkat(AT_FDCWD, ProcFdPath(fd.get()).c_str(), dir, candidate.c_str(),
                            AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno == ENOENT)  // no /proc: root names it through the descriptor
        linked = Sys().linkat(fd.get(), "", dir, candidate.c_str(), AT_EMPTY_PATH);
    } else {
      linked = Sys().linkat(dir, temp.c_str(), dir, candidate.c_str(), 0);
    }
    if (linked == 0) {
      dropTemp();
      name = std::move(candidate);
      break;
    }
    if (errno != EEXIST || attempt == 10) {
      const int error = Errno();
      dropTemp();
      return error;
    }
  }
  if (durable && Sys().fsync(dir) != 0) {
    const int error = Errno();
    Sys().unlinkat(dir, name.c_str(), 0);
    return error;
  }
  held = std::move(fd);
  return 0;
}

bool AppendRecord(const UniqueFd& held, std::string_view bytes) {
  // One write: a kill leaves the line whole or cut short, never interleaved.
  ssize_t n;
  do {
    n = Sys().write(held.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

bool SyncRecord(int held) {
  return Sys().fdatasync(held) == 0;
}

void ForEachEnded(
    std::string_view prefix,
    const std::function<void(const std::string& name, std::string_view bytes)>& take) {
  const int dir = FolderFd();
  if (dir < 0) return;
  DIR* listing = fdopendir(Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    UniqueFd fd(Sys().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    FileStatus st;
    if (!fd || Sys().fstat(fd.get(), &st) != 0 || !S_ISREG(st.mode)) continue;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its run goes on
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = Sys().read(fd.get(), buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(n));
    if (n < 0) continue;
    take(name, bytes);
  }
}

void RemoveRecord(const std::string& name) {
  const int dir = FolderFd();
  if (dir >= 0) Sys().unlinkat(dir, name.c_str(), 0);
}

bool BackupGone(FileId folder, const std::string& folderPath, const std::string& name) {
  UniqueFd dir(Sys().open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  FileStatus st;
  if (!dir || Sys().fstat(dir.get(), &st) != 0 || FileId{st.device, st.inode, st.bornNs} != folder)
    return false;
  return name.find('/') == std::string::npos &&
         Sys().fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

void RemoveLeftName(FileId folder, const std::string& folderPath, const std::string& name,
                    FileId file, int64_t modifiedNs) {
  UniqueFd dir(Sys().open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  FileStatus st;
  if (!dir || Sys().fstat(dir.get(), &st) != 0 || FileId{st.device, st.inode, st.bornNs} != folder)
    return;
  if (name.find('/') != std::string::npos ||
      Sys().fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (!S_ISREG(st.mode) || st.links != 1 || st.uid != Sys().geteuid()) return;
  if (file.inode != 0 && FileId{st.device, st.inode, st.bornNs} != file) return;
  // Where creation times are not kept, a later file that reuses the inode differs here.
  if (modifiedNs != 0 && st.modifiedNs != modifiedNs) return;
  Sys().unlinkat(dir.get(), name.c_str(), 0);
}

}  // namespace cp2::platform::journal
