// Whole-file reading and crash-safe replacement of a file's content.
#include "platform/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "platform/syscalls.h"

namespace cp2::platform {
namespace {

constexpr char16_t kNotRegular[] = u"Not a regular file";

[[noreturn]] void ThrowWriteError() {
  throw EWriteError(kStreamWriteError);
}

// Writes all of `bytes` at the current position, repeating short writes.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = Sys().write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PwriteAll(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = Sys().pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Splits native path bytes into folder (never empty) and name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('/');
  // assign() rather than "=" of a literal: GCC 12 warns falsely about the latter here.
  if (slash == std::string::npos) {
    folder.assign(1, '.');
    name = path;
  } else {
    folder = path.substr(0, slash == 0 ? 1 : slash);
    name = path.substr(slash + 1);
  }
}

// Follows a chain of symbolic links to the final path; a path that is not a link (or does
// not exist) is its own end. Gives up with ELOOP after as many links as the system allows.
bool ResolveLinks(std::string path, std::string& out, int& error) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = path;
      return true;
    }
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      error = errno;
      return false;
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = target;
  }
  error = ELOOP;
  return false;
}

mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Umask:") {
      std::string value;
      status >> value;
      return static_cast<mode_t>(std::stoul(value, nullptr, 8));
    }
    status.ignore(1 << 20, '\n');
  }
  mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// Creates an exclusive temporary file with a short unpredictable name in `dirfd`.
UniqueFd CreateTemporary(int dirfd, std::string& name, int& error) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[10];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      for (auto& r : random) r = static_cast<unsigned char>(rand());
    }
    name = ".cp2utf16-";
    for (unsigned char r : random) name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
    int fd = Sys().openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) {
      error = errno;
      return UniqueFd();
    }
  }
  error = EEXIST;
  return UniqueFd();
}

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

  // Waits for a sync under way; false when one failed.
  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      lock.unlock();
      const bool synced = Sys().fdatasync(fd_) == 0;
      lock.lock();
      if (!synced) ok_ = false;
    }
  }

  const int fd_;
  uint64_t requested_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stopping_ = false, ok_ = true, started_ = false;
  std::thread thread_;
};

// Collects the produced content into writes of the file's own pace.
bool WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional) {
  bool ok = true;
  uint64_t written = 0;
  EarlySync early(fd);
  produce([&](std::string_view piece) {
    if (!ok || piece.empty()) return;
    if (size != kSizeUnknown && written + piece.size() > size) {
      ok = false;
      return;
    }
    ok = positional ? PwriteAll(fd, piece, static_cast<off_t>(written)) : WriteAll(fd, piece);
    written += piece.size();
    if (!positional) early.Written(written);
  });
  return early.Finish() && ok && (size == kSizeUnknown || written == size);
}

bool HasExtendedAttributes(int fd) {
  ssize_t n = flistxattr(fd, nullptr, 0);
  return n > 0;
}

}  // namespace

int64_t ReadFully(int fd, char* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
    ssize_t n = Sys().read(fd, data + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

UniqueFd OpenRegularFile(const std::u16string& path, struct stat& st) {
  const std::string native = NativeFromPath(path);
  // Look before opening: opening a pipe or a device can block or act on the device.
  if (stat(native.c_str(), &st) != 0) ThrowOpenError(path, errno);
  if (S_ISDIR(st.st_mode)) ThrowOpenError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) ThrowOpenError(path, kNotRegular);

  UniqueFd fd(Sys().open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd) ThrowOpenError(path, errno);
  if (fstat(fd.get(), &st) != 0) ThrowOpenError(path, errno);
  if (!S_ISREG(st.st_mode)) ThrowOpenError(path, kNotRegular);
  return fd;
}

namespace {
FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}
}  // namespace

ReadableFile ReadableFile::Open(const std::u16string& path) {
  struct stat st;
  UniqueFd fd = OpenRegularFile(path, st);
  return ReadableFile(std::move(fd), StampOf(st));
}

int64_t ReadableFile::Read(char* data, uint64_t size) {
  return ReadFully(fd_.get(), data, size);
}

bool CurrentStamp(const std::u16string& path, FileStamp& stamp) {
  struct stat st;
  if (stat(NativeFromPath(path).c_str(), &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

FileBytes ReadWholeFile(const std::u16string& path) {
  struct stat st;
  UniqueFd fd = OpenRegularFile(path, st);

  FileBytes bytes;
  bytes.size = static_cast<uint64_t>(st.st_size);
  // One spare byte tells a file that grew since its size was taken.
  bytes.data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bytes.size) + 1);
  AdviseHugePages(bytes.data.get(), static_cast<size_t>(bytes.size), true);
  int64_t got = ReadFully(fd.get(), bytes.data.get(), bytes.size + 1);
  if (got != static_cast<int64_t>(bytes.size)) throw EReadError(kStreamReadError);
  bytes.stamp = StampOf(st);
  return bytes;
}

struct FolderSyncScope::State {
  std::set<std::string> folders;
  State* previous = nullptr;
};

namespace {
// Per thread, so that a run on a worker thread collects its own folders.
thread_local FolderSyncScope::State* activeState = nullptr;

bool SyncFolder(const std::string& folder) {
  UniqueFd fd(Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return fd && Sys().fsync(fd.get()) == 0;
}
}  // namespace

FolderSyncScope::FolderSyncScope() : state_(std::make_unique<State>()) {
  state_->previous = activeState;
  activeState = state_.get();
}

FolderSyncScope::~FolderSyncScope() {
  activeState = state_->previous;
  for (const auto& folder : state_->folders) SyncFolder(folder);
}

void FolderSyncScope::Finish() {
  auto folders = std::move(state_->folders);
  state_->folders.clear();
  bool ok = true;
  for (const auto& folder : folders) ok = SyncFolder(folder) && ok;
  if (!ok) ThrowWriteError();
}

namespace {

void NoteRenamed(const std::string& folder, FolderSyncScope::State* state) {
  if (state) {
    state->folders.insert(folder);
  } else if (!SyncFolder(folder)) {
    ThrowWriteError();
  }
}

// Rewrites the open target in place; on failure its former bytes are written back.
void ReplaceInPlace(int fd, const struct stat& st, uint64_t size, const ContentProducer& produce) {
  auto former = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(st.st_size) + 1);
  ssize_t got = 0;
  while (got < st.st_size) {
    ssize_t n = pread(fd, former.get() + got, static_cast<size_t>(st.st_size - got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowWriteError();  // no copy to restore from: change nothing
    got += n;
  }
  // Reserving first finds a full disk before any byte changes. A reservation that fails may
  // still have grown the file (ext4, or the C library writing zeros where the file system
  // cannot reserve), so the former size is put back.
  if (size > static_cast<uint64_t>(st.st_size)) {
    int err = Sys().fallocate(fd, 0, static_cast<off_t>(size));
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
      Sys().ftruncate(fd, st.st_size);
      ThrowWriteError();
    }
  }
  auto restore = [&] {
    std::string_view old(former.get(), static_cast<size_t>(st.st_size));
    if (PwriteAll(fd, old, 0)) {
      Sys().ftruncate(fd, st.st_size);
      Sys().fsync(fd);
    }
  };
  bool written;
  try {
    written = WriteProduced(fd, size, produce, true);
  } catch (...) {
    restore();  // the producer failed part way: its exception goes on, the file goes back
    throw;
  }
  if (written && Sys().ftruncate(fd, static_cast<off_t>(size)) == 0 && Sys().fsync(fd) == 0) {
    return;
  }
  restore();
  ThrowWriteError();
}

}  // namespace

namespace {

// What went wrong while preparing a replacement, reported by the caller that may throw.
struct Outcome {
  enum Kind { kOk, kCreate, kNotRegular, kWrite } kind = kOk;
  int error = 0;
};

struct Target {
  std::string folder, name;
  UniqueFd dir, fd;
  struct stat st {};
  bool exists = false;
  bool inPlace = false;
};

// Opens the final file a path leads to without truncating it: tells whether the target may
// be written while changing nothing, and whether it has to be rewritten in place.
Outcome OpenTarget(const std::u16string& path, Target& t) {
  std::string finalPath;
  int error = 0;
  if (!ResolveLinks(NativeFromPath(path), finalPath, error)) return {Outcome::kCreate, error};
  SplitPath(finalPath, t.folder, t.name);

  t.fd.reset(Sys().open(finalPath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!t.fd && errno == EACCES)
    t.fd.reset(Sys().open(finalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  t.exists = static_cast<bool>(t.fd);
  if (!t.exists && errno != ENOENT) return {Outcome::kCreate, errno};
  if (t.exists) {
    if (fstat(t.fd.get(), &t.st) != 0) return {Outcome::kCreate, errno};
    if (!S_ISREG(t.st.st_mode)) return {Outcome::kNotRegular, 0};
  }
  t.dir.reset(Sys().open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!t.dir) return {Outcome::kCreate, errno};
  t.inPlace = t.exists && (t.st.st_nlink > 1 || HasExtendedAttributes(t.fd.get()) ||
                           (geteuid() != 0 && t.st.st_uid != geteuid()));
  return {};
}

// Writes the content to a new temporary file beside the target and syncs it. Sets inPlace
// instead when the folder takes no new file or the target's owner cannot be kept.
Outcome WriteTemporary(Target& t, uint64_t size, const ContentProducer& produce,
                       std::string& tempName) {
  int error = 0;
  UniqueFd temp = CreateTemporary(t.dir.get(), tempName, error);
  if (!temp) {
    if (!t.exists) return {Outcome::kCreate, error};
    t.inPlace = true;
    return {};
  }
  auto discard = [&] {
    temp.reset();
    unlinkat(t.dir.get(), tempName.c_str(), 0);
    tempName.clear();
  };
  if (t.exists && (t.st.st_uid != geteuid() || t.st.st_gid != getegid()) &&
      fchown(temp.get(), t.st.st_uid, t.st.st_gid) != 0) {
    discard();
    t.inPlace = true;
    return {};
  }
  mode_t mode = t.exists ? (t.st.st_mode & 07777) : (0666 & ~CurrentUmask());
  bool written;
  try {
    written = WriteProduced(temp.get(), size, produce, false);
  } catch (...) {
    discard();  // the producer failed: its exception goes on, the temporary file does not stay
    throw;
  }
  if (!written || fchmod(temp.get(), mode) != 0 || Sys().fsync(temp.get()) != 0 ||
      Sys().close(temp.release()) != 0) {
    discard();
    return {Outcome::kWrite, 0};
  }
  return {};
}

void Raise(const std::u16string& path, Outcome o) {
  switch (o.kind) {
    case Outcome::kOk:
      return;
    case Outcome::kCreate:
      ThrowCreateError(path, o.error);
    case Outcome::kNotRegular:
      ThrowCreateError(path, kNotRegular);
    case Outcome::kWrite:
      ThrowWriteError();
  }
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    dir_ = std::move(other.dir_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    tempName_ = std::move(other.tempName_);
  }
  return *this;
}
StagedFile::~StagedFile() {
  Discard();
}

void StagedFile::Discard() noexcept {
  if (dir_ && !tempName_.empty()) unlinkat(dir_.get(), tempName_.c_str(), 0);
  tempName_.clear();
  dir_.reset();
}

StagedFile StagedFile::Stage(const std::u16string& path, uint64_t size,
                             const ContentProducer& produce, int& error) {
  error = 0;
  Target t;
  if (OpenTarget(path, t).kind != Outcome::kOk || t.inPlace) return {};
  std::string tempName;
  if (WriteTemporary(t, size, produce, tempName).kind != Outcome::kOk || t.inPlace) return {};
  return StagedFile(std::move(t.dir), std::move(t.folder), std::move(t.name), std::move(tempName));
}

bool StagedFile::Commit() {
  if (Sys().renameat(dir_.get(), tempName_.c_str(), dir_.get(), name_.c_str()) != 0) {
    Discard();
    ThrowWriteError();
  }
  tempName_.clear();
  dir_.reset();
  NoteRenamed(folder_, activeState);
  return true;
}

void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce) {
  Target t;
  Raise(path, OpenTarget(path, t));
  std::string tempName;
  if (!t.inPlace) Raise(path, WriteTemporary(t, size, produce, tempName));
  if (t.inPlace) {
    ReplaceInPlace(t.fd.get(), t.st, size, produce);
    return;
  }
  t.fd.reset();
  StagedFile(std::move(t.dir), std::move(t.folder), std::move(t.name), std::move(tempName))
      .Commit();
}

std::u16string RestoreInterruptedRewrite(const std::u16string&) {
  return {};
}

std::string FileIdentity(const std::u16string& path) {
  std::string finalPath;
  int error = 0;
  if (!ResolveLinks(NativeFromPath(path), finalPath, error)) return "P:" + NativeFromPath(path);
  struct stat st;
  if (stat(finalPath.c_str(), &st) == 0)
    return "I:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::string folder, name;
  SplitPath(finalPath, folder, name);
  if (stat(folder.c_str(), &st) == 0)
    return "N:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + name;
  return "P:" + finalPath;
}

}  // namespace cp2::platform
