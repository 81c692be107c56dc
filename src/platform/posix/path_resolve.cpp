// Finding the file a path leads to the way the kernel does, with its protections.
#include "platform/path_resolve.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/syscalls.h"

namespace cp2::platform {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows
constexpr int kPathFlags = O_PATH | O_CLOEXEC;

// Splits link or path text into components; a trailing "/" becomes a final "." so that the
// last name must be a folder, as the kernel requires.
std::vector<std::string> Components(std::string_view text) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > at) parts.emplace_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  if (!text.empty() && text.back() == '/' && !parts.empty()) parts.emplace_back(".");
  return parts;
}

// The kernel's protected-links rule: in a sticky folder that everyone may write, only links of
// the user's own or of the folder's owner are followed.
bool MayFollow(int folder, const FileStatus& link) {
  FileStatus dir;
  if (Sys().fstat(folder, &dir) != 0) return false;
  const bool sticky = (dir.mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !sticky || link.uid == EffectiveUser() || link.uid == dir.uid;
}

int ReadLinkText(int link, std::string& text) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = Sys().readlinkat(link, "", buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      text.assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    if (buf.size() > PATH_MAX) return ENAMETOOLONG;
    buf.resize(buf.size() * 2);
  }
}

int Fail() {
  return errno ? errno : EIO;
}

}  // namespace

// A folder held by a FolderCache. Its path text is asked for once, when a file first needs it.
struct HeldFolder {
  UniqueFd fd;
  FileStatus status;
  uint64_t fsType = 0;
  mutable std::once_flag textOnce;
  mutable std::string text;
  mutable std::atomic<bool> givesNoAttributes{false};
  mutable std::once_flag volumeOnce;
  mutable VolumeId volume;
};

// The last folders used, by the text that named them.
struct FolderCache::State {
  // A run's list goes through its folders in any order: as many as a descriptor each in eight of
  // the process's allows, between 16 and 256.
  const size_t kFolders = std::clamp<uint64_t>(OpenFileLimit() / 8, 16, 256);
  std::mutex mutex;
  struct Entry {
    std::string text;
    std::shared_ptr<const HeldFolder> folder;
    uint64_t used = 0;
  };
  std::vector<Entry> entries;  // guarded by `mutex`
  uint64_t clock = 0;          // guarded by `mutex`

  FolderHandle Find(const std::string& text) {
    std::lock_guard lock(mutex);
    for (Entry& e : entries) {
      if (e.text == text) {
        e.used = ++clock;
        return FolderHandle(e.folder);
      }
    }
    return {};
  }
  FolderHandle Add(const std::string& text, UniqueFd fd, const FileStatus& status) {
    // Asked once per device: while a folder of it is held, the device number stays its.
    uint64_t type = 0;
    {
      std::lock_guard lock(mutex);
      for (const Entry& e : entries) {
        if (e.folder->status.device == status.device) type = e.folder->fsType;
      }
    }
    if (type == 0 && Sys().fstatfs(fd.get(), &type) != 0) type = 0;
    auto held = std::make_shared<HeldFolder>();
    held->fd = std::move(fd);
    held->status = status;
    held->fsType = type;
    std::lock_guard lock(mutex);
    if (entries.size() >= kFolders) {
      entries.erase(
          std::min_element(entries.begin(), entries.end(),
                           [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    }
    entries.push_back({text, held, ++clock});
    return FolderHandle(std::shared_ptr<const HeldFolder>(std::move(held)));
  }
};

namespace {

// Walks `parts` from the folder `cur`.
int Walk(FolderHandle cur, std::deque<std::string> parts, ResolvedPath& out) {
  int links = 0;
  bool lastFromLink = false;
  for (;;) {
    if (parts.empty()) {  // the path ends at the folder itself
      out.folder.reset();
      out.name.clear();
      out.finalLinkFollowed = lastFromLink;
      out.file.reset(Sys().openat(cur.get(), ".", kPathFlags | O_DIRECTORY, 0));
      if (!out.file || Sys().fstat(out.file.get(), &out.status) != 0) return Fail();
      return 0;
    }
    const std::string part = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    if (part == ".") continue;
    if (part == "..") {
      UniqueFd up(Sys().openat(cur.get(), "..", kPathFlags | O_DIRECTORY, 0));
      if (!up) return Fail();
      cur = FolderHandle(std::move(up));
      continue;
    }
    UniqueFd fd(Sys().openat(cur.get(), part.c_str(), kPathFlags | O_NOFOLLOW, 0));
    if (!fd) {
      if (errno == ENOENT && last) {
        out.folder = std::move(cur);
        out.name = part;
        out.file.reset();
        out.finalLinkFollowed = lastFromLink;
        return 0;
      }
      return Fail();
    }
    FileStatus st;
    if (Sys().fstat(fd.get(), &st) != 0) return Fail();
    if (S_ISLNK(st.mode)) {
      if (++links > kMaxLinks) return ELOOP;
      if (!MayFollow(cur.get(), st)) return EACCES;
      std::string text;
      if (int error = ReadLinkText(fd.get(), text)) return error;
      if (text.empty()) return ENOENT;
      if (text[0] == '/') {
        cur = FolderHandle(UniqueFd(Sys().open("/", kPathFlags | O_DIRECTORY, 0)));
        if (!cur) return Fail();
      }
      const std::vector<std::string> inner = Components(text);
      parts.insert(parts.begin(), inner.begin(), inner.end());
      if (last) lastFromLink = true;
      continue;
    }
    if (S_ISDIR(st.mode) && !last) {
      cur = FolderHandle(std::move(fd));
      continue;
    }
    if (!last) return ENOTDIR;
    out.folder = std::move(cur);
    out.name = part;
    out.file = std::move(fd);
    out.status = st;
    out.finalLinkFollowed = lastFromLink;
    return 0;
  }
}

}  // namespace

FolderHandle::FolderHandle(UniqueFd fd) : fd_(std::make_shared<const UniqueFd>(std::move(fd))) {}

FolderHandle::FolderHandle(const std::shared_ptr<const HeldFolder>& held)
    : fd_(held, &held->fd), held_(held.get()) {}

const FileStatus* FolderHandle::Status() const noexcept {
  return held_ ? &held_->status : nullptr;
}

uint64_t FolderHandle::FsType() const noexcept {
  return held_ ? held_->fsType : 0;
}

std::string FolderHandle::Text() const {
  if (!held_) return FolderText(get());
  std::call_once(held_->textOnce, [this] { held_->text = FolderText(held_->fd.get()); });
  return held_->text;
}

VolumeId FolderHandle::Volume(const std::function<VolumeId()>& ask) const {
  if (!held_) return ask();
  std::call_once(held_->volumeOnce, [&] { held_->volume = ask(); });
  return held_->volume;
}

bool FolderHandle::GivesNoAttributes() const noexcept {
  return held_ && held_->givesNoAttributes.load(std::memory_order_relaxed);
}

void FolderHandle::NoteGivesNoAttributes() const noexcept {
  if (held_) held_->givesNoAttributes.store(true, std::memory_order_relaxed);
}

FolderCache::FolderCache() : state_(std::make_unique<State>()), euid_(Sys().geteuid()) {}

FolderCache::~FolderCache() = default;

bool FolderCache::Forget() {
  std::lock_guard lock(state_->mutex);
  const bool held = !state_->entries.empty();
  state_->entries.clear();
  return held;
}

unsigned EffectiveUser() {
  const FolderCache* cache = ThreadFolderCache();
  return cache ? cache->EffectiveUser() : Sys().geteuid();
}

namespace {

// The folder text and last name of a path whose last name is a plain one; false otherwise.
bool SplitLast(std::string_view path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (last.empty() || last == "." || last == ".." || path.find('\0') != std::string_view::npos)
    return false;
  folder = slash == std::string_view::npos ? "."
           : slash == 0                    ? "/"
                                           : std::string(path.substr(0, slash));
  name = last;
  return true;
}

// The folder `folder` as the kernel finds it refusing any link, held by the active FolderCache
// from now on where there is one; empty when it cannot be found that way.
FolderHandle FindFolder(const std::string& folder) {
  FolderCache::State* cache = ThreadFolderCache() ? &ThreadFolderCache()->Held() : nullptr;
  if (cache) {
    if (FolderHandle held = cache->Find(folder)) return held;
  }
  UniqueFd dir(Sys().openat2(AT_FDCWD, folder.c_str(), kPathFlags | O_DIRECTORY,
                             RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  FileStatus status;
  if (dir && cache && Sys().fstat(dir.get(), &status) == 0)
    return cache->Add(folder, std::move(dir), status);
  return dir ? FolderHandle(std::move(dir)) : FolderHandle();
}

// The folder a FolderCache holds for `path`, with the path's last name; empty when none.
FolderHandle HeldFolderOf(std::string_view path, std::string& last) {
  FolderCache* cache = ThreadFolderCache();
  std::string folder;
  if (!cache || !SplitLast(path, folder, last)) return {};
  return cache->Held().Find(folder);
}

}  // namespace

int ResolvePath(std::string_view path, ResolvedPath& out) {
  out = ResolvedPath();
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string_view::npos) return EINVAL;

  // Most paths hold no link: the kernel finds their folder in one call, refusing any link, and
  // only the last name is looked at here. A path with a link is walked component by component.
  std::string folder, name;
  if (SplitLast(path, folder, name)) {
    if (FolderHandle dir = FindFolder(folder)) return Walk(std::move(dir), {name}, out);
  }

  FolderHandle start(UniqueFd(Sys().open(path[0] == '/' ? "/" : ".", kPathFlags | O_DIRECTORY, 0)));
  if (!start) return Fail();
  const std::vector<std::string> parts = Components(path);
  return Walk(std::move(start), std::deque<std::string>(parts.begin(), parts.end()), out);
}

int ResolveFolder(std::string_view path, ResolvedPath& out) {
  std::string folder, name;
  // Only a folder held from now on spares the look at the name.
  if (ThreadFolderCache() && SplitLast(path, folder, name)) {
    if (FolderHandle dir = FindFolder(folder)) {
      out = ResolvedPath();
      out.folder = std::move(dir);
      out.name = std::move(name);
      return 0;
    }
  }
  return ResolvePath(path, out);
}

bool LookInHeldFolder(std::string_view path, ResolvedPath& out, const FileStatus* known) {
  std::string last;
  FolderHandle held = HeldFolderOf(path, last);
  if (!held) return false;
  FileStatus st;
  bool there = true;
  if (known) {
    st = *known;
  } else if (Sys().fstatat(held.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
    there = false;
  } else if (S_ISLNK(st.mode)) {
    return false;
  }
  out = ResolvedPath();
  out.lookedAt = there;
  if (there) out.status = st;
  out.folder = std::move(held);
  out.name = std::move(last);
  return true;
}

int StatusOfPath(std::string_view path, FileStatus& status) {
  std::string last;
  if (FolderHandle held = HeldFolderOf(path, last)) {
    if (Sys().fstatat(held.get(), last.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISLNK(status.mode)) return 0;
    } else if (errno == ENOENT) {
      return ENOENT;
    }
  }
  ResolvedPath found;
  if (int error = ResolvePath(path, found)) return error;
  if (!found.Exists()) return ENOENT;
  status = found.status;
  return 0;
}

int OpenHeldRegularFile(std::string_view path, FileStatus& status) {
  std::string last;
  const FolderHandle held = HeldFolderOf(path, last);
  if (!held) return -1;
  UniqueFd fd(Sys().openat(held.get(), last.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd || Sys().fstat(fd.get(), &status) != 0 || !S_ISREG(status.mode)) return -1;
  return fd.release();
}

std::string ProcFdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int Reopen(int file, int folder, const std::string& name, const FileStatus& status, int flags) {
  flags |= O_CLOEXEC | O_NOCTTY;
  int fd = Sys().open(ProcFdPath(file).c_str(), flags, 0);
  // A descriptor's own name cannot be missing while it is open: /proc is not there.
  if (fd >= 0 || errno != ENOENT || folder < 0) return fd;
  UniqueFd byName(Sys().openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!byName) return -1;
  FileStatus now;
  if (Sys().fstat(byName.get(), &now) != 0) return -1;
  if (now.device != status.device || now.inode != status.inode) {
    errno = ENOENT;  // the name leads elsewhere now: the file found is gone from it
    return -1;
  }
  return byName.release();
}

int ReopenResolved(const ResolvedPath& resolved, int flags) {
  return Reopen(resolved.file.get(), resolved.folder.get(), resolved.name, resolved.status, flags);
}

std::string FolderText(int folderFd) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = Sys().readlinkat(AT_FDCWD, ProcFdPath(folderFd).c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace cp2::platform
