// Folder identities by stat, and tree membership by walking the resolved path down from the
// root one real folder at a time.
#include "platform/folder_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/path_text.h"
#include "platform/pseudo_fs.h"

namespace cp2::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Native path bytes, or nothing for text that would be cut short at a NUL.
std::optional<std::string> Native(std::u16string_view path) {
  if (path.find(u'\0') != path.npos) return std::nullopt;
  return NativeFromPath(path);
}

std::optional<std::string> RealPath(const std::string& native) {
  struct FreeChars {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, FreeChars> real(realpath(native.c_str(), nullptr));
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::optional<FolderId> FolderIdentity(std::u16string_view path) {
  const std::optional<std::string> native = Native(path);
  struct stat st;
  if (!native || stat(native->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FolderTree::FolderTree(std::u16string_view root) {
  const std::optional<std::string> native = Native(root);
  if (!native) return;
  std::optional<std::string> real = RealPath(*native);
  if (!real) return;
  int fd = open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  root_ = fd;
  real_ = std::move(*real);
  rootVolume_ = static_cast<uint64_t>(st.st_dev);
}

FolderTree::~FolderTree() {
  if (root_ >= 0) close(root_);
}

// The resolved path decides where to look; the walk down by descriptors, one name at a time
// and never through a link, decides whether the walk would get there, and the identity at the
// end makes sure it is the same folder, whatever moved while the path was resolved.
bool FolderTree::Holds(std::u16string_view path) const {
  if (root_ < 0) return false;
  const std::optional<std::string> native = Native(path);
  if (!native) return false;
  const std::optional<std::string> real = RealPath(*native);
  if (!real) return false;

  std::string_view below;
  if (*real != real_) {
    const std::string prefix = real_ == "/" ? real_ : real_ + "/";
    if (!real->starts_with(prefix)) return false;
    below = std::string_view(*real).substr(prefix.size());
  }

  std::unique_ptr<Fd> here;
  int at = root_;
  uint64_t volume = rootVolume_;
  struct stat st;
  if (fstat(root_, &st) != 0) return false;
  while (!below.empty()) {
    const size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    below = slash == below.npos ? std::string_view() : below.substr(slash + 1);
    if (name.front() == '.') return false;  // hidden: the walk passes it by
    auto next = std::make_unique<Fd>(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next->get() < 0 || fstat(next->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A folder on another volume is a mount point; the walk does not enter system ones.
    if (static_cast<uint64_t>(st.st_dev) != volume) {
      if (OnPseudoFileSystem(next->get())) return false;
      volume = static_cast<uint64_t>(st.st_dev);
    }
    here = std::move(next);
    at = here->get();
  }
  const std::optional<FolderId> target = FolderIdentity(path);
  return target &&
         *target == FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace cp2::platform
