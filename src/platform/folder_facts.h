// Facts about folders beyond what a directory search yields: which folder a path leads to,
// and whether a walk down from a chosen folder reaches that folder under its own path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cp2::platform {

// A folder's identity on this machine: its volume and its number there (device and inode on
// POSIX; volume serial and file index on Windows). Two paths lead to the same folder exactly
// when their identities are equal, whatever links or mounts they pass through.
struct FolderId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  size_t operator()(const FolderId& id) const noexcept {
    return static_cast<size_t>(id.index * 0x9E3779B97F4A7C15ull ^ id.volume);
  }
};

// The folder that `path` (path text, see path_text.h) leads to, links followed; nothing when
// it leads to no folder: missing, not a folder, not reachable, or a path holding U+0000.
std::optional<FolderId> FolderIdentity(std::u16string_view path);

// True when `path` leads to a folder, links followed.
inline bool IsFolder(std::u16string_view path) {
  return FolderIdentity(path).has_value();
}

// The folders a subfolder walk from `root` enters under their own paths: the root, and every
// folder below it reached through real folders only (no link on the way) none of which is hidden
// (name beginning with ".") or on a pseudo file system. Built once per walk; holds the root
// open so the answers refer to the folder the walk started from.
class FolderTree {
 public:
  // Never fails: a root that leads to no folder makes a tree that holds nothing.
  explicit FolderTree(std::u16string_view root);
  ~FolderTree();
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  // True when the folder that `path` leads to (links followed) is in the tree. The answer holds
  // for the moment of the call: a folder moved afterwards may be walked elsewhere or not at all.
  bool Holds(std::u16string_view path) const;

 private:
  int root_ = -1;     // descriptor of the root (O_PATH), -1 when there is none
  std::string real_;  // the root's path with every link resolved
  uint64_t rootVolume_ = 0;
};

}  // namespace cp2::platform
