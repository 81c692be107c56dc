// Directory search over FindFirstFileW / FindNextFileW: the system matches the pattern and
// gives the entries in the file system's own order, with their real attribute bits.
#include <windows.h>

#include "platform/dir_search.h"

namespace cp2::platform {

class SearchListing {
 public:
  explicit SearchListing(HANDLE handle) : handle_(handle) {}
  ~SearchListing() { ::FindClose(handle_); }
  SearchListing(const SearchListing&) = delete;
  SearchListing& operator=(const SearchListing&) = delete;
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

TSearchRec::TSearchRec() = default;
TSearchRec::~TSearchRec() = default;
TSearchRec::TSearchRec(TSearchRec&&) noexcept = default;
TSearchRec& TSearchRec::operator=(TSearchRec&&) noexcept = default;

namespace {

void Load(const WIN32_FIND_DATAW& data, TSearchRec& F) {
  F.Name.assign(reinterpret_cast<const char16_t*>(data.cFileName));
  F.Attr = static_cast<int>(data.dwFileAttributes);
}

bool Passes(const WIN32_FIND_DATAW& data, const TSearchRec& F) {
  return (static_cast<int>(data.dwFileAttributes) & F.ExcludeAttr) == 0;
}

// Steps past entries that do not pass; 0 with the next one loaded, or the system's code.
int NextPassing(TSearchRec& F, WIN32_FIND_DATAW& data) {
  for (;;) {
    if (!FindNextFileW(F.FindHandle->get(), &data)) return static_cast<int>(GetLastError());
    if (Passes(data, F)) {
      Load(data, F);
      return 0;
    }
  }
}

}  // namespace

int FindFirst(std::u16string_view Path, int Attr, TSearchRec& F) {
  FindClose(F);
  F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faDirectory);
  const std::wstring pattern(Path.begin(), Path.end());
  WIN32_FIND_DATAW data;
  HANDLE handle = FindFirstFileW(pattern.c_str(), &data);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  F.FindHandle = std::make_unique<SearchListing>(handle);
  if (Passes(data, F)) {
    Load(data, F);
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
