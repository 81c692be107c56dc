// Replacing a file's content so that no byte of its former content is lost.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/folder_sync.h"
#include "platform/path_resolve.h"
#include "platform/path_text.h"

namespace cp2::platform {
namespace {

[[noreturn]] void ThrowWriteError() {
  throw EWriteError(kStreamWriteError);
}

int Errno() {
  return errno ? errno : EIO;
}

// Writes all of `bytes` at the current position, repeating short writes.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = Sys().write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PwriteAll(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = Sys().pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Copies the first `size` bytes of `from` over the start of `to`.
bool CopyBytes(int from, int to, uint64_t size) {
  constexpr size_t kChunk = size_t{1} << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(std::min<uint64_t>(size, kChunk)) + 1);
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
    ssize_t n = Sys().pread(from, buffer.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // shorter than it was: no whole copy
    if (n <= 0) return false;
    if (!PwriteAll(to, {buffer.get(), static_cast<size_t>(n)}, static_cast<off_t>(at)))
      return false;
    at += static_cast<uint64_t>(n);
  }
  return true;
}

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

std::string RandomName() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[10];
  if (Sys().getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    for (auto& r : random) r = static_cast<unsigned char>(rand());
  }
  std::string name = ".cp2utf16-";
  for (unsigned char r : random) name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
  return name;
}

// Gives an unnamed file a name: through /proc, or by root through the descriptor itself.
int LinkUnnamed(int fd, int dir, const std::string& name) {
  if (Sys().linkat(AT_FDCWD, ProcFdPath(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT) return errno;
  return Sys().linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : Errno();
}

// Whether unnamed files can be named through /proc/self/fd; asked once, as /proc does not come
// and go under a running program.
bool ProcFdUsable() {
  static const bool usable = Sys().faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
  return usable;
}

// A new file in a folder that gets a name only once it is complete: unnamed where the file
// system allows, else under a random name. Dropped with its name unless given its own.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept
      : dir_(other.dir_),
        fd_(std::move(other.fd_)),
        temp_(std::exchange(other.temp_, {})),
        modeGiven_(other.modeGiven_) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() { Drop(); }

  // Creates the file in folder `dir`; a named one only with `named`. Returns 0 or the errno;
  // EOPNOTSUPP when the file system has no unnamed files and a named one is not wanted.
  // For a `fresh` name, an unnamed file gets the mode any new file gets there (umask, default
  // access list) from the kernel: nobody can open it before it has a name.
  int Create(int dir, bool named, bool fresh = false) {
    dir_ = dir;
    int error = EOPNOTSUPP;
    // Without /proc only root can name an unnamed file.
    if (ProcFdUsable() || Sys().geteuid() == 0) {
      fd_.reset(Sys().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, fresh ? 0666 : 0600));
      if (fd_) {
        modeGiven_ = fresh;
        return 0;
      }
      error = errno;
    }
    // EISDIR and EINVAL: kernels and file systems that do not know unnamed files.
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return error;
    if (!named) return EOPNOTSUPP;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = RandomName();
      fd_.reset(Sys().openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
      if (fd_) {
        temp_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Takes an unnamed file made earlier in folder `dir`.
  static NewFile Adopt(int dir, UniqueFd fd) {
    NewFile file;
    file.dir_ = dir;
    file.fd_ = std::move(fd);
    return file;
  }

  int fd() const { return fd_.get(); }
  UniqueFd TakeFd() { return std::move(fd_); }
  // Whether the file already has its final mode.
  bool ModeGiven() const { return modeGiven_; }

  // Gives the file the name `name` in its folder: over the file of that name with `replace`,
  // else only if there is none. Returns 0 or the errno; the file has no new name on failure.
  // The descriptor stays open.
  int LinkAs(const std::string& name, bool replace) {
    if (!temp_.empty()) {
      if (replace || Sys().linkat(dir_, temp_.c_str(), dir_, name.c_str(), 0) != 0) {
        // Without hard links (FAT), only a rename can name it.
        if (!replace && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
        if (Sys().renameat(dir_, temp_.c_str(), dir_, name.c_str()) != 0) return errno;
      } else {
        Sys().unlinkat(dir_, temp_.c_str(), 0);
      }
      temp_.clear();
      return 0;
    }
    if (!replace) return LinkUnnamed(fd_.get(), dir_, name);
    // No call links a file over another: it gets a name of its own first, which is then renamed
    // over the target. A process killed between the two leaves "<name>.cp2utf16-new", a whole
    // copy of the new content, which the next replacement of the same file removes. Where that
    // name is taken by anything else, a random one serves.
    const std::string own = name + kNewCopySuffix;
    int error = own.size() <= NAME_MAX ? LinkUnnamed(fd_.get(), dir_, own) : ENAMETOOLONG;
    if (error == EEXIST && RemoveLeftCopy(own)) error = LinkUnnamed(fd_.get(), dir_, own);
    for (int attempt = 0;; ++attempt) {
      const std::string temp = error == 0 ? own : RandomName();
      if (error != 0) error = LinkUnnamed(fd_.get(), dir_, temp);
      if (error == EEXIST && attempt < 100) continue;
      if (error) return error;
      if (Sys().renameat(dir_, temp.c_str(), dir_, name.c_str()) == 0) return 0;
      const int renameError = errno;
      Sys().unlinkat(dir_, temp.c_str(), 0);
      return renameError;
    }
  }

  // Removes a copy left under `name` by a killed process of this user: only a regular file with
  // one link owned by the effective user is taken for one.
  bool RemoveLeftCopy(const std::string& name) {
    UniqueFd left(Sys().openat(dir_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    FileStatus st;
    if (!left || Sys().fstat(left.get(), &st) != 0 || !S_ISREG(st.mode) || st.links != 1 ||
        st.uid != Sys().geteuid())
      return false;
    return Sys().unlinkat(dir_, name.c_str(), 0) == 0;
  }

  void Drop() noexcept {
    if (!temp_.empty()) Sys().unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    fd_.reset();
    modeGiven_ = false;
  }

 private:
  int dir_ = -1;
  UniqueFd fd_;
  std::string temp_;  // the random name of a named file
  bool modeGiven_ = false;
};

// ---- metadata ----

using Attributes = std::vector<std::pair<std::string, std::string>>;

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

// Reads the extended attributes (access lists and security labels among them) of the file of
// O_PATH descriptor `file`; false when they cannot be read.
bool ReadAttributes(int file, Attributes& out) {
  const std::string path = ProcFdPath(file);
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
// (a default access list, a label); false when one cannot be given or taken away.
bool ApplyAttributes(int fd, const Attributes& attributes) {
  std::string list;
  if (!ReadSized(list, [&](char* b, size_t n) { return Sys().flistxattr(fd, b, n); }))
    return errno == ENOTSUP && attributes.empty();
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

// Gives the new file the target's owner and group; false when they cannot be kept.
bool ApplyOwner(int fd, const FileStatus& target) {
  FileStatus now;
  if (Sys().fstat(fd, &now) != 0) return false;
  if (now.uid == target.uid && now.gid == target.gid) return true;
  return Sys().fchown(fd, target.uid, target.gid) == 0;
}

// Once the content is written: writing took away the file's capabilities and, for a user
// without CAP_FSETID, its set-user-ID and set-group-ID bits.
bool FinishMetadata(int fd, mode_t mode, const Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    if (name == "security.capability" &&
        Sys().fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  }
  return Sys().fchmod(fd, mode) == 0;
}

// ---- writing the content ----

constexpr uint64_t kEarlySyncBytes = uint64_t{8} << 20;

// Syncs a big file on a thread of its own while more of it is written, so that the sync at
// the end has little left to wait for. A failed sync is kept: the kernel reports a write
// error to one sync only, so the sync at the end could otherwise miss it.
class EarlySync {
 public:
  explicit EarlySync(int fd) : fd_(fd) {}
  ~EarlySync() { Finish(); }

  void Written(uint64_t total) {
    if (total - requested_ < kEarlySyncBytes) return;
    requested_ = total;
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    if (!started_) {
      started_ = true;
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the sync at the end does all the work, as for a small file.
      }
    }
    wake_.notify_one();
  }

  // Waits for a sync under way; false (errno set) when one failed.
  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (error_) errno = error_;
    return error_ == 0;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      lock.unlock();
      const int error = Sys().fdatasync(fd_) == 0 ? 0 : Errno();
      lock.lock();
      if (error) error_ = error;
    }
  }

  const int fd_;
  uint64_t requested_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stopping_ = false, started_ = false;
  int error_ = 0;
  std::thread thread_;
};

struct Written {
  bool ok = false;
  int error = 0;       // errno of a failed write or sync
  uint64_t bytes = 0;  // what the producer gave
};

// Pieces smaller than this are gathered into one write: a small file then takes one call.
constexpr size_t kGatherBytes = size_t{64} << 10;

// Collects the produced content into writes of the file's own pace.
Written WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional) {
  Written w;
  bool ok = true;
  EarlySync early(fd);
  std::string gathered;
  uint64_t written = 0;  // what has gone to the file
  auto put = [&](std::string_view bytes) {
    if (!ok || bytes.empty()) return;
    ok = positional ? PwriteAll(fd, bytes, static_cast<off_t>(written)) : WriteAll(fd, bytes);
    if (!ok) w.error = Errno();
    written += bytes.size();
    if (!positional) early.Written(written);
  };
  produce([&](std::string_view piece) {
    if (!ok || piece.empty()) return;
    if (size != kSizeUnknown && w.bytes + piece.size() > size) {
      ok = false;
      w.error = EIO;
      return;
    }
    w.bytes += piece.size();
    // In place, each piece goes where it belongs at once: a failure part way is then put back.
    if (!positional && gathered.size() + piece.size() <= kGatherBytes) {
      gathered.append(piece);
      return;
    }
    put(gathered);
    gathered.clear();
    put(piece);
  });
  put(gathered);
  if (!early.Finish() && ok) {
    ok = false;
    w.error = Errno();
  }
  if (ok && size != kSizeUnknown && w.bytes != size) {
    ok = false;
    w.error = EIO;
  }
  w.ok = ok;
  return w;
}

// ---- the target ----

constexpr int kNotRegular = -1;

[[noreturn]] void RaiseCreate(const std::u16string& path, int error) {
  if (error == kNotRegular) ThrowCreateError(path, kNotRegularFile);
  ThrowCreateError(path, error);
}

// Finds the file `path` leads to and checks, without opening it, that it may be written as a
// regular file. Returns 0, an errno, or kNotRegular.
int FindTarget(const std::u16string& path, ResolvedPath& t) {
  if (int error = ResolvePath(NativeFromPath(path), t)) return error;
  if (!t.Exists()) return t.finalLinkFollowed ? ENOENT : 0;
  if (S_ISDIR(t.status.mode)) return EISDIR;
  if (!S_ISREG(t.status.mode)) return kNotRegular;
  // The rights opening for writing would need, checked as the kernel checks them.
  if (Sys().faccessat(t.folder.get(), t.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return Errno();
  if (t.status.attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) return EPERM;
  return 0;
}

// Where a rename cannot keep what the target is: the new file gets owner, group and attributes
// here; false when one of them cannot be given to it.
bool TakeOverIdentity(int fd, const ResolvedPath& t, Attributes& attributes) {
  return ApplyOwner(fd, t.status) && ReadAttributes(t.file.get(), attributes) &&
         ApplyAttributes(fd, attributes);
}

mode_t ModeFor(const ResolvedPath& t) {
  return t.Exists() ? static_cast<mode_t>(t.status.mode & 07777) : (0666 & ~CurrentUmask());
}

void SyncFolderNow(int folder) {
  UniqueFd fd(Sys().openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd || Sys().fsync(fd.get()) != 0) ThrowWriteError();
}

// Restores the target from a trusted backup beside it; returns the backup's name, empty when
// there is none. Throws EWriteError when the restore fails.
std::string RestoreFromBackup(const ResolvedPath& t) {
  const std::string backupName = t.name + kBackupSuffix;
  UniqueFd backup(
      Sys().openat(t.folder.get(), backupName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  FileStatus st;
  if (!backup || Sys().fstat(backup.get(), &st) != 0) return {};
  if (!S_ISREG(st.mode) || st.links != 1 || (st.uid != Sys().geteuid() && st.uid != t.status.uid))
    return {};
  UniqueFd from(Reopen(backup.get(), t.folder.get(), backupName, st, O_RDONLY));
  UniqueFd to(ReopenResolved(t, O_RDWR));
  if (!from || !to || !CopyBytes(from.get(), to.get(), st.size) ||
      Sys().ftruncate(to.get(), static_cast<off_t>(st.size)) != 0 || Sys().fsync(to.get()) != 0)
    ThrowWriteError();
  if (Sys().unlinkat(t.folder.get(), backupName.c_str(), 0) != 0) ThrowWriteError();
  NoteFolderChanged(t.folder.get());
  return backupName;
}

// Rewrites the target itself under a backup of its former bytes beside it.
void RewriteInPlace(const std::u16string& path, const ResolvedPath& t, uint64_t size,
                    const ContentProducer& produce) {
  UniqueFd fd(ReopenResolved(t, O_RDWR));
  if (!fd) RaiseCreate(path, Errno());
  FileStatus st;
  if (Sys().fstat(fd.get(), &st) != 0) ThrowWriteError();
  const uint64_t former = st.size;

  // A whole, synced copy under its final name before the first byte of the target changes.
  NewFile backup;
  if (int error = backup.Create(t.folder.get(), true)) RaiseCreate(path, error);
  if (!CopyBytes(fd.get(), backup.fd(), former) || Sys().fsync(backup.fd()) != 0) ThrowWriteError();
  const std::string backupName = t.name + kBackupSuffix;
  if (int error = backup.LinkAs(backupName, false)) RaiseCreate(path, error);
  auto removeBackup = [&] {
    if (Sys().unlinkat(t.folder.get(), backupName.c_str(), 0) == 0)
      NoteFolderChanged(t.folder.get());
  };
  try {
    SyncFolderNow(t.folder.get());
  } catch (...) {
    Sys().unlinkat(t.folder.get(), backupName.c_str(), 0);
    throw;
  }
  auto putBack = [&] {
    if (CopyBytes(backup.fd(), fd.get(), former) &&
        Sys().ftruncate(fd.get(), static_cast<off_t>(former)) == 0 && Sys().fsync(fd.get()) == 0) {
      try {
        removeBackup();
      } catch (const EWriteError&) {
        // The target is whole again; a backup that outlives it only restores the same bytes.
      }
    }
  };

  // Reserving first finds a full disk before any byte changes. A reservation that fails may
  // still have grown the file (ext4, or the C library writing zeros where the file system
  // cannot reserve), so the former size is put back.
  if (size != kSizeUnknown && size > former) {
    int error = Sys().fallocate(fd.get(), 0, static_cast<off_t>(size));
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL) {
      Sys().ftruncate(fd.get(), static_cast<off_t>(former));
      removeBackup();
      ThrowWriteError();
    }
  }
  Written w;
  try {
    w = WriteProduced(fd.get(), size, produce, true);
  } catch (...) {
    putBack();  // the producer failed part way: its exception goes on, the file goes back
    throw;
  }
  if (w.ok && Sys().ftruncate(fd.get(), static_cast<off_t>(w.bytes)) == 0 &&
      Sys().fsync(fd.get()) == 0) {
    removeBackup();
    return;
  }
  putBack();
  ThrowWriteError();
}

}  // namespace

void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce) {
  ResolvedPath t;
  if (int error = FindTarget(path, t)) RaiseCreate(path, error);
  // The content was made from the restored file when the caller restored first; here, the
  // target is at least never replaced while a backup of older bytes waits beside it.
  if (t.Exists() && !RestoreFromBackup(t).empty()) {
    if (int error = FindTarget(path, t)) RaiseCreate(path, error);
  }
  const bool exists = t.Exists();
  bool inPlace = exists && t.status.links > 1;
  NewFile temp;
  Attributes attributes;
  if (!inPlace) {
    if (int error = temp.Create(t.folder.get(), true, !exists)) {
      if (!exists) RaiseCreate(path, error);
      inPlace = true;  // the folder takes no new file; the backup then tells whether it can
    } else if (exists && !TakeOverIdentity(temp.fd(), t, attributes)) {
      inPlace = true;
    }
  }
  if (inPlace) {
    temp.Drop();
    RewriteInPlace(path, t, size, produce);
    return;
  }
  const Written w = WriteProduced(temp.fd(), size, produce, false);
  if (!w.ok || !(temp.ModeGiven() || FinishMetadata(temp.fd(), ModeFor(t), attributes)) ||
      Sys().fsync(temp.fd()) != 0 || temp.LinkAs(t.name, exists) != 0)
    ThrowWriteError();
  NoteFolderChanged(t.folder.get());
}

StagedFile StagedFile::Stage(const std::u16string& path, uint64_t size,
                             const ContentProducer& produce, int& error) {
  error = 0;
  ResolvedPath t;
  if (FindTarget(path, t) != 0) return {};
  const bool exists = t.Exists();
  if (exists && t.status.links > 1) return {};
  NewFile temp;
  if (int e = temp.Create(t.folder.get(), false, !exists)) {
    // A folder that takes no new file, or a file system without unnamed files.
    const bool applies = e != EOPNOTSUPP && e != EACCES && e != EPERM && e != EROFS;
    error = applies ? e : 0;
    return {};
  }
  Attributes attributes;
  if (exists) {
    UniqueFd backup(Sys().openat(t.folder.get(), (t.name + kBackupSuffix).c_str(),
                                 O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (backup) return {};  // an interrupted rewrite: restored in the file's turn
    if (!TakeOverIdentity(temp.fd(), t, attributes)) return {};
  }
  const Written w = WriteProduced(temp.fd(), size, produce, false);
  if (!w.ok) {
    error = w.error;
    return {};
  }
  if (!temp.ModeGiven() && !FinishMetadata(temp.fd(), ModeFor(t), attributes)) return {};
  FileStatus folder;
  if (Sys().fstat(t.folder.get(), &folder) != 0) {
    error = Errno();
    return {};
  }
  StagedFile staged;
  if (int e = staged.pending_.Start(temp.fd(), folder.device)) {
    error = e;
    return {};
  }
  staged.path_ = path;
  staged.content_ = temp.TakeFd();
  staged.targetExisted_ = exists;
  staged.target_ = t.status;
  staged.folder_ = folder;
  return staged;
}

bool StagedFile::Commit() {
  UniqueFd content = std::move(content_);
  PendingContent pending = std::move(pending_);
  ResolvedPath t;
  if (!content || FindTarget(path_, t) != 0 || t.Exists() != targetExisted_) return false;
  FileStatus folder;
  if (Sys().fstat(t.folder.get(), &folder) != 0 || folder.device != folder_.device ||
      folder.inode != folder_.inode)
    return false;
  if (targetExisted_) {
    const FileStatus& now = t.status;
    if (now.device != target_.device || now.inode != target_.inode || now.mode != target_.mode ||
        now.uid != target_.uid || now.gid != target_.gid || now.links != target_.links ||
        now.changedNs != target_.changedNs)
      return false;
  }
  if (pending.MakeDurable(content.get()) != 0) ThrowWriteError();
  NewFile file = NewFile::Adopt(t.folder.get(), std::move(content));
  if (file.LinkAs(t.name, targetExisted_) != 0) ThrowWriteError();
  NoteFolderChanged(t.folder.get(), folder.device);
  return true;
}

std::u16string RestoreInterruptedRewrite(const std::u16string& path) {
  ResolvedPath t;
  if (ResolvePath(NativeFromPath(path), t) != 0 || !t.Exists() || !S_ISREG(t.status.mode))
    return {};
  const std::string backupName = RestoreFromBackup(t);
  if (backupName.empty()) return {};
  std::string folder = FolderText(t.folder.get());
  if (folder.empty()) {
    const std::string native = NativeFromPath(path);
    const size_t slash = native.rfind('/');
    folder = slash == std::string::npos ? "." : native.substr(0, std::max<size_t>(slash, 1));
  }
  return PathFromNative((folder == "/" ? "" : folder) + "/" + backupName);
}

}  // namespace cp2::platform
