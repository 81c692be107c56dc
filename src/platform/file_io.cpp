// Whole-file reading and crash-safe replacement of a file's content.
#include "platform/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <vector>

#include "platform/errors.h"
#include "platform/path_text.h"
#include "platform/syscalls.h"

namespace cp2::platform {
namespace {

constexpr char16_t kNotRegular[] = u"Not a regular file";

[[noreturn]] void ThrowOpenText(const std::u16string& path, std::u16string_view reason) {
  std::u16string m = u"Cannot open file \"";
  m += FullPath(path);
  m += u"\". ";
  m += reason;
  throw EFOpenError(std::move(m));
}

[[noreturn]] void ThrowCreateText(const std::u16string& path, std::u16string_view reason) {
  std::u16string m = u"Cannot create file \"";
  m += FullPath(path);
  m += u"\". ";
  m += reason;
  throw EFCreateError(std::move(m));
}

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

// Reads up to `size` bytes at the current position; returns the count read, or -1.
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

// Splits native path bytes into folder (never empty) and name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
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

// Collects the produced content into writes of the file's own pace.
bool WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional) {
  bool ok = true;
  uint64_t written = 0;
  produce([&](std::string_view piece) {
    if (!ok || piece.empty()) return;
    if (written + piece.size() > size) {
      ok = false;
      return;
    }
    ok = positional ? PwriteAll(fd, piece, static_cast<off_t>(written)) : WriteAll(fd, piece);
    written += piece.size();
  });
  return ok && written == size;
}

bool HasExtendedAttributes(int fd) {
  ssize_t n = flistxattr(fd, nullptr, 0);
  return n > 0;
}

}  // namespace

FileBytes ReadWholeFile(const std::u16string& path) {
  const std::string native = NativeFromPath(path);
  // Look before opening: opening a pipe or a device can block or act on the device.
  struct stat st;
  if (stat(native.c_str(), &st) != 0) ThrowOpenError(path, errno);
  if (S_ISDIR(st.st_mode)) ThrowOpenError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) ThrowOpenText(path, kNotRegular);

  UniqueFd fd(Sys().open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd) ThrowOpenError(path, errno);
  if (fstat(fd.get(), &st) != 0) ThrowOpenError(path, errno);
  if (!S_ISREG(st.st_mode)) ThrowOpenText(path, kNotRegular);

  FileBytes bytes;
  bytes.size = static_cast<uint64_t>(st.st_size);
  // One spare byte tells a file that grew since its size was taken.
  bytes.data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bytes.size) + 1);
  int64_t got = ReadFully(fd.get(), bytes.data.get(), bytes.size + 1);
  if (got != static_cast<int64_t>(bytes.size)) throw EReadError(kStreamReadError);
  return bytes;
}

struct FolderSyncScope::State {
  std::set<std::string> folders;
  State* previous = nullptr;
};

namespace {
FolderSyncScope::State* activeState = nullptr;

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
  // Reserving first finds a full disk before any byte changes.
  if (size > static_cast<uint64_t>(st.st_size)) {
    int err = Sys().fallocate(fd, 0, static_cast<off_t>(size));
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) ThrowWriteError();
  }
  auto former = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(st.st_size) + 1);
  ssize_t got = 0;
  while (got < st.st_size) {
    ssize_t n = pread(fd, former.get() + got, static_cast<size_t>(st.st_size - got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowWriteError();  // no copy to restore from: change nothing
    got += n;
  }
  if (WriteProduced(fd, size, produce, true) &&
      Sys().ftruncate(fd, static_cast<off_t>(size)) == 0 && Sys().fsync(fd) == 0) {
    return;
  }
  std::string_view old(former.get(), static_cast<size_t>(st.st_size));
  if (PwriteAll(fd, old, 0)) {
    Sys().ftruncate(fd, st.st_size);
    Sys().fsync(fd);
  }
  ThrowWriteError();
}

}  // namespace

void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce) {
  std::string finalPath;
  int error = 0;
  if (!ResolveLinks(NativeFromPath(path), finalPath, error)) ThrowCreateError(path, error);
  std::string folder, name;
  SplitPath(finalPath, folder, name);

  // Opening without truncating tells whether the target may be written, changing nothing.
  struct stat st {};
  UniqueFd target(Sys().open(finalPath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!target && errno == EACCES) {
    target.reset(Sys().open(finalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  }
  const bool exists = static_cast<bool>(target);
  if (!exists && errno != ENOENT) ThrowCreateError(path, errno);
  if (exists) {
    if (fstat(target.get(), &st) != 0) ThrowCreateError(path, errno);
    if (!S_ISREG(st.st_mode)) ThrowCreateText(path, kNotRegular);
  }

  UniqueFd dir(Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir) ThrowCreateError(path, errno);

  bool inPlace = exists && (st.st_nlink > 1 || HasExtendedAttributes(target.get()) ||
                            (geteuid() != 0 && st.st_uid != geteuid()));
  std::string tempName;
  UniqueFd temp;
  if (!inPlace) {
    temp = CreateTemporary(dir.get(), tempName, error);
    if (!temp) {
      if (!exists) ThrowCreateError(path, error);
      inPlace = true;
    }
  }
  // A file whose owner or group we cannot give the new file keeps its identity in place.
  if (temp && exists && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(temp.get(), st.st_uid, st.st_gid) != 0) {
    temp.reset();
    unlinkat(dir.get(), tempName.c_str(), 0);
    inPlace = true;
  }
  if (inPlace) {
    ReplaceInPlace(target.get(), st, size, produce);
    return;
  }
  target.reset();

  // From here on a failure must not leave the temporary file behind.
  struct TempGuard {
    int dirfd;
    const std::string& name;
    bool armed = true;
    ~TempGuard() {
      if (armed) unlinkat(dirfd, name.c_str(), 0);
    }
  } guard{dir.get(), tempName};

  mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
  if (!WriteProduced(temp.get(), size, produce, false)) ThrowWriteError();
  if (fchmod(temp.get(), mode) != 0) ThrowWriteError();
  if (Sys().fsync(temp.get()) != 0) ThrowWriteError();
  int closed = Sys().close(temp.release());
  if (closed != 0) ThrowWriteError();
  if (Sys().renameat(dir.get(), tempName.c_str(), dir.get(), name.c_str()) != 0) ThrowWriteError();
  guard.armed = false;
  NoteRenamed(folder, activeState);
}

}  // namespace cp2::platform
