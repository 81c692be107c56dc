// The recursive folder scan: each folder's own matches, then its subfolders, depth first.
#include "scan/collect.h"

#include <optional>
#include <string>
#include <unordered_set>

#include "platform/dir_search.h"
#include "platform/folder_facts.h"
#include "platform/path_text.h"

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
  explicit Walk(const std::u16string& root) : tree_(root) {}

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

void ListMatches(const std::u16string& Path, const std::u16string& Filter,
                 const FileListSink& FileList) {
  TSearchRec F;
  if (FindFirst(Path + Filter, faAnyFile, F) == 0) {
    // One buffer for every listed path of the folder.
    std::u16string listed = Path;
    do {
      listed.resize(Path.size());
      listed += F.Name;
      FileList(listed);
    } while (FindNext(F) == 0);
  }
  FindClose(F);
}

void Collect(const std::u16string& Path, const std::u16string& Filter, const FileListSink& FileList,
             Walk& walk) {
  ListMatches(Path, Filter, FileList);

  TSearchRec F;
  if (FindFirst(Path + u"*.*", faDirectory, F) == 0) {
    do {
      if (!(F.Attr & faDirectory) || F.Name == u"." || F.Name == u"..") continue;
      std::u16string sub = Path + F.Name + platform::kPathSeparator;
      if (walk.Enter(sub, F)) Collect(sub, Filter, FileList, walk);
    } while (FindNext(F) == 0);
  }
  FindClose(F);
}

}  // namespace

void CollectFileList(const std::u16string& Path, const std::u16string& Filter,
                     const FileListSink& FileList, bool ContainSubDir) {
  if (!ContainSubDir) {
    ListMatches(Path, Filter, FileList);
    return;
  }
  Walk walk(Path);
  walk.EnterRoot(Path);
  Collect(Path, Filter, FileList, walk);
}

void ScanFolder(const std::u16string& folderText, const std::u16string& filterText,
                bool containSubDir, const FileListSink& FileList) {
  CollectFileList(folderText + platform::kPathSeparator, filterText, FileList, containSubDir);
}

}  // namespace cp2::scan
