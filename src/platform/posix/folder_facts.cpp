// Folder identities by stat, and tree membership by walking the resolved path down from the
// root one real folder at a time.
#include "platform/folder_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/path_text.h"
#include "platform/pseudo_fs.h"
#include "platform/syscalls.h"

namespace cp2::platform {
namespace {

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
  FileStatus st;
  if (!native || Sys().fstatat(AT_FDCWD, native->c_str(), &st, 0) != 0 || !S_ISDIR(st.mode))
    return std::nullopt;
  return FolderId{st.device, st.inode};
}

FolderTree::FolderTree(std::u16string_view root) {
  const std::optional<std::string> native = Native(root);
  if (!native) return;
  std::optional<std::string> real = RealPath(*native);
  if (!real) return;
  UniqueFd fd(Sys().open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  FileStatus st;
  if (!fd || Sys().fstat(fd.get(), &st) != 0) return;
  root_ = fd.release();
  real_ = std::move(*real);
  rootVolume_ = st.device;
}

FolderTree::~FolderTree() {
  UniqueFd(std::exchange(root_, -1));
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

  UniqueFd here;
  int at = root_;
  uint64_t volume = rootVolume_;
  FileStatus st;
  if (Sys().fstat(root_, &st) != 0) return false;
  while (!below.empty()) {
    const size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    below = slash == below.npos ? std::string_view() : below.substr(slash + 1);
    if (name.front() == '.') return false;  // hidden: the walk passes it by
    UniqueFd next(Sys().openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!next || Sys().fstat(next.get(), &st) != 0 || !S_ISDIR(st.mode)) return false;
    // A folder on another volume is a mount point; the walk does not enter system ones.
    if (st.device != volume) {
      if (OnPseudoFileSystem(next.get())) return false;
      volume = st.device;
    }
    here = std::move(next);
    at = here.get();
  }
  const std::optional<FolderId> target = FolderIdentity(path);
  return target && *target == FolderId{st.device, st.inode};
}

}  // namespace cp2::platform
