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
#include "platform/journal.h"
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

// Copies the first `size` bytes of `from` over the start of `to` in sector-aligned writes. With
// `padTo` past `size`, the last sector is filled up with zeros (to `padTo` at most) in the same
// write: a file put back over a longer one is then, until it is cut, its former bytes and zeros
// in every sector, as the recovery of an interrupted rewrite expects.
bool CopyBytes(int from, int to, uint64_t size, uint64_t padTo = 0) {
  constexpr size_t kChunk = size_t{1} << 20;
  const uint64_t end =
      std::max(size, std::min(padTo, (size + kSectorBytes - 1) / kSectorBytes * kSectorBytes));
  auto buffer = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(std::min<uint64_t>(end, kChunk) + kSectorBytes));
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
    ssize_t n = Sys().pread(from, buffer.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // shorter than it was: no whole copy
    if (n <= 0) return false;
    size_t put = static_cast<size_t>(n);
    if (at + put == size && end > size) {
      std::memset(buffer.get() + put, 0, static_cast<size_t>(end - size));
      put += static_cast<size_t>(end - size);
    }
    if (!PwriteAll(to, {buffer.get(), put}, static_cast<off_t>(at))) return false;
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
        modeGiven_(other.modeGiven_),
        folder_(other.folder_),
        folderPath_(std::move(other.folderPath_)) {}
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
      MakeNamesDurable(NoteName(name, {}));
      fd_.reset(Sys().openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
      if (fd_) {
        // Now that it exists, the file itself: a later file of the user's under that name is not
        // it.
        if (FileStatus st; Sys().fstat(fd_.get(), &st) == 0)
          NoteName(name, {st.device, st.inode, st.bornNs});
        temp_ = std::move(name);
        return 0;
      }
      const int error = errno;
      // Somebody's file has the name after all: a line that matches no file takes back the note.
      NoteName(name, {0, UINT64_MAX, 0});
      if (error != EEXIST) return error;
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
  // The descriptor stays open. `noted`: the journal line of NoteNewCopy, made earlier.
  int LinkAs(const std::string& name, bool replace, uint64_t noted = 0) {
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
    // copy of the new content, which the journal names for the next run to remove. Where that
    // name is taken by anything else, a random one serves: a file is never removed by its name.
    // The journal line is durable before the name is made, so that not even a power cut leaves
    // a name nobody noted; lines noted ahead share one sync.
    const std::string own = name + kNewCopySuffix;
    int error = EEXIST;
    for (int attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
      const bool ownName = attempt == 0 && own.size() <= NAME_MAX;
      const std::string temp = ownName ? own : RandomName();
      if (!(ownName && noted)) {
        FileStatus st;
        if (Sys().fstat(fd_.get(), &st) != 0) return Errno();
        noted = NoteName(temp, {st.device, st.inode, st.bornNs}, st.modifiedNs);
      }
      MakeNamesDurable(noted);
      error = LinkUnnamed(fd_.get(), dir_, temp);
      if (error) continue;
      if (Sys().renameat(dir_, temp.c_str(), dir_, name.c_str()) == 0) return 0;
      const int renameError = errno;
      Sys().unlinkat(dir_, temp.c_str(), 0);
      return renameError;
    }
    return error;
  }

  // Notes ahead the name a finished copy takes for a moment when it replaces `name`; returns the
  // journal line for LinkAs, 0 when none was noted.
  uint64_t NoteNewCopy(const std::string& name) {
    const std::string own = name + kNewCopySuffix;
    FileStatus st;
    if (own.size() > NAME_MAX || Sys().fstat(fd_.get(), &st) != 0) return 0;
    return NoteName(own, {st.device, st.inode, st.bornNs}, st.modifiedNs);
  }

  void Drop() noexcept {
    if (!temp_.empty()) Sys().unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    fd_.reset();
    modeGiven_ = false;
  }

 private:
  // Notes in the journal, before the name is made, that a killed run may leave it.
  uint64_t NoteName(const std::string& name, FileId file, int64_t modifiedNs = 0) {
    if (folderPath_.empty()) {
      FileStatus st;
      if (Sys().fstat(dir_, &st) != 0) return 0;
      folder_ = {st.device, st.inode, st.bornNs};
      folderPath_ = FolderText(dir_);
      if (folderPath_.empty()) return 0;
    }
    return NoteTransientName(folder_, folderPath_, name, file, modifiedNs);
  }

  int dir_ = -1;
  UniqueFd fd_;
  std::string temp_;  // the random name of a named file
  bool modeGiven_ = false;
  FileId folder_;
  std::string folderPath_;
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
// In place (`positional`), every write but the last starts and ends at a sector boundary, so
// that a kill or a power cut tears the file only between sectors, where recovery can tell the
// former content from the new. `seen` gets the hashes of what was produced.
Written WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional,
                      SectorHashes* seen = nullptr) {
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
    if (seen) seen->Add(piece);
    if (!positional && gathered.size() + piece.size() <= kGatherBytes) {
      gathered.append(piece);
      return;
    }
    if (positional) {
      // Each piece goes where it belongs at once, but for a sector's remainder.
      gathered.append(piece);
      const size_t whole = gathered.size() - gathered.size() % kSectorBytes;
      put(std::string_view(gathered).substr(0, whole));
      gathered.erase(0, whole);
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

// The kernel's protected-regular rule: in a sticky folder that everyone may write, a file is
// opened for writing only by its owner or the folder's.
bool OthersFileInSharedFolder(const FileStatus& folder, const FileStatus& file) {
  const bool sticky = (folder.mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return sticky && file.uid != Sys().geteuid() && file.uid != folder.uid;
}

// Finds the file `path` leads to and checks, without opening it, that it may be written as a
// regular file; `folder` gets the status of its folder when it exists. Returns 0, an errno, or
// kNotRegular.
int FindTarget(const std::u16string& path, ResolvedPath& t, FileStatus* folder = nullptr) {
  if (int error = ResolvePath(NativeFromPath(path), t)) return error;
  if (!t.Exists()) return t.finalLinkFollowed ? ENOENT : 0;
  if (S_ISDIR(t.status.mode)) return EISDIR;
  if (!S_ISREG(t.status.mode)) return kNotRegular;
  // The rights opening for writing would need, checked as the kernel checks them.
  if (Sys().faccessat(t.folder.get(), t.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return Errno();
  if (t.status.attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) return EPERM;
  // Another user's file is judged by the folder as it is now; the user's own needs only the
  // folder's identity, which a held folder keeps.
  FileStatus folderStatus;
  const bool ours = t.status.uid == Sys().geteuid();
  if (ours && t.folder.Status()) {
    folderStatus = *t.folder.Status();
  } else if (Sys().fstat(t.folder.get(), &folderStatus) != 0) {
    return Errno();
  }
  if (!ours && OthersFileInSharedFolder(folderStatus, t.status)) return EACCES;
  if (folder) *folder = folderStatus;
  return 0;
}

// The status of the folder `t` ends in (its identity and device are what callers use).
int FolderStatusOf(const ResolvedPath& t, FileStatus& out) {
  if (t.folder.Status()) {
    out = *t.folder.Status();
    return 0;
  }
  return Sys().fstat(t.folder.get(), &out) == 0 ? 0 : Errno();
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

FileId IdOf(const FileStatus& st) {
  return {st.device, st.inode, st.bornNs};
}

ReadAt ReaderOf(int fd) {
  return [fd](char* buffer, uint64_t count, uint64_t offset) -> int64_t {
    uint64_t done = 0;
    while (done < count) {
      const ssize_t n = Sys().pread(fd, buffer + done, static_cast<size_t>(count - done),
                                    static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
  };
}

std::u16string PathIn(const std::string& folder, const std::string& name) {
  return PathFromNative((folder == "/" ? "" : folder) + "/" + name);
}

std::u16string BackupPath(const RewriteRecord& r) {
  return PathIn(r.folderPath, r.backupName);
}

// Removes the backup `name` in `folder` if it is still the file `backup`, and makes that
// durable before its record goes, so that no backup outlives its record.
void RemoveBackup(int folder, const std::string& name, FileId backup) {
  FileStatus st;
  if (Sys().fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(st) != backup)
    return;
  if (Sys().unlinkat(folder, name.c_str(), 0) != 0) ThrowWriteError();
  SyncFolderNow(folder);
}

// Recovers the target `t` (what `path` leads to) of the interrupted rewrite `ir`.
Recovery Recover(const std::u16string& path, const ResolvedPath& t, const InterruptedRewrite& ir) {
  const RewriteRecord& r = ir.record;
  // The backup lies in the target's folder, which a hard link of the target may not share.
  UniqueFd otherFolder;
  int folder = t.folder.get();
  if (FileStatus st; Sys().fstat(folder, &st) != 0 || IdOf(st) != r.folder) {
    otherFolder.reset(Sys().open(r.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!otherFolder || Sys().fstat(otherFolder.get(), &st) != 0 || IdOf(st) != r.folder)
      RefuseRecovery(path, BackupPath(r), RecoveryDoubt::kFolderNotFound);
    folder = otherFolder.get();
  }
  UniqueFd from(Sys().openat(folder, r.backupName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  FileStatus st;
  if (!from || Sys().fstat(from.get(), &st) != 0 || IdOf(st) != r.backup) {
    // Somebody removed the backup: the rewrite is theirs to judge now.
    EndInterruptedRewrite(ir.file, false);
    return {};
  }
  if (st.links != 1 || st.size != r.formerSize ||
      !MatchesHashes(ReaderOf(from.get()), r.formerSize, r.formerHashes))
    RefuseRecovery(path, BackupPath(r), RecoveryDoubt::kBackupChanged);
  UniqueFd to(ReopenResolved(t, O_RDWR));
  if (!to) RaiseCreate(path, Errno());
  RewriteState state;
  if (Classify(r, t.status.size, ReaderOf(to.get()), ReaderOf(from.get()), state) != 0)
    ThrowWriteError();
  if (state == RewriteState::kChanged)
    RefuseRecovery(path, BackupPath(r), RecoveryDoubt::kFileChanged);
  Recovery done;
  done.backup = BackupPath(r);
  done.kind = Recovery::Kind::kCleared;
  if (state != RewriteState::kFormer) {
    if (!CopyBytes(from.get(), to.get(), r.formerSize, t.status.size) ||
        Sys().ftruncate(to.get(), static_cast<off_t>(r.formerSize)) != 0 ||
        Sys().fsync(to.get()) != 0)
      ThrowWriteError();
    done.kind = Recovery::Kind::kRestored;
  }
  RemoveBackup(folder, r.backupName, r.backup);
  EndInterruptedRewrite(ir.file, true);
  return done;
}

// The first of "<name>.cp2utf16-backup", "<name>.cp2utf16-backup-2", ... that no file has.
std::string FreeBackupName(int folder, const std::string& name) {
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = name + kBackupSuffix + (n == 1 ? "" : "-" + std::to_string(n));
    if (candidate.size() > NAME_MAX) break;
    FileStatus st;
    if (Sys().fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return candidate;
  }
  return {};
}

// Rewrites the target itself under a recorded backup of its former bytes beside it.
void RewriteInPlace(const std::u16string& path, const ResolvedPath& t, uint64_t size,
                    const ContentProducer& produce) {
  UniqueFd fd(ReopenResolved(t, O_RDWR));
  if (!fd) RaiseCreate(path, Errno());
  FileStatus st, folderStatus;
  if (Sys().fstat(fd.get(), &st) != 0 || Sys().fstat(t.folder.get(), &folderStatus) != 0)
    ThrowWriteError();
  RewriteRecord record;
  record.target = IdOf(st);
  record.folder = IdOf(folderStatus);
  record.folderPath = FolderText(t.folder.get());
  if (record.folderPath.empty()) {
    // Without /proc the kernel cannot name the folder: the path's own folder, made absolute,
    // serves for messages; a hard link elsewhere then finds the backup by the target's folder.
    const std::string full = NativeFromPath(FullPath(path));
    const size_t slash = full.rfind('/');
    record.folderPath = slash == 0 || slash == std::string::npos ? "/" : full.substr(0, slash);
  }
  record.name = t.name;
  record.formerSize = st.size;

  // What the new content will be, before anything is written.
  SectorHashes planned;
  produce([&](std::string_view piece) { planned.Add(piece); });
  record.newSize = planned.Size();
  record.newHashes = planned.Finish();
  if (size != kSizeUnknown && record.newSize != size) ThrowWriteError();

  // A whole, synced copy, recorded in the journal before it takes its name, and named before
  // the first byte of the target changes.
  NewFile backup;
  if (int error = backup.Create(t.folder.get(), true)) RaiseCreate(path, error);
  if (!CopyBytes(fd.get(), backup.fd(), record.formerSize) || Sys().fsync(backup.fd()) != 0)
    ThrowWriteError();
  FileStatus backupStatus;
  if (Sys().fstat(backup.fd(), &backupStatus) != 0) ThrowWriteError();
  // The hashes of the copy as it lies on the disk: the very bytes a restore would put back.
  if (backupStatus.size != record.formerSize ||
      !HashesOf(ReaderOf(backup.fd()), record.formerSize, record.formerHashes))
    ThrowWriteError();
  record.backup = IdOf(backupStatus);
  record.backupName = FreeBackupName(t.folder.get(), t.name);
  if (record.backupName.empty()) RaiseCreate(path, ENAMETOOLONG);
  HeldRecord held;
  std::string where;
  if (int error = HeldRecord::Write(record, held, where)) {
    ThrowCreateError(path, u"No record of the rewrite can be kept in \"" + PathFromNative(where) +
                               u"\": " + SystemErrorText(error));
  }
  if (int error = backup.LinkAs(record.backupName, false)) {
    held.Remove();
    if (error == EEXIST) {
      ThrowCreateError(path, u"The file \"" + BackupPath(record) + u"\" is in the way");
    }
    RaiseCreate(path, error);
  }
  auto removeBackup = [&] {
    RemoveBackup(t.folder.get(), record.backupName, record.backup);
    held.Remove();
  };
  try {
    SyncFolderNow(t.folder.get());
  } catch (...) {
    Sys().unlinkat(t.folder.get(), record.backupName.c_str(), 0);
    held.Remove();
    throw;
  }
  // Without its former bytes back the backup and its record stay, for the next run.
  auto putBack = [&] {
    FileStatus now;
    if (Sys().fstat(fd.get(), &now) == 0 &&
        CopyBytes(backup.fd(), fd.get(), record.formerSize, now.size) &&
        Sys().ftruncate(fd.get(), static_cast<off_t>(record.formerSize)) == 0 &&
        Sys().fsync(fd.get()) == 0) {
      try {
        removeBackup();
      } catch (const EWriteError&) {
        // The target is whole again; the record left restores the same bytes or clears it.
      }
    }
  };

  // Reserving first finds a full disk before any byte changes. A reservation that fails may
  // still have grown the file (ext4, or the C library writing zeros where the file system
  // cannot reserve), so the former size is put back.
  if (record.newSize > record.formerSize) {
    int error = Sys().fallocate(fd.get(), 0, static_cast<off_t>(record.newSize));
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL) {
      Sys().ftruncate(fd.get(), static_cast<off_t>(record.formerSize));
      removeBackup();
      ThrowWriteError();
    }
  }
  Written w;
  SectorHashes written;
  try {
    w = WriteProduced(fd.get(), record.newSize, produce, true, &written);
  } catch (...) {
    putBack();  // the producer failed part way: its exception goes on, the file goes back
    throw;
  }
  if (w.ok && written.Finish() == record.newHashes &&
      Sys().ftruncate(fd.get(), static_cast<off_t>(w.bytes)) == 0 && Sys().fsync(fd.get()) == 0) {
    removeBackup();
    return;
  }
  putBack();
  ThrowWriteError();
}

// Recovers an interrupted rewrite of the target before it is replaced: the new content was made
// from the recovered file when the caller recovered first; here, a target is at least never
// replaced while its recorded former bytes wait beside it.
void RecoverBeforeReplacing(const std::u16string& path, ResolvedPath& t, FileStatus& folder) {
  if (!t.Exists() || !AnyInterruptedRewrite()) return;
  const std::optional<InterruptedRewrite> ir = FindInterruptedRewrite(IdOf(t.status));
  if (!ir) return;
  Recover(path, t, *ir);
  if (int error = FindTarget(path, t, &folder)) RaiseCreate(path, error);
}

}  // namespace

void CheckTarget(const std::u16string& path) {
  ResolvedPath t;
  if (int error = FindTarget(path, t)) RaiseCreate(path, error);
}

void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce) {
  ResolvedPath t;
  FileStatus folder;
  if (int error = FindTarget(path, t, &folder)) RaiseCreate(path, error);
  RecoverBeforeReplacing(path, t, folder);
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
                             const ContentProducer& produce, int& error, bool expectNew) {
  error = 0;
  ResolvedPath t;
  FileStatus folder;
  if (expectNew) {
    // Looked up by the commit's link, which takes only a free name.
    if (ResolveFolder(NativeFromPath(path), t) != 0 || !t.folder || t.Exists() ||
        t.finalLinkFollowed)
      return {};
  } else if (FindTarget(path, t, &folder) != 0) {
    return {};
  }
  const bool exists = t.Exists();
  if (exists && t.status.links > 1) return {};
  // An interrupted rewrite is recovered in the file's turn.
  if (exists && AnyInterruptedRewrite() && FindInterruptedRewrite(IdOf(t.status))) return {};
  if (!exists && (error = FolderStatusOf(t, folder)) != 0) return {};
  const bool watched = WatchWriteBackErrors(t.folder.get(), folder.device);
  NewFile temp;
  if (int e = temp.Create(t.folder.get(), false, !exists)) {
    // A folder that takes no new file, or a file system without unnamed files.
    const bool applies = e != EOPNOTSUPP && e != EACCES && e != EPERM && e != EROFS;
    error = applies ? e : 0;
    return {};
  }
  Attributes attributes;
  if (exists && !TakeOverIdentity(temp.fd(), t, attributes)) return {};
  const Written w = WriteProduced(temp.fd(), size, produce, false);
  if (!w.ok) {
    error = w.error;
    return {};
  }
  if (!temp.ModeGiven() && !FinishMetadata(temp.fd(), ModeFor(t), attributes)) return {};
  const uint64_t noted = exists ? temp.NoteNewCopy(t.name) : 0;
  StagedFile staged;
  if (int e = staged.pending_.Start(temp.fd(), folder.device, t.folder.FsType(), watched)) {
    error = e;
    return {};
  }
  staged.path_ = path;
  staged.content_ = temp.TakeFd();
  staged.targetExisted_ = exists;
  staged.noted_ = noted;
  staged.target_ = t.status;
  staged.folder_ = folder;
  return staged;
}

bool StagedFile::Commit() {
  UniqueFd content = std::move(content_);
  PendingContent pending = std::move(pending_);
  ResolvedPath t;
  FileStatus folder;
  // A new target is not looked up: linking takes only a free name, so a file that has taken it
  // since makes the link fail, and the file is done again in its turn.
  if (!content ||
      (targetExisted_ ? FindTarget(path_, t, &folder) : ResolveFolder(NativeFromPath(path_), t)) !=
          0 ||
      t.Exists() != targetExisted_)
    return false;
  if (!targetExisted_ && FolderStatusOf(t, folder) != 0) return false;
  if (folder.device != folder_.device || folder.inode != folder_.inode) return false;
  if (targetExisted_) {
    const FileStatus& now = t.status;
    if (now.device != target_.device || now.inode != target_.inode || now.mode != target_.mode ||
        now.uid != target_.uid || now.gid != target_.gid || now.links != target_.links ||
        now.changedNs != target_.changedNs)
      return false;
  }
  if (pending.MakeDurable(content.get()) != 0) ThrowWriteError();
  NewFile file = NewFile::Adopt(t.folder.get(), std::move(content));
  if (const int e = file.LinkAs(t.name, targetExisted_, noted_)) {
    if (e == EEXIST && !targetExisted_) return false;
    ThrowWriteError();
  }
  NoteFolderChanged(t.folder.get(), folder);
  return true;
}

Recovery RecoverInterruptedRewrite(const std::u16string& path) {
  if (!AnyInterruptedRewrite()) return {};
  ResolvedPath t;
  if (ResolvePath(NativeFromPath(path), t) != 0 || !t.Exists() || !S_ISREG(t.status.mode))
    return {};
  const std::optional<InterruptedRewrite> ir = FindInterruptedRewrite(IdOf(t.status));
  return ir ? Recover(path, t, *ir) : Recovery{};
}

RecordedState LookUpRecord(const std::u16string& path) {
  RecordedState state;
  ResolvedPath t;
  if (!AnyInterruptedRewrite() || ResolvePath(NativeFromPath(path), t) != 0) return state;
  if (t.Exists()) {
    if (auto ir = FindInterruptedRewrite(IdOf(t.status)))
      state.interrupted = BackupPath(ir->record);
    if (auto ir = FindRecordedBackup(IdOf(t.status)))
      state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
  } else if (FileStatus folder; t.folder && Sys().fstat(t.folder.get(), &folder) == 0) {
    if (auto ir = FindRemovedBackup(IdOf(folder), t.name))
      state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
  }
  return state;
}

}  // namespace cp2::platform
