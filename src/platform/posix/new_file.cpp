// Making a new file in a folder and giving it its name once it is complete.
#include "platform/posix/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/path_resolve.h"
#include "platform/posix/file_code.h"

namespace cp2::platform::posix {
namespace {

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

// Gives an unnamed file a name through the descriptor itself where the kernel lets us (root;
// anyone from Linux 6.10), which spares a walk of /proc for every file; else through /proc. A
// refusal looks like a missing folder (ENOENT), so the form is settled by the first success.
int LinkUnnamed(int fd, int dir, const std::string& name) {
  enum : int { kUnknown, kDescriptor, kProc };
  static std::atomic<int> form{kUnknown};
  const int known = form.load(std::memory_order_relaxed);
  if (known != kProc) {
    if (Sys().linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) {
      form.store(kDescriptor, std::memory_order_relaxed);
      return 0;
    }
    if (errno != ENOENT || known == kDescriptor) return Errno();
  }
  if (Sys().linkat(AT_FDCWD, ProcFdPath(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return Errno();
  form.store(kProc, std::memory_order_relaxed);
  return 0;
}

// Whether unnamed files can be named through /proc/self/fd; asked once, as /proc does not come
// and go under a running program.
bool ProcFdUsable() {
  static const bool usable = Sys().faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
  return usable;
}

}  // namespace

int NewFile::Create(int dir, bool named, bool fresh, mode_t exactMode) {
  dir_ = dir;
  int error = EOPNOTSUPP;
  // Without /proc only root can name an unnamed file.
  if (ProcFdUsable() || Sys().geteuid() == 0) {
    const mode_t mode = fresh ? 0666 : exactMode ? exactMode : 0600;
    fd_.reset(Sys().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd_) {
      modeGiven_ = fresh || exactMode != 0;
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
    fd_.reset(
        Sys().openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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

int NewFile::LinkAs(const std::string& name, bool replace, uint64_t noted) {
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

uint64_t NewFile::NoteNewCopy(const std::string& name, const FileStatus* finished) {
  const std::string own = name + kNewCopySuffix;
  FileStatus st;
  if (own.size() > NAME_MAX) return 0;
  if (finished) {
    st = *finished;
  } else if (Sys().fstat(fd_.get(), &st) != 0) {
    return 0;
  }
  return NoteName(own, {st.device, st.inode, st.bornNs}, st.modifiedNs, true);
}

void NewFile::Drop() noexcept {
  if (!temp_.empty()) Sys().unlinkat(dir_, temp_.c_str(), 0);
  temp_.clear();
  fd_.reset();
  modeGiven_ = false;
}

uint64_t NewFile::NoteName(const std::string& name, FileId file, int64_t modifiedNs,
                           bool deferred) {
  if (folderPath_.empty()) {
    FileStatus st;
    if (held_ && held_.get() == dir_ && held_.Status()) {
      st = *held_.Status();
      folderPath_ = held_.Text();
    } else if (Sys().fstat(dir_, &st) != 0) {
      return 0;
    } else {
      folderPath_ = FolderText(dir_);
    }
    folder_ = {st.device, st.inode, st.bornNs};
    if (folderPath_.empty()) return 0;
  }
  return NoteTransientName(folder_, folderPath_, name, file, modifiedNs, deferred);
}

}  // namespace cp2::platform::posix
