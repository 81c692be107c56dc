// The recursive folder scan: each folder's own matches, then its subfolders, depth first.
#include "scan/collect.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/dir_search.h"
#include "platform/path_text.h"

namespace cp2::scan {
namespace {

using platform::faAnyFile;
using platform::faDirectory;
using platform::FindClose;
using platform::FindFirst;
using platform::FindNext;
using platform::TSearchRec;

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// Folders between the chosen one and the current one, so a link back up is not walked forever.
class WayDown {
 public:
  // Adds Path's folder and returns true, or returns false when it is already on the way.
  bool Enter(const std::u16string& Path) {
    struct stat st;
    // A folder that cannot be looked up cannot be listed either; let its search find that out.
    if (stat(platform::NativeFromPath(Path).c_str(), &st) != 0) {
      folders_.push_back({0, 0});
      return true;
    }
    FolderId id{st.st_dev, st.st_ino};
    if (std::find(folders_.begin(), folders_.end(), id) != folders_.end()) return false;
    folders_.push_back(id);
    return true;
  }
  void Leave() { folders_.pop_back(); }

 private:
  std::vector<FolderId> folders_;
};

class LeaveOnExit {
 public:
  explicit LeaveOnExit(WayDown& way) : way_(way) {}
  ~LeaveOnExit() { way_.Leave(); }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  WayDown& way_;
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
             WayDown& way) {
  if (!way.Enter(Path)) return;
  LeaveOnExit leave(way);

  ListMatches(Path, Filter, FileList);

  TSearchRec F;
  if (FindFirst(Path + u"*.*", faDirectory, F) == 0) {
    do {
      if ((F.Attr & faDirectory) && F.Name != u"." && F.Name != u"..")
        Collect(Path + F.Name + u"/", Filter, FileList, way);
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
  WayDown way;
  Collect(Path, Filter, FileList, way);
}

void ScanFolder(const std::u16string& folderText, const std::u16string& filterText,
                bool containSubDir, const FileListSink& FileList) {
  CollectFileList(folderText + u"/", filterText, FileList, containSubDir);
}

}  // namespace cp2::scan
