// The directory search the folder scan reads folders through: start, step and end a search
// by wildcard over a TSearchRec.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/folder_facts.h"

namespace cp2::platform {

// Attribute bits of a search entry. Of them, only these are ever set here: directory (the entry
// is a folder, a link to a folder included), hidden (the name begins with "." and is neither
// "." nor ".."), system (a folder on a pseudo file system such as proc or sysfs, links
// followed: kernel state that leads back into the tree or never ends) and link (the entry is a
// symbolic link, whatever it leads to; Windows sets this bit for its reparse points). "." and
// ".." carry the directory bit alone.
inline constexpr int faHidden = 0x02;
inline constexpr int faSysFile = 0x04;
inline constexpr int faDirectory = 0x10;
inline constexpr int faAnyFile = 0x1FF;
inline constexpr int faSymLink = 0x400;

class SearchListing;

// One search: the entry last found and, while a search is open, what is left of it.
// Destroying the record ends its search.
struct TSearchRec {
  TSearchRec();
  ~TSearchRec();
  TSearchRec(TSearchRec&&) noexcept;
  TSearchRec& operator=(TSearchRec&&) noexcept;

  std::u16string Name;  // the entry's name, no folder part, as lossless path text
  int Attr = 0;
  FolderId Folder;      // with faDirectory: the folder the entry leads to; zero for "." and ".."
  int ExcludeAttr = 0;  // (~mask) & (hidden | system | directory)
  std::unique_ptr<SearchListing> FindHandle;  // null when no search is open
};

// Starts a search for the entries of the folder part of Path (up to and including its last
// "/", the current folder when it has none) whose names match the rest of Path as a wildcard
// pattern (wildcard.h); an empty name pattern matches nothing. An entry passes only when its
// Attr shares no bit with the record's ExcludeAttr. Entries come as "." and ".." first, then
// by the names' upper-case forms compared as UTF-16 units (ties by the names themselves). The
// file-system root yields neither "." nor "..", as a drive root yields none on Windows.
// Returns 0 with the first passing entry in F, or an errno value (ENOENT when nothing passes;
// whatever opening it reports for a folder that cannot be listed) with no search open.
// Any search F held before is ended first. The folder is read whole at the start and closed
// at once, so an open search holds no file descriptor.
int FindFirst(std::u16string_view Path, int Attr, TSearchRec& F);

// Moves F to its next passing entry: 0, or ENOENT when none is left (EBADF when F holds no
// search); the search stays open.
int FindNext(TSearchRec& F);

// Ends F's search; nothing happens when none is open.
void FindClose(TSearchRec& F);

}  // namespace cp2::platform
