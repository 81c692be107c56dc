// Folder identities on Windows (volume serial number and file index) and the tree a walk
// enters, from final paths, which hold no link.
#include "platform/folder_facts.h"
#include "platform/path_text.h"
#include "platform/win32/file_code.h"

namespace cp2::platform {
namespace {

UniqueFd OpenFolder(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) return {};
  const std::wstring wide(path.begin(), path.end());
  return win32::Adopt(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The final path of the folder `path` leads to; empty when it leads to none.
std::wstring FinalFolderPath(std::u16string_view path) {
  UniqueFd fd = OpenFolder(path);
  win32::FileFacts facts;
  std::wstring final;
  if (!fd || !win32::GetFacts(win32::AsHandle(fd), facts) ||
      !(facts.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !win32::FinalPath(win32::AsHandle(fd), final))
    return {};
  if (!final.empty() && final.back() != L'\\') final.push_back(L'\\');
  return final;
}

}  // namespace

std::optional<FolderId> FolderIdentity(std::u16string_view path) {
  UniqueFd fd = OpenFolder(path);
  win32::FileFacts facts;
  if (!fd || !win32::GetFacts(win32::AsHandle(fd), facts) ||
      !(facts.attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return FolderId{facts.volume, facts.index};
}

FolderTree::FolderTree(std::u16string_view root) {
  const std::wstring final = FinalFolderPath(root);
  real_ = NativeFromPath(std::u16string(final.begin(), final.end()));
}

FolderTree::~FolderTree() = default;

bool FolderTree::Holds(std::u16string_view path) const {
  if (real_.empty()) return false;
  const std::wstring root = [&] {
    const std::u16string text = PathFromNative(real_);
    return std::wstring(text.begin(), text.end());
  }();
  const std::wstring final = FinalFolderPath(path);
  if (final.size() < root.size() || final.compare(0, root.size(), root) != 0) return false;
  // Every folder below the root on the way must be one the walk enters: not hidden, not system.
  for (size_t at = final.find(L'\\', root.size()); at != std::wstring::npos;
       at = final.find(L'\\', at + 1)) {
    const DWORD attributes = GetFileAttributesW(final.substr(0, at).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
      return false;
  }
  return true;
}

}  // namespace cp2::platform
