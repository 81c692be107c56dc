// Directory search over FindFirstFileW / FindNextFileW: the system matches the pattern and
// gives the entries in the file system's own order, with their real attribute bits.
#include <windows.h>

#include "platform/dir_search.h"

namespace cp2::platform {

class SearchListing {
 public:
  SearchListing(HANDLE handle, std::u16string folder)
      : handle_(handle), folder_(std::move(folder)) {}
  ~SearchListing() { ::FindClose(handle_); }
  SearchListing(const SearchListing&) = delete;
  SearchListing& operator=(const SearchListing&) = delete;
  HANDLE get() const noexcept { return handle_; }
  const std::u16string& folder() const noexcept { return folder_; }

 private:
  HANDLE handle_;
  std::u16string folder_;  // the search pattern's folder part, separator included
};

TSearchRec::TSearchRec() = default;
TSearchRec::~TSearchRec() = default;
TSearchRec::TSearchRec(TSearchRec&&) noexcept = default;
TSearchRec& TSearchRec::operator=(TSearchRec&&) noexcept = default;

namespace {

void Load(const WIN32_FIND_DATAW& data, const std::u16string& folder, TSearchRec& F) {
  F.Name.assign(reinterpret_cast<const char16_t*>(data.cFileName));
  F.Attr = static_cast<int>(data.dwFileAttributes);
  // Windows' reparse points (junctions, symbolic links) are the links here.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) F.Attr |= faSymLink;
  F.Folder = {};
  if ((F.Attr & faDirectory) && F.Name != u"." && F.Name != u"..") {
    if (std::optional<FolderId> id = FolderIdentity(folder + F.Name)) F.Folder = *id;
  }
}

bool Passes(const WIN32_FIND_DATAW& data, const TSearchRec& F) {
  return (static_cast<int>(data.dwFileAttributes) & F.ExcludeAttr) == 0;
}

// Steps past entries that do not pass; 0 with the next one loaded, or the system's code.
int NextPassing(TSearchRec& F, WIN32_FIND_DATAW& data) {
  for (;;) {
    if (!FindNextFileW(F.FindHandle->get(), &data)) return static_cast<int>(GetLastError());
    if (Passes(data, F)) {
      Load(data, F.FindHandle->folder(), F);
      return 0;
    }
  }
}

}  // namespace

int FindFirst(std::u16string_view Path, int Attr, TSearchRec& F) {
  FindClose(F);
  F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faDirectory);
  if (Path.find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_NAME;
  const std::wstring pattern(Path.begin(), Path.end());
  WIN32_FIND_DATAW data;
  HANDLE handle = FindFirstFileW(pattern.c_str(), &data);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  const size_t cut = Path.find_last_of(u"\\/:");
  F.FindHandle = std::make_unique<SearchListing>(
      handle, std::u16string(cut == std::u16string_view::npos ? u"" : Path.substr(0, cut + 1)));
  if (Passes(data, F)) {
    Load(data, F.FindHandle->folder(), F);
    return 0;
  }
  const int result = NextPassing(F, data);
  if (result != 0) FindClose(F);
  return result;
}

int FindNext(TSearchRec& F) {
  if (!F.FindHandle) return ERROR_INVALID_HANDLE;
  WIN32_FIND_DATAW data;
  return NextPassing(F, data);
}

void FindClose(TSearchRec& F) {
  F.FindHandle.reset();
}

}  // namespace cp2::platform
