// Lists the entries of a folder (and optionally of all its subfolders) that match a filter.
#pragma once

#include <functional>
#include <string>

namespace cp2::scan {

// Receives each listed path, in list order, as soon as it is found.
using FileListSink = std::function<void(const std::u16string& path)>;

// Appends Path + name for every entry of the folder Path (ending in "/") that matches
// Filter, then, when ContainSubDir is set, the same for every subfolder that is neither
// hidden, system (on a pseudo file system) nor "." / "..", depth first. Each folder is entered
// at most once: a link to a folder that the walk enters under its own path is not entered, and
// of several links to one folder elsewhere only the first is. Never fails: folders that cannot
// be listed add nothing.
void CollectFileList(const std::u16string& Path, const std::u16string& Filter,
                     const FileListSink& FileList, bool ContainSubDir);

// The scan command: the folder text with "/" appended, the filter text and the subfolder
// flag, all verbatim. The caller empties its list first.
void ScanFolder(const std::u16string& folderText, const std::u16string& filterText,
                bool containSubDir, const FileListSink& FileList);

}  // namespace cp2::scan
