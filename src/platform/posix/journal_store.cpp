// The journal's files on POSIX: records are files in a folder of the user's own, each locked
// with flock by the process that wrote it for as long as it lives.
#include "platform/journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/folder_sync.h"
#include "platform/path_resolve.h"
#include "platform/posix/file_code.h"
#include "platform/posix/rewrite_in_place.h"
#include "platform/syscalls.h"

namespace cp2::platform::journal {
namespace {

std::optional<uid_t> RealOwner(const std::string& path) {
  FileStatus st;
  if (Sys().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return std::nullopt;
  return st.uid;
}

std::string PasswordHome(uid_t user) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  while (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

std::string FolderPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const uid_t user = Sys().geteuid();
  return StateFolderFor(
      user, state ? state : "", home ? home : "", [user] { return PasswordHome(user); }, RealOwner);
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

std::string StateFolderFor(uint32_t user, const std::string& stateHome, const std::string& home,
                           const std::function<std::string()>& passwordHome,
                           const OwnerOf& ownerOf) {
  if (stateHome.starts_with('/')) {
    const std::optional<uint32_t> owner = ownerOf(stateHome);
    if (!owner || *owner == user) return stateHome + "/cp2utf16";
  }
  std::string base = home;
  if (!base.starts_with('/') || ownerOf(base) != user) base = passwordHome();
  return base.starts_with('/') ? base + "/.local/state/cp2utf16" : std::string();
}

int MakeFolders(const std::string& path, uint32_t user, const OwnerOf& ownerOf,
                const std::function<int(const std::string&)>& makeFolder) {
  std::optional<uint32_t> above = ownerOf("/");
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    std::optional<uint32_t> owner = ownerOf(part);
    if (!owner) {
      // Another user's home, or a folder of root's, stays as its owner made it.
      if (above != user) return kNotOwnFolder;
      if (int error = makeFolder(part); error != 0 && error != EEXIST) return error;
      owner = user;
    }
    above = owner;
    if (slash == std::string::npos) break;
  }
  return 0;
}

std::string Where() {
  return FolderPath();
}

int CheckFolder(std::string& where) {
  where = FolderPath();
  if (where.empty()) return ENOENT;
  // The folders OpenFolder would make, made in thought only; the first of them must be makeable.
  std::string first;
  if (int error = MakeFolders(where, Sys().geteuid(), RealOwner, [&first](const std::string& p) {
        if (first.empty()) first = p;
        return 0;
      }))
    return error;
  if (!first.empty()) {
    const std::string parent = first.substr(0, std::max<size_t>(first.rfind('/'), 1));
    return Sys().faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : Errno();
  }
  FileStatus st;
  if (Sys().fstatat(AT_FDCWD, where.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  if (S_ISLNK(st.mode)) return ELOOP;
  if (!S_ISDIR(st.mode)) return ENOTDIR;
  if (st.uid != Sys().geteuid() || (st.mode & 022) != 0) return EPERM;
  return Sys().faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : Errno();
}

int OpenFolder(std::string& where) {
  Folder& folder = TheFolder();
  std::lock_guard lock(folder.mutex);
  where = FolderPath();
  if (where.empty()) return ENOENT;
  if (folder.fd && folder.path == where) return 0;
  folder.fd.reset();
  if (int error = MakeFolders(where, Sys().geteuid(), RealOwner, [](const std::string& p) {
        return mkdir(p.c_str(), 0700) == 0 ? 0 : Errno();
      }))
    return error;
  UniqueFd fd(Sys().open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  FileStatus st;
  if (!fd || Sys().fstat(fd.get(), &st) != 0) return Errno();
  // A folder that somebody else could write to proves nothing of what is in it.
  if (st.uid != Sys().geteuid() || (st.mode & 022) != 0) return EPERM;
  folder.fd = std::move(fd);
  folder.path = where;
  return 0;
}

void RemoveRecordLater(UniqueFd held, const std::string& name) {
  FileStatus st;
  // Once let go, the name may pass to another record: only the file it was is removed. One
  // that cannot be told stays; its backup is gone, so the next run that finds it removes it.
  if (Sys().fstat(held.get(), &st) != 0) return;
  held.reset();
  AfterFoldersSynced([name, device = st.device, inode = st.inode] {
    const int dir = FolderFd();
    FileStatus now;
    if (dir >= 0 && Sys().fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.device == device && now.inode == inode)
      Sys().unlinkat(dir, name.c_str(), 0);
  });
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
    const std::function<void(const std::string& name, std::string_view bytes, bool whole)>& take,
    size_t limit) {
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
    // One read where the file allows: a record's head is all a run needs at its start.
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(st.size, limit)));
    size_t got = 0;
    ssize_t n = 0;
    while (got < bytes.size() &&
           (n = Sys().read(fd.get(), bytes.data() + got, bytes.size() - got)) > 0)
      got += static_cast<size_t>(n);
    if (n < 0) continue;
    bytes.resize(got);
    if (st.size <= limit) {
      char more[4096];
      while ((n = Sys().read(fd.get(), more, sizeof more)) > 0)
        bytes.append(more, static_cast<size_t>(n));
      if (n < 0) continue;
    }
    take(name, bytes, bytes.size() < limit);
  }
}

bool ReadRecord(const std::string& name, std::string& bytes) {
  const int dir = FolderFd();
  if (dir < 0) return false;
  UniqueFd fd(Sys().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) return false;
  bytes.clear();
  char buffer[65536];
  ssize_t n;
  while ((n = Sys().read(fd.get(), buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(n));
  return n == 0;
}

void RemoveRecord(const std::string& name) {
  const int dir = FolderFd();
  if (dir >= 0) Sys().unlinkat(dir, name.c_str(), 0);
}

std::optional<uint64_t> RecordSize(const std::string& name) {
  const int dir = FolderFd();
  FileStatus st;
  if (dir < 0 || Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.mode))
    return std::nullopt;
  return st.size;
}

namespace {

// The file systems mounted now, as their roots show them; read again when the mounts change.
class Mounted {
 public:
  bool Holds(const VolumeId& volume) {
    std::lock_guard lock(mutex_);
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return true;  // cannot be told: the record stays matched by what is at hand
    if (text.str() != table_) {
      table_ = text.str();
      volumes_.clear();
      std::string line;
      while (std::getline(text, line)) Probe(line);
    }
    for (const VolumeId& v : volumes_)
      if (SameVolume(v, volume)) return true;
    return false;
  }

 private:
  // Only file systems on devices, which outlive a boot, and those of several devices; never a
  // network share, whose look may hang.
  void Probe(const std::string& line) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, word;
    fields >> id >> parent >> numbers >> root >> point;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    if (!source.starts_with("/dev/") && type != "btrfs" && type != "zfs") return;
    std::string path;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        path.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        path.push_back(point[i]);
      }
    }
    UniqueFd fd(Sys().open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    FileStatus st;
    if (fd && Sys().fstat(fd.get(), &st) == 0) volumes_.push_back(posix::VolumeOf(fd.get(), st));
  }

  std::mutex mutex_;
  std::string table_;
  std::vector<VolumeId> volumes_;
};

// A record of the earlier format knows its file system by the device number alone. Where the
// creation times of both the folder and the backup at their recorded places are the recorded
// ones, it is that file system under another number.
bool SameFilesHere(int dir, const FileStatus& folder, const RewriteRecord& r) {
  if (r.volume.type != 0 || r.volume.fsid != 0 || r.volume.hasUuid) return false;
  FileStatus backup;
  return r.folder.born != 0 && r.backup.born != 0 &&
         FileId{0, folder.inode, folder.bornNs} == FileId{0, r.folder.inode, r.folder.born} &&
         r.backupName.find('/') == std::string::npos &&
         Sys().fstatat(dir, r.backupName.c_str(), &backup, AT_SYMLINK_NOFOLLOW) == 0 &&
         backup.bornNs == r.backup.born && backup.inode == r.backup.inode;
}

Whereabouts Unplaced(const VolumeId& volume) {
  static Mounted mounted;
  return mounted.Holds(volume) ? Whereabouts::kElsewhere : Whereabouts::kAway;
}

}  // namespace

Whereabouts Locate(const RewriteRecord& r, uint64_t& device) {
  if (r.folderPath.empty() || r.folderPath[0] != '/') return Unplaced(r.volume);
  UniqueFd dir(Sys().open(r.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  FileStatus st;
  if (dir && Sys().fstat(dir.get(), &st) == 0) {
    if (!SameVolume(posix::VolumeOf(dir.get(), st), r.volume) && !SameFilesHere(dir.get(), st, r))
      return Unplaced(r.volume);
    // Inode numbers are the file system's own: another folder there means this one went.
    if (FileId{0, st.inode, st.bornNs} != FileId{0, r.folder.inode, r.folder.born})
      return Whereabouts::kGone;
    device = st.device;
    if (r.backupName.find('/') == std::string::npos &&
        Sys().fstatat(dir.get(), r.backupName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
      return Whereabouts::kBackupGone;
    return Whereabouts::kHere;
  }
  if (errno != ENOENT && errno != ENOTDIR) return Unplaced(r.volume);
  // Missing: on the record's file system (the folder was removed) or under a mount point
  // that has no file system mounted now.
  for (std::string up = r.folderPath; up.size() > 1;) {
    const size_t slash = up.rfind('/');
    up.resize(slash == 0 ? 1 : slash);
    UniqueFd above(Sys().open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!above) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      break;
    }
    if (Sys().fstat(above.get(), &st) != 0) break;
    if (SameVolume(posix::VolumeOf(above.get(), st), r.volume)) return Whereabouts::kGone;
    break;
  }
  return Unplaced(r.volume);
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
