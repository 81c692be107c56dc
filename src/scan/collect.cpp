// The recursive folder scan: each folder's own matches, then its subfolders, depth first.
#include "scan/collect.h"

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/dir_search.h"
#include "platform/folder_facts.h"
#include "platform/journal.h"
#include "platform/path_text.h"
#include "platform/wildcard.h"

namespace cp2::scan {
namespace {

using platform::faAnyFile;
using platform::faDirectory;
using platform::faSymLink;
using platform::FindClose;
using platform::FindFirst;
using platform::FindNext;
using platform::FolderId;
using platform::TSearchRec;

// One scan's record of the folders entered, so that links in cycles or meshes are walked in
// time proportional to the tree: each folder is entered at most once, and a link to a folder
// that the walk enters under its own path is not entered at all.
class Walk {
 public:
  Walk(const std::u16string& root, std::optional<FolderId> journal) : tree_(root) {
    // The journal's records are this program's own, whatever tree holds them: never entered.
    if (journal) entered_.insert(*journal);
  }

  // Records the chosen folder as entered.
  void EnterRoot(const std::u16string& Path) {
    // A folder that cannot be looked up cannot be listed either; its search finds that out.
    if (std::optional<FolderId> id = platform::FolderIdentity(Path)) entered_.insert(*id);
  }

  // Decides whether the subfolder pass enters the folder entry F found at Path, and records
  // it if so.
  bool Enter(const std::u16string& Path, const TSearchRec& F) {
    if ((F.Attr & faSymLink) && tree_.Holds(Path)) return false;
    return entered_.insert(F.Folder).second;
  }

 private:
  platform::FolderTree tree_;
  std::unordered_set<FolderId, platform::FolderIdHash> entered_;
};

// The reason the folder Path (ending in a separator) cannot be listed, 0 when it can. In a folder
// that can be listed, "." passes every search for folders; only a file-system root yields none,
// so a root that yields nothing is empty. ENOENT is also Windows' "file not found" (2).
int ListingError(const std::u16string& Path, int found) {
  return found == 0 || (found == ENOENT && platform::IsFolder(Path)) ? 0 : found;
}

platform::EFOpenError FolderError(const std::u16string& Path, int error) {
  std::u16string shown = platform::FullPath(Path);
  // The folder's own name, without the separator the scan appends, unless it is a root.
  const char16_t separator = platform::kPathSeparator[0];
  if (shown.size() > 1 && shown.back() == separator && shown[shown.size() - 2] != u':' &&
      shown[shown.size() - 2] != separator)
    shown.pop_back();
  return platform::FileFailure<platform::EFOpenError>(u"Cannot open", u"folder", shown,
                                                      platform::SystemErrorText(error));
}

void ThrowIfStopped(const platform::StopFlag* stop) {
  if (stop != nullptr && stop->Requested()) throw ScanStopped{};
}

void ListMatches(const std::u16string& Path, const std::u16string& Filter,
                 const FileListSink& FileList, const platform::StopFlag* stop) {
  ThrowIfStopped(stop);
  TSearchRec F;
  if (FindFirst(Path + Filter, faAnyFile, F) == 0) {
    // One buffer for every listed path of the folder.
    std::u16string listed = Path;
    do {
      listed.resize(Path.size());
      listed += F.Name;
      ThrowIfStopped(stop);
      FileList(listed);
    } while (FindNext(F) == 0);
  }
  FindClose(F);
}

void Collect(const std::u16string& Path, const std::u16string& Filter, const FileListSink& FileList,
             Walk& walk, const FolderFailureSink* onFailure, const platform::StopFlag* stop);

// Here a search matches names alone, so one reading of a folder gives both its matches and its
// subfolders: half the calls of a search for each. Windows' search also matches short names,
// so there the matches have a search of their own.
#ifndef _WIN32
struct Subfolder {
  std::u16string path;
  TSearchRec found;  // its name, link bit and identity
};

void CollectInOneReading(const std::u16string& Path, const platform::WildcardPattern& filter,
                         const std::u16string& Filter, const FileListSink& FileList, Walk& walk,
                         const FolderFailureSink* onFailure, const platform::StopFlag* stop) {
  ThrowIfStopped(stop);
  std::vector<Subfolder> subfolders;
  {
    TSearchRec F;
    const int found = FindFirst(Path + u"*.*", faAnyFile, F);
    if (found != 0) {
      if (const int error = ListingError(Path, found); error && onFailure)
        (*onFailure)(FolderError(Path, error));
      return;
    }
    std::u16string listed = Path;
    do {
      if (!Filter.empty() && filter.Matches(F.Name)) {
        listed.resize(Path.size());
        listed += F.Name;
        ThrowIfStopped(stop);
        FileList(listed);
      }
      // What the subfolder pass of a search for folders would take.
      if ((F.Attr & faDirectory) && !(F.Attr & (platform::faHidden | platform::faSysFile)) &&
          F.Name != u"." && F.Name != u"..") {
        Subfolder& sub = subfolders.emplace_back();
        sub.path = Path + F.Name + platform::kPathSeparator;
        sub.found.Name = F.Name;
        sub.found.Attr = F.Attr;
        sub.found.Folder = F.Folder;
      }
    } while (FindNext(F) == 0);
  }
  for (const Subfolder& sub : subfolders) {
    if (walk.Enter(sub.path, sub.found))
      CollectInOneReading(sub.path, filter, Filter, FileList, walk, onFailure, stop);
  }
}
#endif

void Collect(const std::u16string& Path, const std::u16string& Filter, const FileListSink& FileList,
             Walk& walk, const FolderFailureSink* onFailure, const platform::StopFlag* stop) {
  // A filter that names an inner folder lists that folder: a reading of its own.
#ifndef _WIN32
  if (Filter.find(platform::kPathSeparator[0]) == std::u16string::npos) {
    const platform::WildcardPattern filter(Filter);
    CollectInOneReading(Path, filter, Filter, FileList, walk, onFailure, stop);
    return;
  }
#endif
  ListMatches(Path, Filter, FileList, stop);

  TSearchRec F;
  const int found = FindFirst(Path + u"*.*", faDirectory, F);
  if (found == 0) {
    do {
      if (!(F.Attr & faDirectory) || F.Name == u"." || F.Name == u"..") continue;
      std::u16string sub = Path + F.Name + platform::kPathSeparator;
      if (walk.Enter(sub, F)) Collect(sub, Filter, FileList, walk, onFailure, stop);
    } while (FindNext(F) == 0);
  } else if (onFailure) {
    if (const int error = ListingError(Path, found)) (*onFailure)(FolderError(Path, error));
  }
  FindClose(F);
}

// The journal's folder, which no scan lists, whether a scan meets it below or starts in it.
std::optional<FolderId> JournalFolder() {
  const std::u16string journal = platform::JournalFolderPath();
  return journal.empty() ? std::nullopt : platform::FolderIdentity(journal);
}

void Scan(const std::u16string& Path, const std::u16string& Filter, const FileListSink& FileList,
          bool ContainSubDir, const FolderFailureSink* onFailure,
          const platform::StopFlag* stop = nullptr) {
  const std::optional<FolderId> journal = JournalFolder();
  if (journal && platform::FolderIdentity(Path) == journal) return;
  if (!ContainSubDir) {
    ListMatches(Path, Filter, FileList, stop);
    return;
  }
  Walk walk(Path, journal);
  walk.EnterRoot(Path);
  Collect(Path, Filter, FileList, walk, onFailure, stop);
}

}  // namespace

void CollectFileList(const std::u16string& Path, const std::u16string& Filter,
                     const FileListSink& FileList, bool ContainSubDir) {
  Scan(Path, Filter, FileList, ContainSubDir, nullptr);
}

void ScanFolder(const std::u16string& folderText, const std::u16string& filterText,
                bool containSubDir, const FileListSink& FileList) {
  CollectFileList(folderText + platform::kPathSeparator, filterText, FileList, containSubDir);
}

void ScanFolder(const std::u16string& folderText, const std::u16string& filterText,
                bool containSubDir, const FileListSink& FileList, const platform::StopFlag& stop) {
  Scan(folderText + platform::kPathSeparator, filterText, FileList, containSubDir, nullptr, &stop);
}

void ScanFolderReporting(const std::u16string& folderText, const std::u16string& filterText,
                         bool containSubDir, const FileListSink& FileList,
                         const FolderFailureSink& onFailure) {
  const std::u16string Path = folderText + platform::kPathSeparator;
  {
    TSearchRec F;
    if (const int error = ListingError(Path, FindFirst(Path + u"*.*", faDirectory, F)))
      throw FolderError(Path, error);
  }
  Scan(Path, filterText, FileList, containSubDir, &onFailure);
}

}  // namespace cp2::scan
